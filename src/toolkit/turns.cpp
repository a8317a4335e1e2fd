/*
 * Gives each repository's turn to one thread at a time within the process and queues the rest. A
 * RepositoryTurn calls Acquire() when it is built and, if that succeeded, Release() when it is
 * destroyed; both go to one process-wide Turns, whose single mutex guards every slot. A slot
 * appears on first use and is erased when its last holder leaves with nobody queued, so the map
 * holds only repositories in use.
 */
#include "toolkit/turns.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/format.h"

namespace corvaneld::toolkit {
namespace {

struct Waiter {
  std::thread::id thread;
  std::condition_variable cv;
  bool granted = false;
};

// One repository's turn: who holds it, how often it took it, and who waits, oldest first. The
// turn passes straight from the holder to the oldest waiter, so nobody can overtake a waiter.
struct Slot {
  bool held = false;
  std::thread::id owner;
  int depth = 0;
  std::deque<Waiter*> queue;
};

class Turns {
 public:
  Status Acquire(Context& ctx, const std::string& repository_id,
                 std::chrono::milliseconds limit) {
    const std::thread::id me = std::this_thread::get_id();
    // Declared before the callback and the lock because locals are destroyed in reverse: mu_ is
    // unlocked first, then the callback goes, and the Waiter it refers to goes last.
    Waiter waiter;
    waiter.thread = me;
    // Registered before mu_ is taken: a context that has already ended runs it at once.
    ScopedOnCancel wake(ctx, [this, &waiter] {
      std::lock_guard<std::mutex> g(mu_);
      waiter.cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    // The reference survives the unlocked waits: an unordered_map does not move its elements, and
    // a slot with a queued waiter is not erased.
    Slot& slot = slots_[repository_id];
    if (slot.held && slot.owner == me) {
      slot.depth++;
      return OkStatus();
    }
    if (!slot.held && slot.queue.empty()) {
      slot.held = true;
      slot.owner = me;
      slot.depth = 1;
      return OkStatus();
    }
    slot.queue.push_back(&waiter);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!waiter.granted) {
      const bool cancelled = ctx.Cancelled();
      if (cancelled || std::chrono::steady_clock::now() >= deadline) {
        // The waiter is still queued here: Release() takes it out and sets granted under the same
        // lock, and the loop tests granted first. So a turn granted just as the limit passes is
        // kept, not lost.
        slot.queue.erase(std::find(slot.queue.begin(), slot.queue.end(), &waiter));
        if (!slot.held && slot.queue.empty()) slots_.erase(repository_id);
        if (cancelled) return Error::Cancelled();
        return Error::Text(Sprintf(
            "repository %s is busy: gave up waiting for its other writers after %d ms",
            repository_id, static_cast<int64_t>(limit.count())));
      }
      waiter.cv.wait_until(lk, deadline);
    }
    return OkStatus();
  }

  void Release(const std::string& repository_id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = slots_.find(repository_id);
    if (it == slots_.end()) return;
    Slot& slot = it->second;
    if (--slot.depth > 0) return;
    if (slot.queue.empty()) {
      slots_.erase(it);
      return;
    }
    Waiter* next = slot.queue.front();
    slot.queue.pop_front();
    slot.owner = next->thread;
    slot.depth = 1;
    next->granted = true;
    // Notified under mu_, because the Waiter lives on the waiting thread's stack and may be gone
    // as soon as that thread can take the lock.
    next->cv.notify_one();
  }

  size_t Waiters(const std::string& repository_id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = slots_.find(repository_id);
    return it == slots_.end() ? 0 : it->second.queue.size();
  }

  size_t InUse() {
    std::lock_guard<std::mutex> g(mu_);
    return slots_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

Turns& DaemonTurns() {
  static Turns* turns = new Turns();  // never destroyed: threads may still release at exit
  return *turns;
}

}  // namespace

RepositoryTurn::RepositoryTurn(Context& ctx, std::string_view repository_id,
                               std::chrono::milliseconds limit)
    : repository_id_(repository_id),
      status_(DaemonTurns().Acquire(ctx, repository_id_, limit)) {}

RepositoryTurn::~RepositoryTurn() {
  if (status_.ok()) DaemonTurns().Release(repository_id_);
}

size_t RepositoryTurnsInUse() { return DaemonTurns().InUse(); }

size_t RepositoryTurnWaiters(std::string_view repository_id) {
  return DaemonTurns().Waiters(std::string(repository_id));
}

}  // namespace corvaneld::toolkit
