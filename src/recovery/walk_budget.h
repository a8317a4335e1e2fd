#pragma once
// What the cancel's walk of a cascade may spend before it leaves the cascade to one read of the
// run (cancel.cpp): its two meters, their allowance, and the size of each statement it sends.
// The bound this keeps is stated once, in ARCHITECTURE.md (recovery.cancel_job's walk); the
// figures below are the ones it names.
//
// Reads are a model, in pages: kLookupReads for each id a statement looks up, kRowReads for each
// row it hands back, and for a count of the run's blocked jobs kLookupReads and one for each
// kCountEntriesPerRead entries counted. Time is the clock's: the time since the walk began (before
// its first round trip was sent), the daemon's own work between statements included, or what the
// model says its statements cost if that is more (kStatementTime for each, kLookupTime and
// kRowTime for each id and row). The allowance is kBaseReads and kBaseTime, and kReadsPerBlocked
// pages and kTimePerBlocked microseconds more for each of the run's blocked jobs counted: up to
// kFloorBlocked of them in the walk's first round trip, all of them once it runs short.
//
// Where the run holds kFloorBlocked blocked jobs or more, so that a read of it costs more than the
// fixed allowance, the walk's first kFloorStatements statements are allowed and sized by the reads
// meter alone, whatever the clock says, until it has to count them all: a short walk (a cascade
// down a chain of ten) then ends the same on a machine of any speed. In a smaller run the clock
// rules from the start, the read of the run being the cheaper where the round trips are slow.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"

namespace corvaneld::recovery {

class WalkBudget {
 public:
  static constexpr int64_t kLookupReads = 3;
  static constexpr int64_t kRowReads = 1;
  static constexpr int64_t kCountEntriesPerRead = 16;
  static constexpr int64_t kStatementTime = 200;
  static constexpr int64_t kLookupTime = 3;
  static constexpr int64_t kRowTime = 3;
  static constexpr int64_t kBaseReads = 512;
  static constexpr int64_t kBaseTime = 2000;
  static constexpr int64_t kReadsPerBlocked = 2;
  static constexpr int64_t kTimePerBlocked = 2;
  static constexpr int64_t kFloorStatements = 24;
  static constexpr int64_t kFloorBlocked = 256;

  // Microseconds on a steady clock.
  using Clock = std::function<int64_t()>;
  // Counts the run's blocked jobs, all of them, sending a statement.
  using Count = std::function<Result<int64_t>()>;

  // The steady clock, in microseconds.
  static int64_t SteadyMicroseconds();

  // The walk begins now, as `now` tells: before its first statement is sent.
  explicit WalkBudget(Clock now);

  // The rows the first statement of dependents may hand back: one id's lookup within the fixed
  // reads, beside the first count (of kFloorBlocked at most).
  static int64_t FirstLimit();
  // The walk's first round trip back: the run's blocked jobs counted up to kFloorBlocked, and
  // `rows` rows of the first statement of dependents (FirstLimit at most).
  void FirstSent(int64_t blocked, int64_t rows);

  // A statement to send: how many ids it looks up and the most rows it may hand back.
  struct Size {
    int64_t ids;
    int64_t limit;
  };
  // The size of the next statement, of at most `ids` ids of `per_id` lookups each and at least
  // `least` rows: as many ids as half the room left on each meter has room for, and a limit of
  // the rows the rest of the reads and half the rest of the time have room for. Where there is
  // no room for one id and `least` rows, the run's blocked jobs are counted through `count`
  // (once); none where there is room still for none.
  Result<std::optional<Size>> Next(int64_t ids, int64_t per_id, int64_t least, const Count& count);
  // A statement sent: `lookups` ids looked up (`per_id` each), `rows` rows handed back.
  void Sent(int64_t lookups, int64_t rows);
  // Whether the walk may go on with its own work: true within the floor, or while the time
  // allowance is not spent (counting the run's blocked jobs once it is, as Next does).
  Result<bool> Going(const Count& count);

  // The time spent so far, in microseconds: max(clock, model).
  int64_t TimeSpent() const;

 private:
  // Its first statements in a run of kFloorBlocked blocked jobs or more, until it counts them
  // all: the clock not looked at.
  bool InFloor() const { return statements_ < kFloorStatements && !counted_; }
  int64_t ReadRoom() const;
  // The time allowance left: the clock's time spent, or the model's if more.
  int64_t TimeRoom() const;
  bool Fits(int64_t lookups, int64_t rows) const;
  // Counts the run's blocked jobs; false where they are all counted already.
  Result<bool> Grow(const Count& count);

  Clock now_;
  int64_t start_;
  int64_t reads_ = 0, model_time_ = 0, statements_ = 0, blocked_ = 0;
  bool counted_ = false;
};

}  // namespace corvaneld::recovery
