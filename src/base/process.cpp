#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/children.h"
#include "base/sigpipe.h"
#include "base/context.h"
#include "base/files.h"

extern char** environ;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace corvaneld::base {

namespace {

constexpr std::string_view kSecretVariables[] = {
    "CORVANEL_DAEMON_DB_URL",
    "PGPASSWORD",
    "CORVANEL_BLOB_ACCESS_KEY",
    "CORVANEL_BLOB_SECRET_KEY",
};

std::atomic<bool> g_force_reap_polling{false};

// How often the child is polled for when the kernel cannot give a process descriptor.
constexpr int kReapPollMillis = 20;
// Bytes read from one stream before the loop looks at the clock and the context again.
constexpr size_t kReadSlice = 1 << 20;

Error SysError(int errnum, std::string what) {
  return Error::System(errnum, what + ": " + ErrnoText(errnum));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Moves a descriptor the child will receive above the standard three, so that placing the
// child's ends on 0, 1 and 2 never overwrites another of them.
Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return SysError(errno, "fcntl");
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SysError(errno, "pipe");
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  p.read = TRY(AboveStdio(std::move(p.read)));
  p.write = TRY(AboveStdio(std::move(p.write)));
  return p;
}

Status SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return SysError(errno, "fcntl");
  return OkStatus();
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnFileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// One captured output stream.
struct Capture {
  UniqueFd fd;
  std::string* out;
  size_t cap;
  bool* truncated;

  // Reads what is there now, up to `limit` bytes, so that a child writing without pause cannot
  // keep us from the deadline and the context. Closes the descriptor at end of file.
  void Drain(size_t limit) {
    char buf[65536];
    for (size_t got = 0; got < limit;) {
      ssize_t n = ::read(fd.get(), buf, sizeof(buf));
      if (n > 0) {
        got += static_cast<size_t>(n);
        size_t take = static_cast<size_t>(n);
        size_t room = cap - std::min(cap, out->size());
        if (take > room) {
          *truncated = true;
          take = room;
        }
        out->append(buf, take);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();
      return;
    }
  }

  // After the child ended: what it wrote is at most one pipe's capacity, and comes first.
  void DrainRest() {
    if (!fd.valid()) return;
    int size = fcntl(fd.get(), F_GETPIPE_SZ);
    Drain(size > 0 ? static_cast<size_t>(size) : size_t{1} << 20);
  }
};

// sigfillset leaves out the two real-time signals the C library keeps for itself, and the
// spawn code then starts the child with both ignored; an ignored signal stays ignored across
// exec. Setting their bits directly gives the child the default for them too.
void AddInternalSignals(sigset_t* set) {
  constexpr size_t kBits = 8 * sizeof(set->__val[0]);
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; sig++) {
    size_t bit = static_cast<size_t>(sig - 1);
    set->__val[bit / kBits] |= 1UL << (bit % kBits);
  }
}

// Starts `program` with the three descriptors (each above the standard three) as its standard
// input, output and error, every other descriptor closed, an empty signal mask, default
// dispositions for every signal, and a process group (or a session) of its own.
Result<pid_t> SpawnChild(const std::string& program, std::vector<char*>& argv_c,
                         std::vector<char*>& env_c, const std::string& dir,
                         const std::array<int, 3>& stdio, bool new_session) {
  SpawnFileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return SysError(ENOMEM, "posix_spawn");
  int rc = 0;
  for (int i = 0; i < 3; i++) {
    rc = rc ? rc : posix_spawn_file_actions_adddup2(fa.get(), stdio[i], i);
  }
  if (!dir.empty()) {
    rc = rc ? rc : posix_spawn_file_actions_addchdir_np(fa.get(), dir.c_str());
  }
  // Every descriptor is close-on-exec already; this also covers one a library opened without.
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  AddInternalSignals(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  rc = rc ? rc : posix_spawnattr_setsigmask(attr.get(), &empty);
  rc = rc ? rc : posix_spawnattr_setsigdefault(attr.get(), &all);
  rc = rc ? rc : posix_spawnattr_setpgroup(attr.get(), 0);
  rc = rc ? rc : posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return SysError(rc, "posix_spawn");
  pid_t pid = -1;
  rc = posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv_c.data(), env_c.data());
  if (rc != 0) return SysError(rc, "fork/exec " + program);
  return pid;
}

// What posix_spawn needs of a command, checked before anything is started.
struct PreparedCommand {
  std::string program;
  std::vector<std::string> env;
  std::vector<char*> argv_c;
  std::vector<char*> env_c;
};

Result<PreparedCommand> PrepareCommand(const std::vector<std::string>& argv, const std::string& dir,
                                       const std::optional<std::vector<std::string>>& env) {
  if (argv.empty() || argv[0].empty()) return Error::System(EINVAL, "exec: no command");
  // A NUL byte would silently cut an argument or variable short.
  auto has_nul = [](const std::string& x) { return x.find('\0') != std::string::npos; };
  bool nul = has_nul(dir);
  for (const auto& a : argv) nul = nul || has_nul(a);
  if (env.has_value()) {
    for (const auto& e : *env) nul = nul || has_nul(e);
  }
  if (nul) return SysError(EINVAL, "fork/exec " + argv[0]);
  PreparedCommand cmd;
  cmd.program = TRY(LookPath(argv[0]));
  if (!dir.empty()) {
    // Checked here because a failed chdir in the child reads like a failed exec.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return SysError(errno, "chdir " + dir);
    if (!S_ISDIR(st.st_mode)) return SysError(ENOTDIR, "chdir " + dir);
  }
  cmd.env = env.has_value() ? *env : CleanEnvironment();
  for (const auto& a : argv) cmd.argv_c.push_back(const_cast<char*>(a.c_str()));
  cmd.argv_c.push_back(nullptr);
  for (const auto& e : cmd.env) cmd.env_c.push_back(const_cast<char*>(e.c_str()));
  cmd.env_c.push_back(nullptr);
  return cmd;
}

int64_t MonotonicMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void ForceReapPollingForTesting(bool force) { g_force_reap_polling.store(force); }

bool IsSecretVariable(std::string_view name) {
  for (std::string_view s : kSecretVariables) {
    if (name == s) return true;
  }
  return false;
}

std::vector<std::string> CleanEnvironment() { return ChildEnvironment({}); }

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto is_added = [&](std::string_view name) {
    for (const auto& a : added) {
      if (name_of(a) == name) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    std::string_view name = name_of(entry);
    if (!IsSecretVariable(name) && !is_added(name)) out.emplace_back(entry);
  }
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!name.empty() && !rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty or relative element would run whatever the working directory holds.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Error::System(ENOENT, "exec: \"" + name + "\": executable file not found in $PATH");
}

Result<ProcessResult> Run(const ProcessSpec& spec) {
  if (spec.ctx != nullptr && spec.ctx->Cancelled()) return Error::Cancelled();
  PreparedCommand cmd = TRY(PrepareCommand(spec.argv, spec.dir, spec.env));
  const std::string& program = cmd.program;
  std::vector<char*>& argv_c = cmd.argv_c;
  std::vector<char*>& env_c = cmd.env_c;

  Pipe out_pipe = TRY(MakePipe());
  Pipe err_pipe = TRY(MakePipe());
  UniqueFd stdin_child;
  UniqueFd stdin_parent;
  if (spec.stdin_data.has_value()) {
    Pipe in_pipe = TRY(MakePipe());
    stdin_child = std::move(in_pipe.read);
    stdin_parent = std::move(in_pipe.write);
    TRY(SetNonBlocking(stdin_parent.get()));
  } else {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError(errno, "open /dev/null");
    stdin_child = TRY(AboveStdio(UniqueFd(fd)));
  }
  TRY(SetNonBlocking(out_pipe.read.get()));
  TRY(SetNonBlocking(err_pipe.read.get()));


  // Wakes the loop below when the context ends. A cancellation that comes before the callback
  // is registered is not lost: OnCancel then runs it at once. The callback holds the
  // descriptor too: a Cancel on another thread may call it even after we have unregistered it,
  // and it must never write into a descriptor number reused meanwhile.
  std::shared_ptr<UniqueFd> wake;
  if (spec.ctx != nullptr) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return SysError(errno, "eventfd");
    wake = std::make_shared<UniqueFd>(fd);
  }

  SigpipeGuard sigpipe_guard;
  const pid_t pid = TRY(SpawnChild(program, argv_c, env_c, spec.dir,
                                   {stdin_child.get(), out_pipe.write.get(), err_pipe.write.get()},
                                   spec.new_session));
  stdin_child.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  // A process descriptor tells when the child has ended even while a descendant still holds its
  // output pipes open. The pid cannot be reused before we reap it, so opening it now is safe.
  UniqueFd pidfd;
  if (!g_force_reap_polling.load(std::memory_order_relaxed)) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) pidfd.reset(fd);
  }

  std::optional<ScopedOnCancel> on_cancel;
  if (spec.ctx != nullptr) {
    on_cancel.emplace(*spec.ctx, [wake] {
      uint64_t one = 1;
      ssize_t n = ::write(wake->get(), &one, sizeof(one));
      (void)n;
    });
  }

  ProcessResult result;
  Capture out{std::move(out_pipe.read), &result.stdout_data, spec.max_stdout,
              &result.stdout_truncated};
  Capture err{std::move(err_pipe.read), &result.stderr_data, spec.max_stderr,
              &result.stderr_truncated};
  std::string_view pending_input;
  if (spec.stdin_data.has_value()) pending_input = *spec.stdin_data;
  if (stdin_parent.valid() && pending_input.empty()) stdin_parent.reset();

  const bool has_deadline = spec.timeout.has_value();
  const int64_t deadline = has_deadline ? MonotonicMillis() + spec.timeout->count() : 0;
  bool killed = false;
  bool exited = false;
  bool reaped = false;
  int status = 0;
  auto kill_child = [&] {
    kill(-pid, SIGKILL);  // the group: helpers the child started go too
    kill(pid, SIGKILL);   // and the child, should it have left its group
    killed = true;
    stdin_parent.reset();
  };

  while (!exited) {
    if (!pidfd.valid()) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        break;
      }
    }
    struct pollfd fds[5];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (out.fd.valid()) {
      i_out = static_cast<int>(n);
      fds[n++] = {out.fd.get(), POLLIN, 0};
    }
    if (err.fd.valid()) {
      i_err = static_cast<int>(n);
      fds[n++] = {err.fd.get(), POLLIN, 0};
    }
    if (stdin_parent.valid()) {
      i_in = static_cast<int>(n);
      fds[n++] = {stdin_parent.get(), POLLOUT, 0};
    }
    if (pidfd.valid()) {
      i_pid = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (wake != nullptr && !killed) {
      i_wake = static_cast<int>(n);
      fds[n++] = {wake->get(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (has_deadline && !killed) {
      int64_t left = deadline - MonotonicMillis();
      if (left <= 0) {
        result.timed_out = true;
        kill_child();
        continue;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    if (!pidfd.valid() && (wait_ms < 0 || wait_ms > kReapPollMillis)) wait_ms = kReapPollMillis;
    int pr = poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (!killed) kill_child();
      waitpid(pid, &status, 0);
      return SysError(e, "poll");
    }
    if (i_wake >= 0 && fds[i_wake].revents != 0) {
      result.cancelled = true;
      kill_child();
    }
    if (i_out >= 0 && fds[i_out].revents != 0) out.Drain(kReadSlice);
    if (i_err >= 0 && fds[i_err].revents != 0) err.Drain(kReadSlice);
    if (i_in >= 0 && fds[i_in].revents != 0 && stdin_parent.valid()) {
      ssize_t w = ::write(stdin_parent.get(), pending_input.data(), pending_input.size());
      if (w > 0) {
        pending_input.remove_prefix(static_cast<size_t>(w));
        if (pending_input.empty()) stdin_parent.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The child stopped reading (EPIPE): the rest of its input is not wanted.
        if (errno == EPIPE) sigpipe_guard.Raised();
        stdin_parent.reset();
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) exited = true;
  }
  // Whatever the child wrote before it ended is in the pipes now. Output a descendant writes
  // later is not waited for: a helper left running must not hold the caller.
  out.DrainRest();
  err.DrainRest();
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return SysError(errno, "wait");
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<int64_t> SpawnDetached(const DetachedSpec& spec) {
  PreparedCommand cmd = TRY(PrepareCommand(spec.argv, spec.dir, spec.env));
  std::array<UniqueFd, 3> own;  // null devices and moved copies, closed when we return
  std::array<int, 3> stdio{};
  const int given[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int i = 0; i < 3; i++) {
    int fd = -1;
    if (given[i] < 0) {
      fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return SysError(errno, "open /dev/null");
    } else {
      fd = fcntl(given[i], F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return SysError(errno, "fcntl");
    }
    own[i] = TRY(AboveStdio(UniqueFd(fd)));
    stdio[i] = own[i].get();
  }
  // The reaper must be able to take the child before it can exit unseen: it is registered under
  // the registry's lock, which also refuses starts once shutdown has begun.
  return SpawnRegistered([&]() -> Result<int64_t> {
    const pid_t pid = TRY(SpawnChild(cmd.program, cmd.argv_c, cmd.env_c, spec.dir, stdio, true));
    return static_cast<int64_t>(pid);
  });
}

}  // namespace corvaneld::base
