#include "base/context.h"

#include <thread>
#include <vector>

namespace corvaneld {

Context::Context() = default;

Context::Context(Context& parent) : parent_(&parent) {
  parent_cb_ = parent.OnCancel([this] { Cancel(); });
}

Context::~Context() {
  if (parent_ != nullptr) parent_->RemoveCallback(parent_cb_);
}

void Context::Cancel() {
  std::unique_lock<std::mutex> lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  cv_.notify_all();
  // Callbacks run one at a time outside the lock, so they may take locks of their own; the one
  // running is remembered so RemoveCallback can wait for it to finish.
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    std::function<void()> fn = std::move(it->second);
    running_id_ = it->first;
    running_thread_ = std::this_thread::get_id();
    callbacks_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_id_ = 0;
    running_thread_ = std::thread::id();
    cv_.notify_all();
  }
}

bool Context::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

Status Context::Err() const {
  if (Cancelled()) return Error::Cancelled();
  return OkStatus();
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) {
      // 0 means "already ran", and an id still registered (or running) belongs to someone else:
      // even after the counter wraps, no two live callbacks share an id.
      CallbackId id = next_id_++;
      while (id == 0 || id == running_id_ || callbacks_.count(id) != 0) id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

size_t Context::CallbackCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return callbacks_.size();
}

void Context::SetNextCallbackIdForTesting(CallbackId next) {
  std::lock_guard<std::mutex> lock(mu_);
  next_id_ = next;
}

void Context::RemoveCallback(CallbackId id) {
  std::unique_lock<std::mutex> lock(mu_);
  callbacks_.erase(id);
  // Once this returns the callback has either not run or finished running, so whatever it
  // refers to may go away. A callback removing itself does not wait for itself.
  if (running_thread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_id_ != id || id == 0; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

}  // namespace corvaneld
