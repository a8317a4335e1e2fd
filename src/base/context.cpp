#include "base/context.h"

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
  std::map<int, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Callbacks run outside the lock so they may take locks of their own.
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

Status Context::Err() const {
  if (Cancelled()) return Error::Cancelled();
  return OkStatus();
}

int Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) {
      int id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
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
