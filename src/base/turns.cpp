/*
 * Grants turns by name from one process-wide table of slots, all guarded by a single mutex. A
 * NamedTurn asks for its turn in its constructor and gives it back in its destructor. Acquire
 * takes a free slot, deepens one the thread already holds, or queues a Waiter that lives on its
 * own stack. Release hands the slot to the oldest waiter under the mutex, so the slot never looks
 * free in between.
 */
#include "base/turns.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/format.h"

namespace corvaneld::base {
namespace {

struct Waiter {
  std::thread::id thread;
  std::condition_variable cv;
  bool granted = false;
};

// One name's turn: who holds it, how often it took it, and who waits, oldest first. The turn
// passes straight from the holder to the oldest waiter, so nobody can overtake a waiter.
struct Slot {
  bool held = false;
  std::thread::id owner;
  int depth = 0;
  std::deque<Waiter*> queue;
};

class Turns {
 public:
  // `ctx` null: no context and no limit.
  Status Acquire(Context* ctx, const std::string& name, std::chrono::milliseconds limit) {
    const std::thread::id me = std::this_thread::get_id();
    Waiter waiter;
    waiter.thread = me;
    // Registered before mu_ is taken: a context that has already ended runs it at once.
    std::optional<ScopedOnCancel> wake;
    if (ctx != nullptr) {
      wake.emplace(*ctx, [this, &waiter] {
        std::lock_guard<std::mutex> g(mu_);
        waiter.cv.notify_all();
      });
    }
    // Declared after `wake`, so it unlocks before `wake` is destroyed; the callback takes mu_
    // itself.
    std::unique_lock<std::mutex> lk(mu_);
    // The reference stays valid through the waits below: inserting other names does not move map
    // elements, and Release does not erase a slot with a queue.
    Slot& slot = slots_[name];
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
    // The grant is tested before cancellation and deadline, so a turn handed over at the last
    // moment is kept, not lost.
    while (!waiter.granted) {
      if (ctx == nullptr) {
        waiter.cv.wait(lk);
        continue;
      }
      const bool cancelled = ctx->Cancelled();
      if (cancelled || std::chrono::steady_clock::now() >= deadline) {
        // The queue points into this stack frame, so the entry must go before returning.
        slot.queue.erase(std::find(slot.queue.begin(), slot.queue.end(), &waiter));
        if (!slot.held && slot.queue.empty()) slots_.erase(name);
        if (cancelled) return Error::Cancelled();
        return Error::Text(Sprintf("%s is busy: gave up waiting for its turn after %d ms", name,
                                   static_cast<int64_t>(limit.count())));
      }
      waiter.cv.wait_until(lk, deadline);
    }
    return OkStatus();
  }

  void Release(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return;
    Slot& slot = it->second;
    // A depth of 2 drops to 1 and the thread keeps the turn; 1 drops to 0 and it passes on.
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
    // Notified under mu_, so the waiter cannot return and destroy its condition variable during
    // the call.
    next->cv.notify_one();
  }

  size_t Waiters(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = slots_.find(name);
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

Turns& ProcessTurns() {
  static Turns* turns = new Turns();  // never destroyed: threads may still release at exit
  return *turns;
}

}  // namespace

// name_ is declared before status_, so it is already set when Acquire reads it.
NamedTurn::NamedTurn(std::string name)
    : name_(std::move(name)),
      status_(ProcessTurns().Acquire(nullptr, name_, std::chrono::milliseconds(0))) {}

NamedTurn::NamedTurn(Context& ctx, std::string name, std::chrono::milliseconds limit)
    : name_(std::move(name)), status_(ProcessTurns().Acquire(&ctx, name_, limit)) {}

NamedTurn::~NamedTurn() {
  if (status_.ok()) ProcessTurns().Release(name_);
}

size_t NamedTurnsInUse() { return ProcessTurns().InUse(); }

size_t NamedTurnWaiters(std::string_view name) {
  return ProcessTurns().Waiters(std::string(name));
}

}  // namespace corvaneld::base
