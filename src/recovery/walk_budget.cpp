#include "recovery/walk_budget.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace corvaneld::recovery {
namespace {
// The time a statement within the floor is sized with: more than its reads can take.
constexpr int64_t kUnmetered = int64_t{1} << 40;

int64_t CountReads(int64_t entries) {
  return WalkBudget::kLookupReads +
         (entries + WalkBudget::kCountEntriesPerRead - 1) / WalkBudget::kCountEntriesPerRead;
}
}  // namespace

int64_t WalkBudget::SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WalkBudget::WalkBudget(Clock now) : now_(std::move(now)), start_(now_()) {}

int64_t WalkBudget::FirstLimit() { return kBaseReads - CountReads(kFloorBlocked) - kLookupReads; }

void WalkBudget::FirstSent(int64_t blocked, int64_t rows) {
  statements_ = 1;
  reads_ = CountReads(blocked) + kLookupReads + kRowReads * rows;
  model_time_ = kStatementTime + kLookupTime + kRowTime * rows;
  blocked_ = blocked;
  counted_ = blocked < kFloorBlocked;
}

int64_t WalkBudget::TimeSpent() const { return std::max(now_() - start_, model_time_); }

int64_t WalkBudget::ReadRoom() const { return kBaseReads + kReadsPerBlocked * blocked_ - reads_; }

int64_t WalkBudget::TimeRoom() const {
  return kBaseTime + kTimePerBlocked * blocked_ - TimeSpent();
}

bool WalkBudget::Fits(int64_t lookups, int64_t rows) const {
  return ReadRoom() >= kLookupReads * lookups + kRowReads * rows &&
         (InFloor() || TimeRoom() >= kStatementTime + kLookupTime * lookups + kRowTime * rows);
}

Result<bool> WalkBudget::Grow(const Count& count) {
  if (counted_) return false;
  const int64_t blocked = TRY(count());
  ++statements_;
  reads_ += CountReads(blocked);
  model_time_ += kStatementTime;
  counted_ = true;
  blocked_ = std::max(blocked_, blocked);
  return true;
}

Result<std::optional<WalkBudget::Size>> WalkBudget::Next(int64_t ids, int64_t per_id, int64_t least,
                                                         const Count& count) {
  while (!Fits(per_id, least)) {
    if (!TRY(Grow(count))) return std::optional<Size>();
  }
  // Within the floor a statement is sized by its reads alone.
  const int64_t reads = ReadRoom();
  const int64_t time = InFloor() ? kUnmetered : TimeRoom() - kStatementTime;
  const int64_t fit =
      std::min(reads / (2 * kLookupReads * per_id), time / (2 * kLookupTime * per_id));
  const int64_t n = std::min(ids, std::max<int64_t>(1, fit));
  const int64_t lookups = n * per_id;
  // Rows take what the reads left have room for, and half the time left: the daemon takes each
  // row in and works on it, which the model's figure for a row may not cover on a slow machine.
  const int64_t limit = std::max(least, std::min((reads - kLookupReads * lookups) / kRowReads,
                                                 (time - kLookupTime * lookups) / (2 * kRowTime)));
  return std::optional<Size>(Size{n, limit});
}

void WalkBudget::Sent(int64_t lookups, int64_t rows) {
  ++statements_;
  reads_ += kLookupReads * lookups + kRowReads * rows;
  model_time_ += kStatementTime + kLookupTime * lookups + kRowTime * rows;
}

Result<bool> WalkBudget::Going(const Count& count) {
  while (!InFloor() && TimeRoom() < 0) {
    if (!TRY(Grow(count))) return false;
  }
  return true;
}

}  // namespace corvaneld::recovery
