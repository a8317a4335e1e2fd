#pragma once
// Cancellation. A Context ends once, by Cancel() or when its parent ends; callbacks registered
// with OnCancel run at that moment (cancel a running statement, wake an accept loop, stop a
// child). The root context ends the daemon. All members are safe to call from any thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace corvaneld {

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
  // for RemoveCallback. Callbacks must not block for long.
  int OnCancel(std::function<void()> fn);
  // After it returns the callback will not run and is not running (unless called from within it).
  void RemoveCallback(int id);

  // Sleeps up to `d`; returns true when the context ended first (or had already ended).
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  int next_id_ = 1;
  std::map<int, std::function<void()>> callbacks_;
  int running_id_ = 0;  // the callback Cancel is running now
  std::thread::id running_thread_;
  Context* parent_ = nullptr;
  int parent_cb_ = 0;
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
  int id_;
};

}  // namespace corvaneld
