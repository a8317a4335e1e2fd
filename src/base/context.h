#pragma once
// Cancellation. A Context ends once, by Cancel() or when its parent ends; callbacks registered
// with OnCancel run at that moment (cancel a running statement, wake an accept loop, stop a
// child). The root context ends the daemon. All members are safe to call from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace corvaneld {

namespace json {
class MemoryCharge;
}  // namespace json

// A flush the answer of a request still owes: a write that committed without waiting for the disk
// marks it, and the request's answer does not go out before a later synchronous commit that
// covers the write (its audit row's) or a flush of its own has paid it. A request that acts
// outside the database on what it recorded pays the debt before it acts (Debt, then a flush, then
// Paid). Shared by the threads a request's work may run on.
class OwedFlush {
 public:
  // Called after a commit that did not wait for its flush.
  void Owe() { owed_.fetch_add(1, std::memory_order_acq_rel); }
  // True while a commit is not yet covered by a flush paid for it.
  bool owed() const {
    return owed_.load(std::memory_order_acquire) > paid_.load(std::memory_order_acquire);
  }
  // The debt now: the commits a flush that begins after this call covers.
  uint64_t Debt() const { return owed_.load(std::memory_order_acquire); }
  // A flush that began after Debt() returned `debt` has committed. Commits owed since stay owed.
  void Paid(uint64_t debt) {
    uint64_t paid = paid_.load(std::memory_order_acquire);
    while (paid < debt && !paid_.compare_exchange_weak(paid, debt, std::memory_order_acq_rel)) {
    }
  }

 private:
  std::atomic<uint64_t> owed_{0};
  std::atomic<uint64_t> paid_{0};
};

class Context {
 public:
  Context();
  // A child ends when `parent` ends (or by its own Cancel). The parent must outlive the child.
  explicit Context(Context& parent);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Cancelled() const;
  // OkStatus while live, Error::Cancelled() once ended.
  Status Err() const;

  // Runs `fn` when the context ends (at once, on this thread, when it already has). Returns an id
  // for RemoveCallback (0 when `fn` already ran). Ids are 64-bit and never handed out while still
  // registered, so removing a short-lived callback can never remove a long-lived one. Callbacks
  // must not block for long.
  using CallbackId = uint64_t;
  CallbackId OnCancel(std::function<void()> fn);
  // After it returns the callback will not run and is not running (unless called from within it).
  void RemoveCallback(CallbackId id);

  // Callbacks registered now (tests).
  size_t CallbackCount() const;
  // Tests only: the id the next registration starts looking from.
  void SetNextCallbackIdForTesting(CallbackId next);

  // The memory charge of the request this context serves, for what its answer will hold: the
  // one set on this context or, failing that, on the nearest parent; null when none was (internal
  // calls, tests). Set before the context is handed to anything else.
  void set_memory_charge(json::MemoryCharge* charge) { charge_ = charge; }
  json::MemoryCharge* memory_charge() const {
    for (const Context* c = this; c != nullptr; c = c->parent_) {
      if (c->charge_ != nullptr) return c->charge_;
    }
    return nullptr;
  }

  // Where a write that commits without its flush records the flush it owes: the one set on this
  // context or, failing that, on the nearest parent; null when none was (internal calls, tests),
  // and the writer then waits for its flush itself. Set before the context is handed on.
  void set_owed_flush(OwedFlush* owed) { owed_ = owed; }
  OwedFlush* owed_flush() const {
    for (const Context* c = this; c != nullptr; c = c->parent_) {
      if (c->owed_ != nullptr) return c->owed_;
    }
    return nullptr;
  }

  // Sleeps up to `d`; returns true when the context ended first (or had already ended).
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId running_id_ = 0;  // the callback Cancel is running now
  std::thread::id running_thread_;
  Context* parent_ = nullptr;
  CallbackId parent_cb_ = 0;
  json::MemoryCharge* charge_ = nullptr;
  OwedFlush* owed_ = nullptr;
};

// Runs `fn` as a registered cancel callback for the duration of the scope.
class ScopedOnCancel {
 public:
  ScopedOnCancel(Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~ScopedOnCancel() { ctx_.RemoveCallback(id_); }
  ScopedOnCancel(const ScopedOnCancel&) = delete;
  ScopedOnCancel& operator=(const ScopedOnCancel&) = delete;

 private:
  Context& ctx_;
  Context::CallbackId id_;
};

}  // namespace corvaneld
