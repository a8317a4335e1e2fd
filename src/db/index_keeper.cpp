#include "db/index_keeper.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace corvaneld::db {
namespace {

// The kinds of hold-up the log is told of, once each until the indexes are ready.
constexpr unsigned kToldDeferred = 1;
constexpr unsigned kToldBusy = 2;
constexpr unsigned kToldFailed = 4;

}  // namespace

IndexKeeper::IndexKeeper(Context& root, Runner& runner, Options options)
    : root_(root), runner_(runner), options_(std::move(options)), pause_(options_.first_pause) {}

IndexKeeper::~IndexKeeper() { Join(); }

void IndexKeeper::Start(bool ensure_now) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ensure_now) {
      pending_ = true;
      next_pass_ = std::chrono::steady_clock::now() + options_.first_delay;
    }
  }
  // The thread waits on cv_; the root context's end must wake it.
  wake_on_end_ = root_.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  thread_ = std::thread([this] { Run(); });
}

void IndexKeeper::Join() {
  if (thread_.joinable()) thread_.join();
  if (wake_on_end_ != 0) {
    root_.RemoveCallback(wake_on_end_);
    wake_on_end_ = 0;
  }
}

int IndexKeeper::passes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return passes_;
}

bool IndexKeeper::ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ready_;
}

void IndexKeeper::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (root_.Cancelled()) return;
    // A try on a request's thread under way (its waits are bounded) goes first; this pass
    // follows it when there is still work then.
    if (!pending_ || pass_running_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < next_pass_) {
      cv_.wait_until(lock, next_pass_);
      continue;
    }
    pass_running_ = true;
    ++passes_;
    lock.unlock();
    // The root context: shutdown cancels the statement under way (a build cut short leaves an
    // invalid index, repaired by the next start's pass).
    Result<EnsureOutcome> outcome =
        EnsureIndexList(root_, runner_, options_.indexes, options_.waits);
    if (!root_.Cancelled()) Note(outcome);
    lock.lock();
    pass_running_ = false;
    cv_.notify_all();
  }
}

Status IndexKeeper::TryNow(Context& ctx) {
  {
    // The thread's own pass may be under way: this one follows it (its waits are bounded too),
    // so that what the answer says holds once it has gone.
    ScopedOnCancel wake(ctx, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !pass_running_ || ctx.Cancelled(); });
    if (ctx.Cancelled()) return Error::Cancelled();
    pass_running_ = true;
  }
  Result<EnsureOutcome> outcome = EnsureIndexList(ctx, runner_, options_.indexes, options_.waits);
  Note(outcome);
  {
    std::lock_guard<std::mutex> lock(mu_);
    pass_running_ = false;
    cv_.notify_all();
  }
  if (!outcome.ok()) return outcome.error();
  return OkStatus();
}

void IndexKeeper::Note(const Result<EnsureOutcome>& outcome) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (outcome.ok() && outcome->state == EnsureState::kReady) {
      if (told_ != 0) line = "database indexes ensured";
      ready_ = true;
      pending_ = false;
      pause_ = options_.first_pause;
      told_ = 0;
    } else {
      // Not finished: the thread tries again after the pause, which grows with each such pass.
      // A pass cut short by its own context's end leaves work too (an invalid index, say), but
      // nothing to tell.
      unsigned kind = 0;
      if (!outcome.ok()) {
        if (!outcome.error().Is(ErrorKind::kCancelled)) {
          kind = kToldFailed;
          line = Sprintf("ensure database indexes failed: %v; trying again later", outcome.error());
        }
      } else if (outcome->state == EnsureState::kBusy) {
        kind = kToldBusy;
        line = "ensure database indexes left to another session: " + outcome->reason +
               "; looking again later";
      } else {
        kind = kToldDeferred;
        line = "ensure database indexes deferred: " + outcome->reason + "; trying again later";
      }
      if ((told_ & kind) != 0) line.clear();
      told_ |= kind;
      ready_ = false;
      pending_ = true;
      next_pass_ = std::chrono::steady_clock::now() + pause_;
      pause_ = std::min(pause_ * 2, std::max(options_.longest_pause, options_.first_pause));
    }
    cv_.notify_all();
  }
  if (!line.empty() && options_.log) options_.log(line);
}

}  // namespace corvaneld::db
