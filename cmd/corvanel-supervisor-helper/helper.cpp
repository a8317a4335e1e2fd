#include "helper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/probes.h"
#include "base/process.h"

namespace corvaneld::helper {
namespace {

using Clock = std::chrono::steady_clock;

// How long the agent has after SIGTERM before its process group gets SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(5);
// At most one progress event per this much time while the agent writes to its terminal.
constexpr auto kProgressEvery = std::chrono::seconds(30);
// The launch specification line may be long (a long command), but not without end.
constexpr size_t kMaxLaunchLine = 8u << 20;
// Packet bytes held for the agent's terminal: beyond this the pipe is left unread until the
// agent takes what is held, so a writer meets a full pipe instead of the program growing.
constexpr size_t kMaxHeldBytes = 16u << 20;
// A packet line longer than this is no packet: it is dropped up to its newline.
constexpr size_t kMaxPacketLine = 16u << 20;

Result<std::string> OptionalText(const json::Value& spec, std::string_view key) {
  const json::Value* v = spec.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return Error::Text(Sprintf("launch specification: %s must be a string", key));
  return v->as_string();
}

Result<std::vector<std::string>> TextList(const json::Value& spec, std::string_view key,
                                          bool required) {
  std::vector<std::string> out;
  const json::Value* v = spec.find(key);
  if (v == nullptr || v->is_null()) {
    if (required) return Error::Text(Sprintf("launch specification: %s is required", key));
    return out;
  }
  if (!v->is_array()) {
    return Error::Text(Sprintf("launch specification: %s must be a list of strings", key));
  }
  for (const json::Value& item : v->as_array()) {
    if (!item.is_string() || item.as_string().empty() ||
        item.as_string().find('\0') != std::string::npos) {
      return Error::Text(
          Sprintf("launch specification: %s entries must be non-empty strings", key));
    }
    out.push_back(item.as_string());
  }
  if (required && out.empty()) {
    return Error::Text(Sprintf("launch specification: %s must not be empty", key));
  }
  return out;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGKILL:
      return "SIGKILL";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return Sprintf("signal %d", static_cast<int64_t>(sig));
  }
}

// Writes the whole of `data` to a descriptor, riding over interruptions and short writes.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

class Reporter {
 public:
  void SetSupervisor(std::string id) { supervisor_id_ = std::move(id); }

  // One event line on standard output, written with one write where the system allows, so a
  // reader never sees half of it for long.
  void Emit(std::string_view type, json::Value payload, std::string_view packet_id = {}) {
    json::Object event;
    event["schema_version"] = std::string(kEventSchema);
    event["event_type"] = std::string(type);
    if (!supervisor_id_.empty()) event["supervisor_id"] = supervisor_id_;
    if (!packet_id.empty()) event["packet_id"] = std::string(packet_id);
    event["reported_at"] = base::RFC3339Nano(std::chrono::system_clock::now());
    if (payload.is_map()) event["payload"] = std::move(payload);
    Result<std::string> line = json::Write(json::Value(std::move(event)));
    if (!line.ok()) return;
    WriteAll(STDOUT_FILENO, *line + "\n");
  }

  void Error(std::string_view text) {
    Emit("helper_error", json::Obj({{"error", std::string(text)}}));
  }

 private:
  std::string supervisor_id_;
};

// Standard input holds one line, the specification; the daemon closes it afterwards.
Result<std::string> ReadLaunchLine() {
  std::string data;
  char buf[65536];
  while (data.find('\n') == std::string::npos) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Error::System(errno, Sprintf("read launch specification: %s", strerror(errno)));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxLaunchLine) {
      return Error::Text("launch specification exceeds 8 MiB");
    }
  }
  if (size_t nl = data.find('\n'); nl != std::string::npos) data.resize(nl);
  return data;
}

// The named pipe the daemon writes packets into. Held open for reading and writing, so that no
// end of input is seen between two writers; never followed through a symbolic link.
Result<int> OpenPacketPipe(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return Error::System(errno, Sprintf("open packet pipe %s: %s", path, strerror(errno)));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(fd);
    return Error::Text(Sprintf("packet pipe %s is not a named pipe", path));
  }
  return fd;
}

struct Terminal {
  int master = -1;
  int slave = -1;
};

// A new pseudo-terminal pair. The agent's side is put into raw mode: a packet line may be
// longer than the terminal's line-editing buffer (4095 bytes, beyond which it drops input), and
// its bytes must reach the agent as written, without echo or signal characters.
Result<Terminal> OpenTerminal() {
  Terminal t;
  t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.master < 0) return Error::System(errno, Sprintf("posix_openpt: %s", strerror(errno)));
  char name[128];
  if (grantpt(t.master) != 0 || unlockpt(t.master) != 0 ||
      ptsname_r(t.master, name, sizeof name) != 0) {
    int e = errno;
    close(t.master);
    return Error::System(e, Sprintf("prepare pseudo-terminal: %s", strerror(e)));
  }
  t.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.slave < 0) {
    int e = errno;
    close(t.master);
    return Error::System(e, Sprintf("open %s: %s", name, strerror(e)));
  }
  struct termios tio;
  if (tcgetattr(t.slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(t.slave, TCSANOW, &tio);
  }
  struct winsize ws {};
  ws.ws_row = 50;
  ws.ws_col = 200;
  ioctl(t.slave, TIOCSWINSZ, &ws);
  int flags = fcntl(t.master, F_GETFL);
  fcntl(t.master, F_SETFL, flags | O_NONBLOCK);
  return t;
}

struct Agent {
  pid_t pid = -1;
};

// Starts the agent as the leader of a new session whose controlling terminal is the
// pseudo-terminal. A failure to enter the working directory or to execute the program is sent
// back through a close-on-exec pipe, so it is reported instead of looking like an exit.
Result<Agent> StartAgent(const LaunchSpec& spec, const Terminal& term, const sigset_t& old_mask) {
  // Ours (which the daemon already cleared of its secrets) with the specification's entries
  // replacing any inherited ones of the same names.
  const std::vector<std::string> env_entries = base::ChildEnvironment(spec.env);
  std::vector<char*> argv;
  for (const std::string& a : spec.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env_entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return Error::System(errno, Sprintf("pipe: %s", strerror(errno)));
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return Error::System(e, Sprintf("fork: %s", strerror(e)));
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls from here to exec.
    struct {
      int stage;
      int err;
    } failure{0, 0};
    auto fail = [&](int stage) {
      failure.stage = stage;
      failure.err = errno;
      ssize_t ignored = write(report[1], &failure, sizeof failure);
      (void)ignored;
      _exit(127);
    };
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (setsid() < 0) fail(1);
    if (ioctl(term.slave, TIOCSCTTY, 0) != 0) fail(1);
    if (dup2(term.slave, 0) < 0 || dup2(term.slave, 1) < 0 || dup2(term.slave, 2) < 0) fail(1);
    if (!spec.working_dir.empty() && chdir(spec.working_dir.c_str()) != 0) fail(2);
    execvpe(argv[0], argv.data(), envp.data());
    fail(3);
  }
  close(report[1]);
  struct {
    int stage;
    int err;
  } failure{0, 0};
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (failure.stage) {
      case 2:
        return Error::System(failure.err,
                             Sprintf("chdir %s: %s", spec.working_dir, strerror(failure.err)));
      case 3:
        return Error::System(failure.err,
                             Sprintf("exec %s: %s", spec.command[0], strerror(failure.err)));
      default:
        return Error::System(failure.err, Sprintf("attach terminal: %s", strerror(failure.err)));
    }
  }
  return Agent{pid};
}

struct Pending {
  std::string data;  // the line with its newline
  size_t written = 0;
  std::string packet_id;
};

class Loop {
 public:
  Loop(Reporter& reporter, Terminal term, int pipe_fd, int signal_fd, pid_t agent)
      : reporter_(reporter), term_(term), pipe_fd_(pipe_fd), signal_fd_(signal_fd), agent_(agent) {}

  int Run() {
    while (!exited_) {
      std::vector<pollfd> fds;
      int master_at = -1, pipe_at = -1;
      fds.push_back({signal_fd_, POLLIN, 0});
      if (term_.master >= 0) {
        short ev = POLLIN;
        if (!pending_.empty()) ev |= POLLOUT;
        master_at = static_cast<int>(fds.size());
        fds.push_back({term_.master, ev, 0});
      }
      if (pipe_fd_ >= 0 && held_bytes_ < kMaxHeldBytes) {
        pipe_at = static_cast<int>(fds.size());
        fds.push_back({pipe_fd_, POLLIN, 0});
      }
      int timeout = -1;
      if (kill_at_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*kill_at_ - Clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      }
      int n = poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        reporter_.Error(Sprintf("poll: %s", strerror(errno)));
        KillAgent(SIGKILL);
      }
      if (kill_at_ && Clock::now() >= *kill_at_) {
        KillAgent(SIGKILL);
        kill_at_.reset();
      }
      if (n <= 0) continue;
      if (fds[0].revents & POLLIN) HandleSignals();
      if (master_at >= 0 && fds[master_at].revents) {
        if (fds[master_at].revents & (POLLIN | POLLHUP | POLLERR)) ReadTerminal();
        if (term_.master >= 0 && (fds[master_at].revents & POLLOUT)) WriteTerminal();
      }
      if (pipe_at >= 0 && (fds[pipe_at].revents & POLLIN)) ReadPipe();
    }
    // What the agent wrote last is read and let go, then the exit is reported.
    if (term_.master >= 0) ReadTerminal();
    json::Object payload{{"exit_code", static_cast<int64_t>(exit_code_)}};
    if (!signal_name_.empty()) payload["signal"] = signal_name_;
    reporter_.Emit("agent_exited", json::Value(std::move(payload)));
    EndAgentGroup();
    return exit_code_;
  }

 private:
  void KillAgent(int sig) {
    // The agent leads its own session and process group; whatever it started goes too.
    if (kill(-agent_, sig) != 0) kill(agent_, sig);
  }

  // What the agent left in its group (it has been sent a hang-up) is asked to end, and killed
  // once the grace has passed; the agent itself is reaped already, but while any member of its
  // group lives the group's number is given to no other process, so the group is still its own.
  void EndAgentGroup() {
    if (!base::processGroupAlive(agent_)) return;
    kill(-agent_, SIGTERM);
    const Clock::time_point deadline = kill_at_ ? *kill_at_ : Clock::now() + kTermGrace;
    while (base::processGroupAlive(agent_) && Clock::now() < deadline) {
      pollfd pfd{signal_fd_, POLLIN, 0};
      poll(&pfd, 1, 50);
      signalfd_siginfo info;
      while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
    if (base::processGroupAlive(agent_)) kill(-agent_, SIGKILL);
  }

  void HandleSignals() {
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) {
        ReapAgent();
      } else if (!terminating_) {
        // SIGTERM (or an interrupt or hang-up): end the agent, SIGKILL after the grace period.
        terminating_ = true;
        KillAgent(SIGTERM);
        kill_at_ = Clock::now() + kTermGrace;
      }
    }
    ReapAgent();
  }

  void ReapAgent() {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(agent_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != agent_) return;
    exited_ = true;
    if (WIFEXITED(status)) {
      exit_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit_code_ = 128 + WTERMSIG(status);
      signal_name_ = SignalName(WTERMSIG(status));
    }
    // Other members of the agent's group outlive it only until the group is told to go.
    kill(-agent_, SIGHUP);
  }

  void ReadTerminal() {
    char buf[65536];
    for (;;) {
      ssize_t n = read(term_.master, buf, sizeof buf);
      if (n > 0) {
        output_bytes_ += n;
        auto now = Clock::now();
        if (!last_progress_ || now - *last_progress_ >= kProgressEvery) {
          last_progress_ = now;
          reporter_.Emit("progress", json::Obj({{"output_bytes", output_bytes_}}));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // EIO: every descriptor of the agent's side is closed. Nothing more will come.
      close(term_.master);
      term_.master = -1;
      pending_.clear();
      held_bytes_ = 0;
      return;
    }
  }

  void WriteTerminal() {
    while (!pending_.empty()) {
      Pending& p = pending_.front();
      ssize_t w = write(term_.master, p.data.data() + p.written, p.data.size() - p.written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) return;
      if (w <= 0) {
        reporter_.Error(Sprintf("write to agent terminal: %s", strerror(errno)));
        pending_.clear();
        held_bytes_ = 0;
        return;
      }
      p.written += static_cast<size_t>(w);
      if (p.written < p.data.size()) continue;
      reporter_.Emit("packet_accepted", json::Obj({{"bytes", static_cast<int64_t>(p.data.size())}}),
                     p.packet_id);
      held_bytes_ -= p.data.size();
      pending_.pop_front();
    }
  }

  // Reads what the pipe holds, up to what may be held for the terminal, and queues its
  // complete lines.
  void ReadPipe() {
    char buf[65536];
    while (held_bytes_ + partial_.size() < kMaxHeldBytes) {
      ssize_t n = read(pipe_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial_.append(buf, static_cast<size_t>(n));
      QueueLines();
    }
    if (term_.master >= 0) WriteTerminal();
  }

  void QueueLines() {
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (dropping_) {
        dropping_ = false;
        continue;
      }
      std::string line = partial_.substr(start, nl + 1 - start);
      if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      Pending p;
      p.packet_id = PacketIDOf(std::string_view(line).substr(0, line.size() - 1));
      p.data = std::move(line);
      held_bytes_ += p.data.size();
      pending_.push_back(std::move(p));
    }
    partial_.erase(0, start);
    if (partial_.size() > kMaxPacketLine) {
      if (!dropping_) reporter_.Error("packet line exceeds 16 MiB; dropped");
      dropping_ = true;
      partial_.clear();
    }
  }

  Reporter& reporter_;
  Terminal term_;
  int pipe_fd_;
  int signal_fd_;
  pid_t agent_;
  bool exited_ = false;
  bool terminating_ = false;
  int exit_code_ = 0;
  std::string signal_name_;
  std::optional<Clock::time_point> kill_at_;
  std::optional<Clock::time_point> last_progress_;
  int64_t output_bytes_ = 0;
  std::string partial_;
  bool dropping_ = false;  // the rest of an overlong line is skipped up to its newline
  std::deque<Pending> pending_;
  size_t held_bytes_ = 0;  // bytes of pending_
};

}  // namespace

Result<LaunchSpec> ParseLaunchSpec(std::string_view line) {
  Result<json::Value> doc = json::Parse(line);
  if (!doc.ok()) return Error::Text("launch specification is not JSON: " + doc.error().text());
  if (!doc->is_object()) return Error::Text("launch specification must be a JSON object");
  std::string schema = TRY(OptionalText(*doc, "schema_version"));
  if (!schema.empty() && schema != kLaunchSchema) {
    return Error::Text(Sprintf("launch specification has unsupported schema_version %q", schema));
  }
  LaunchSpec spec;
  spec.supervisor_id = TRY(OptionalText(*doc, "supervisor_id"));
  spec.scratch_dir = TRY(OptionalText(*doc, "scratch_dir"));
  spec.command = TRY(TextList(*doc, "command", true));
  spec.env = TRY(TextList(*doc, "env", false));
  for (const std::string& e : spec.env) {
    if (e.find('=') == std::string::npos || e.front() == '=') {
      return Error::Text("launch specification: env entries must have the form NAME=value");
    }
  }
  spec.working_dir = TRY(OptionalText(*doc, "working_dir"));
  spec.packet_input_path = TRY(OptionalText(*doc, "packet_input_path"));
  return spec;
}

std::string PacketIDOf(std::string_view line) {
  Result<json::Value> doc = json::Parse(line);
  if (!doc.ok() || !doc->is_object()) return "";
  const json::Value* id = doc->find("packet_id");
  return id != nullptr && id->is_string() ? id->as_string() : "";
}

int Main() {
  Reporter reporter;
  signal(SIGPIPE, SIG_IGN);
  Result<std::string> line = ReadLaunchLine();
  if (!line.ok()) {
    reporter.Error(line.error().text());
    return 2;
  }
  Result<LaunchSpec> spec = ParseLaunchSpec(*line);
  if (!spec.ok()) {
    // Name the supervisor when the line at least says which one it is.
    if (Result<json::Value> doc = json::Parse(*line); doc.ok() && doc->is_object()) {
      if (const json::Value* id = doc->find("supervisor_id"); id != nullptr && id->is_string()) {
        reporter.SetSupervisor(id->as_string());
      }
    }
    reporter.Error(spec.error().text());
    return 2;
  }
  reporter.SetSupervisor(spec->supervisor_id);

  // Signals are taken through a descriptor, so the loop sees them in order with everything else.
  sigset_t mask, old_mask;
  sigemptyset(&mask);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
  sigprocmask(SIG_BLOCK, &mask, &old_mask);
  int signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    reporter.Error(Sprintf("signalfd: %s", strerror(errno)));
    return 2;
  }

  int pipe_fd = -1;
  if (!spec->packet_input_path.empty()) {
    Result<int> opened = OpenPacketPipe(spec->packet_input_path);
    if (!opened.ok()) {
      reporter.Error(opened.error().text());
      return 2;
    }
    pipe_fd = *opened;
  }
  Result<Terminal> term = OpenTerminal();
  if (!term.ok()) {
    reporter.Error(term.error().text());
    return 2;
  }
  Result<Agent> agent = StartAgent(*spec, *term, old_mask);
  close(term->slave);
  term->slave = -1;
  if (!agent.ok()) {
    reporter.Error(agent.error().text());
    return 2;
  }
  reporter.Emit("agent_started", json::Obj({{"pid", static_cast<int64_t>(agent->pid)}}));
  Loop loop(reporter, *term, pipe_fd, signal_fd, agent->pid);
  return loop.Run();
}

}  // namespace corvaneld::helper
