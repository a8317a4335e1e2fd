#pragma once
// The keeper of the indexes kept beside the versioned schema (db::EnsuredIndexes): a thread of
// the daemon that builds and repairs them once serving has begun, so that neither start-up nor a
// request ever waits for the other sessions of the database, and tries again later (with a
// growing pause) for as long as something stands in the way. Without the indexes the daemon is
// slower, not wrong. TryNow may be called from any thread; Start and Join from the start-up
// thread only.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/connection.h"
#include "db/migrations.h"

namespace corvaneld::db {

class IndexKeeper {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  struct Options {
    EnsureWaits waits;
    // How long after Start(true) the first pass begins (the daemon lets its first sweep and
    // requests go first).
    std::chrono::milliseconds first_delay{0};
    // The pause after a pass that did not finish, doubled after each such pass up to the
    // longest. Looking whether the way is clear costs one query; a build given up half-way costs
    // a build.
    std::chrono::milliseconds first_pause{std::chrono::seconds(10)};
    std::chrono::milliseconds longest_pause{std::chrono::minutes(5)};
    std::vector<EnsuredIndex> indexes = EnsuredIndexes();
    // Told once of each kind of hold-up (deferred, left to another session, failed) until the
    // indexes are ready, and then that they are; null: nothing is told.
    LogFunc log;
  };

  // `root` (its end ends the thread and cancels its statement under way) and `runner` must
  // outlive the keeper.
  IndexKeeper(Context& root, Runner& runner, Options options);
  // Joins the thread; the root context must have ended (or the thread never started).
  ~IndexKeeper();
  IndexKeeper(const IndexKeeper&) = delete;
  IndexKeeper& operator=(const IndexKeeper&) = delete;

  // Starts the thread. With `ensure_now` its first pass begins at once; otherwise it waits until
  // a TryNow leaves it work.
  void Start(bool ensure_now);
  // One pass on the caller's thread with the same bounded waits ("daemon.migrate"): what it
  // cannot do now is left to the thread, which tries again after the pause. While the thread's
  // own pass is under way it waits for that pass to end first. Fails only
  // when the pass failed for another reason than a wait or a session holding the work (the
  // thread then tries again too); a cancelled context fails with the cancellation.
  Status TryNow(Context& ctx);
  // Waits for the thread to end (after the root context has ended). Safe to call twice.
  void Join();

  // Passes the thread has made (tests).
  int passes() const;
  // Whether the indexes were last found ready (tests).
  bool ready() const;

 private:
  void Run();
  // Records the outcome of a pass (from the thread or TryNow) and tells the log what is new.
  void Note(const Result<EnsureOutcome>& outcome);

  Context& root_;
  Runner& runner_;
  Options options_;
  std::thread thread_;
  Context::CallbackId wake_on_end_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // A pass of this keeper (the thread's or a try's) is under way: one at a time.
  bool pass_running_ = false;
  bool pending_ = false;  // the indexes still need a pass
  std::chrono::steady_clock::time_point next_pass_;
  std::chrono::milliseconds pause_;
  bool ready_ = false;
  int passes_ = 0;
  // What the log was told since the indexes were last ready (one bit per kind of hold-up).
  unsigned told_ = 0;
};

}  // namespace corvaneld::db
