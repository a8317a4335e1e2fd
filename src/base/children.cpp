#include "base/children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/probes.h"
#include "base/sigpipe.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace corvaneld::base {
namespace {

using Clock = std::chrono::steady_clock;

// How often children without a process descriptor are looked at.
constexpr int kReapPollMillis = 20;
// How often known process groups are looked at to forget the ones that are empty.
constexpr int kGroupPollMillis = 100;

// True while the known group `pgid` is still the one that was recorded: no live process has
// taken its number over (the leader, when alive, still carries `leader_token`) and some member
// of it has not exited.
bool KnownGroupHolds(pid_t pgid, const std::string& leader_token) {
  const std::optional<std::string> current = processStartToken(pgid);
  if (current.has_value() && (leader_token.empty() || *current != leader_token)) return false;
  return processGroupAlive(pgid);
}

class Registry {
 public:
  Result<int64_t> Spawn(const std::function<Result<int64_t>()>& spawn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Errorf("the daemon is shutting down; no process is started");
    StartReaperLocked();
    const int64_t pid = TRY(spawn());
    // The pid stays ours until we reap it, so opening its descriptor now is safe.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    children_.emplace(static_cast<pid_t>(pid), UniqueFd(fd));
    Wake();
    return pid;
  }

  bool Contains(int64_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    return children_.count(static_cast<pid_t>(pid)) != 0;
  }

  void Watch(int64_t pgid, std::string leader_token) {
    if (!probeablePid(pgid)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    StartReaperLocked();
    groups_[static_cast<pid_t>(pgid)] = std::move(leader_token);
    Wake();
  }

  bool OwnsGroup(int64_t pgid) {
    if (!probeablePid(pgid)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    const pid_t p = static_cast<pid_t>(pgid);
    if (children_.count(p) != 0) return true;
    auto it = groups_.find(p);
    return it != groups_.end() && KnownGroupHolds(p, it->second);
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return children_.size();
  }

  void KillAll() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (const auto& [pid, fd] : children_) {
      ::kill(-pid, SIGKILL);  // its group: what the child started goes too
      ::kill(pid, SIGKILL);   // and the child, should it have left its group
    }
    for (const auto& [pgid, token] : groups_) {
      if (KnownGroupHolds(pgid, token)) ::kill(-pgid, SIGKILL);
    }
    Wake();
  }

  bool WaitEmpty(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return children_.empty() && groups_.empty(); });
  }

  void Reopen() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
  }

 private:
  void StartReaperLocked() {
    if (wake_.valid()) return;
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::thread([this] { ReapLoop(); }).detach();
  }

  void Wake() {
    if (!wake_.valid()) return;
    uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof(one));
    (void)n;
  }

  void ReapLoop() {
    for (;;) {
      std::vector<pollfd> fds;
      bool polling = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        fds.push_back({wake_.get(), POLLIN, 0});
        for (const auto& [pid, fd] : children_) {
          if (fd.valid()) {
            fds.push_back({fd.get(), POLLIN, 0});
          } else {
            polling = true;
          }
        }
      }
      bool watching = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        watching = !groups_.empty();
      }
      // Children without a descriptor are looked at every few milliseconds, known groups a
      // little less often; otherwise the loop sleeps until a child exits or one is added.
      int timeout = -1;
      if (polling || !wake_.valid()) {
        timeout = kReapPollMillis;
      } else if (watching) {
        timeout = kGroupPollMillis;
      }
      int pr = ::poll(fds.data(), fds.size(), timeout);
      if (pr < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      uint64_t drained = 0;
      ssize_t n = ::read(wake_.get(), &drained, sizeof(drained));
      (void)n;
      std::lock_guard<std::mutex> lock(mu_);
      bool reaped = false;
      for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t r = ::waitpid(it->first, &status, WNOHANG);
        if (r == it->first || (r < 0 && errno == ECHILD)) {
          // Members the child leaves in its group keep the group's number from being given to
          // a new process, so the group stays known, and ends with the daemon, until it is
          // empty.
          if (processGroupAlive(it->first)) groups_[it->first] = "";
          it = children_.erase(it);
          reaped = true;
        } else {
          ++it;
        }
      }
      for (auto it = groups_.begin(); it != groups_.end();) {
        if (children_.count(it->first) == 0 && !KnownGroupHolds(it->first, it->second)) {
          it = groups_.erase(it);
          reaped = true;
        } else {
          ++it;
        }
      }
      if (reaped) cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<pid_t, UniqueFd> children_;
  // Known process groups without a registered leader, with the leader's start token ("" once
  // the leader is gone for good).
  std::map<pid_t, std::string> groups_;
  UniqueFd wake_;
  bool closed_ = false;
};

// Lives as long as the process: the reaper thread uses it until the very end.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

int64_t MillisLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

Result<int64_t> SpawnRegistered(const std::function<Result<int64_t>()>& spawn) {
  return registry().Spawn(spawn);
}
bool IsRegisteredChild(int64_t pid) { return registry().Contains(pid); }
void WatchProcessGroup(int64_t pgid, std::string leader_token) {
  registry().Watch(pgid, std::move(leader_token));
}
bool IsOwnProcessGroup(int64_t pgid) { return registry().OwnsGroup(pgid); }
size_t RegisteredChildCount() { return registry().Count(); }
void KillRegisteredChildren() { registry().KillAll(); }
bool WaitRegisteredChildren(std::chrono::milliseconds bound) { return registry().WaitEmpty(bound); }
void ReopenRegistryForTesting() { registry().Reopen(); }

std::string_view TerminationName(Termination t) {
  switch (t) {
    case Termination::kSigterm:
      return "SIGTERM";
    case Termination::kSigkill:
      return "SIGKILL";
    case Termination::kNone:
      break;
  }
  return "";
}

namespace {

// SIGTERM through `send`, up to the grace for `gone`, then SIGKILL and up to kill_wait more.
Termination endWithSignals(Context& ctx, const TerminateTiming& timing,
                           const std::function<bool(int)>& send,
                           const std::function<bool()>& gone) {
  if (!send(SIGTERM)) return Termination::kNone;
  const Clock::time_point term_deadline = Clock::now() + timing.grace;
  for (;;) {
    if (gone()) return Termination::kSigterm;
    if (Clock::now() >= term_deadline) break;
    if (ctx.WaitFor(timing.term_step)) break;  // shutting down: no more grace
  }
  send(SIGKILL);
  const Clock::time_point kill_deadline = Clock::now() + timing.kill_wait;
  while (!gone() && Clock::now() < kill_deadline) std::this_thread::sleep_for(timing.kill_step);
  return Termination::kSigkill;
}

}  // namespace

Termination terminateProcess(Context& ctx, int64_t pid, const TerminateTiming& timing) {
  if (!pidAlive(pid)) return Termination::kNone;
  const pid_t p = static_cast<pid_t>(pid);
  const bool group = ::getpgid(p) == p;
  return endWithSignals(
      ctx, timing,
      [&](int sig) {
        if (group && ::kill(-p, sig) == 0) return true;
        return ::kill(p, sig) == 0;
      },
      [&] { return group ? !processGroupAlive(pid) : !pidAlive(pid); });
}

Termination terminateProcessGroup(Context& ctx, int64_t pgid, const TerminateTiming& timing) {
  if (!processGroupAlive(pgid)) return Termination::kNone;
  const pid_t p = static_cast<pid_t>(pgid);
  return endWithSignals(
      ctx, timing, [&](int sig) { return ::kill(-p, sig) == 0; },
      [&] { return !processGroupAlive(pgid); });
}

FifoWrite WriteFifoBounded(Context& ctx, const std::string& path, std::string_view data,
                           std::chrono::milliseconds bound, std::chrono::milliseconds retry) {
  FifoWrite out;
  auto fail = [&](FifoFault fault, Error error) {
    out.fault = fault;
    out.error = std::move(error);
    return out;
  };
  const Clock::time_point deadline = Clock::now() + bound;
  // Only a named pipe is ever opened: opening a device or a link's target could do harm.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return fail(FifoFault::kOther, PathError("open", path, errno));
  if (!S_ISFIFO(st.st_mode)) return fail(FifoFault::kNotFifo, PathError("open", path, EINVAL));
  UniqueFd fd;
  for (;;) {
    int f = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != ENXIO) return fail(FifoFault::kOther, PathError("open", path, e));
    // ENXIO: nobody has the pipe open for reading (yet, or any more).
    const int64_t left = MillisLeft(deadline);
    if (left <= 0) return fail(FifoFault::kNoReader, PathError("open", path, e));
    if (ctx.WaitFor(std::min(retry, std::chrono::milliseconds(left)))) {
      return fail(FifoFault::kOther, Error::Cancelled());
    }
  }
  if (::fstat(fd.get(), &st) != 0) return fail(FifoFault::kOther, PathError("stat", path, errno));
  if (!S_ISFIFO(st.st_mode)) return fail(FifoFault::kNotFifo, PathError("open", path, EINVAL));

  const int64_t left = MillisLeft(deadline);
  return WriteDescriptorBounded(ctx, fd.get(), path, data,
                                std::chrono::milliseconds(std::max<int64_t>(left, 0)));
}

FifoWrite WriteDescriptorBounded(Context& ctx, int fd, const std::string& name,
                                 std::string_view data, std::chrono::milliseconds bound) {
  FifoWrite out;
  auto fail = [&](FifoFault fault, Error error) {
    out.fault = fault;
    out.error = std::move(error);
    return out;
  };
  const Clock::time_point deadline = Clock::now() + bound;
  SigpipeGuard guard;
  while (out.written < data.size()) {
    ssize_t w = ::write(fd, data.data() + out.written, data.size() - out.written);
    if (w > 0) {
      out.written += static_cast<size_t>(w);
      continue;
    }
    if (w == 0) return fail(FifoFault::kZeroWrite, Errorf("write %s: zero bytes", name));
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EPIPE) {
      guard.Raised();
      return fail(FifoFault::kBroken, PathError("write", name, e));
    }
    if (e != EAGAIN && e != EWOULDBLOCK)
      return fail(FifoFault::kOther, PathError("write", name, e));
    // Full: wait for room, in short slices so that the end of `ctx` is noticed.
    const int64_t left = MillisLeft(deadline);
    if (left <= 0) return fail(FifoFault::kTimedOut, PathError("write", name, e));
    if (ctx.Cancelled()) return fail(FifoFault::kOther, Error::Cancelled());
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 50)));
  }
  return out;
}

}  // namespace corvaneld::base
