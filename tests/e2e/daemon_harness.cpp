/*
 * Forks the daemon binary or another program with a prepared environment, waits for it by polling,
 * and exchanges newline-terminated JSON with the daemon over a Unix socket. A Daemon is started
 * first; a Client then connects to its socket path, and Call builds a request, hands it to Send
 * and takes the matching answer from ReadLine. Programs run to completion go through RunArgv,
 * which collects their output from temporary files. Process ends are seen through waitpid, which
 * reports a child once, so Daemon keeps the status it got. The remaining helpers read JSON
 * answers, build workflow documents and look into /proc.
 */
#include "daemon_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// Shared by every Client in the process and atomic, because tests call from several threads at
// once. Together with the pid it makes ids such as "req-4711-1" and "req-4711-2".
std::atomic<int> g_request_counter{0};

// The pointers refer to the strings inside `v`, so `v` must stay alive and unchanged while the
// result is in use. The closing null pointer is what tells exec where the array ends.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` up to `timeout`; returns the exit status (128+signal when killed) or -1.
int WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG keeps the call from blocking, so that the deadline below can be tested. A successful
    // call reaps the child: its status cannot be fetched again and the caller must keep it.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // The shell's convention: a process killed by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    // A negative result means there is no such child to wait for, for instance because it was
    // already reaped. The deadline comes after the waitpid call, so a process that has already
    // ended is reported even with a time-out of zero.
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Builds the environment from nothing instead of inheriting it, so that the developer's own
// settings do not reach the daemon. Going through a map leaves one entry per name.
std::vector<std::string> BaseEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  const char* path = getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* v = getenv(keep)) env[keep] = v;
  }
  // Comes last so that the caller's values win, even over PATH.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// Declared here because RunBinary and RunProgram call it ahead of its definition.
CommandResult RunArgv(std::vector<std::string> all, std::vector<std::string> envv,
                      bool search_path);

std::string FencedBlocks(const std::string& markdown, const std::string& language) {
  std::string out;
  bool inside = false;
  for (std::string_view line : base::splitLines(markdown)) {
    // The whole line must equal the fence: for "sh", a line "```sh" opens a block and "```sh
    // title" does not. A block left open runs to the end of the text.
    if (!inside && line == "```" + language) {
      inside = true;
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      out += std::string(line) + "\n";
    }
  }
  return out;
}

// An unset variable gives "", which exec cannot run, so the child ends with status 127.
std::string BinaryPath() {
  const char* p = getenv("CORVANELD_BINARY");
  return p ? p : "";
}

std::string TestAgentPath() {
  const char* p = getenv("CORVANELD_TEST_AGENT");
  return p ? p : "";
}

// Any failure leaves `fd_` at -1, which `connected()` reports; the constructor throws nothing of
// its own for it.
Client::Client(const std::string& socket_path) {
  // SOCK_CLOEXEC keeps programs started later from inheriting the connection and holding it open
  // after this Client closes it.
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero as well: with a `sun_path` of 108 bytes, 107
  // characters still fit and 108 do not.
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    close(fd_);
    fd_ = -1;
    return;
  }
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // `send` may take part of the bytes, hence the offset. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the whole test process.
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Bytes behind the line feed stay in `buf_` for the next call: after receiving "a\nb" this returns
// "a" and keeps "b". The buffer is searched before the clock is read, so a line already received
// is returned even when no time is left.
bool Client::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      *line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    // Worked out anew in each round, so that a peer sending a few bytes at a time cannot stretch
    // the total wait beyond `timeout`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed the connection. An unfinished line stays in `buf_` and is not
    // handed out.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

json::Value Client::Call(const std::string& method, const json::Value& params,
                         const std::string& token, const std::string& request_id,
                         std::chrono::milliseconds timeout) {
  // A caller's own id is used unchanged, which lets a test send the same id twice.
  std::string id = request_id.empty() ? "req-" + std::to_string(getpid()) + "-" +
                                            std::to_string(++g_request_counter)
                                      : request_id;
  json::Value env = json::Obj(
      {{"schema_version", 1}, {"request_id", id}, {"method", method}, {"params", params}});
  // Without a token the member is left out altogether, not sent as an empty string.
  if (!token.empty()) env["capability_token"] = token;
  auto text = json::Write(env);
  if (!text.ok() || !Send(text.value() + "\n")) return json::Value();
  // An answer that names another request belongs to an earlier call that gave up waiting for it:
  // it is passed over, so that no call takes the answer of another.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string line;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // One deadline covers the whole call, however many answers to other requests are passed over
    // on the way.
    if (left <= std::chrono::milliseconds::zero() || !ReadLine(&line, left)) return json::Value();
    auto parsed = json::Parse(line);
    if (!parsed.ok()) return json::Value();
    const json::Value* answered = parsed->find("request_id");
    // Passed over only when it carries a non-empty text id that differs. An answer with no id, or
    // an empty one, is returned to this caller, since nothing ties it to another request.
    if (answered != nullptr && answered->is_string() && !answered->as_string().empty() &&
        answered->as_string() != id) {
      continue;
    }
    return std::move(parsed).value();
  }
}

json::Value Client::Hello() {
  return Call("daemon.hello",
              json::Obj({{"client", json::Obj({{"name", "e2e"},
                                               {"supported_envelope", json::Arr({1})},
                                               {"supported_framings", json::Arr({"json"})}})}}));
}

Daemon::Daemon(std::string dir, std::string database_url)
    : dir_(std::move(dir)), database_url_(std::move(database_url)) {
  // Uses the member `dir_`, as the parameter `dir` has been moved from by now. The constructor
  // just works out paths; no process runs until Start.
  socket_path_ = dir_ + "/run/corvanel/daemon-zelo.sock";
  NextStderrPath();
}

void Daemon::NextStderrPath() {
  // One counter for all Daemon objects, so that two daemons in the same directory, or two starts
  // of one, do not share a log.
  static std::atomic<int> instances{0};
  stderr_path_ = dir_ + "/daemon-" + std::to_string(++instances) + ".stderr";
}

Daemon::~Daemon() {
  // A status of 0 or more means the process was reaped and its pid may already belong to another
  // process, so no signal is sent then. Otherwise SIGKILL ends it and the wait keeps it from
  // staying a zombie.
  if (pid_ > 0 && exit_status_ < 0) {
    kill(pid_, SIGKILL);
    WaitPid(pid_, std::chrono::seconds(10));
  }
}

std::string Daemon::pidfile_path() const { return dir_ + "/run/corvanel/corvaneld.pid"; }

std::string Daemon::AdminToken() const {
  std::string token = testing::ReadTestFile(token_path());
  // Removes the line feed at the end of the file, which would otherwise become part of the token
  // sent in requests.
  if (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

std::string Daemon::stderr_text() const { return testing::ReadTestFile(stderr_path_); }

bool Daemon::Start(const DaemonOptions& options) {
  if (pid_ > 0) {
    // A restart: the earlier process must have ended, and its log stays where it was, so the
    // new start's "listening on" is looked for in a log of its own.
    if (exit_status_ < 0) return false;
    NextStderrPath();
    exit_status_ = -1;
  }
  std::vector<std::string> args = {BinaryPath()};
  if (options.with_socket) {
    args.push_back("--socket");
    args.push_back(socket_path_);
  }
  if (options.with_database) {
    args.push_back("--postgres-url");
    args.push_back(database_url_);
  }
  for (const auto& a : options.extra_args) args.push_back(a);
  std::map<std::string, std::string> env = {{"HOME", dir_ + "/home"},
                                            {"XDG_RUNTIME_DIR", dir_ + "/runtime"},
                                            {"XDG_CONFIG_HOME", dir_ + "/config"},
                                            {"XDG_STATE_HOME", dir_ + "/state"}};
  // The test's entries replace the directories above, so a test can move or blank any of them.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envv = BaseEnvironment(env);
  // Prepared before the fork: in a process with several threads the child must not allocate
  // memory, since another thread may have held the allocator's lock at that moment.
  auto argv = CStrings(args);
  auto envp = CStrings(envv);
  const std::string& err_path = stderr_path_;
  pid_ = fork();
  if (pid_ == 0) {
    // Both output streams go to one file, so `stderr_text()` also holds what the daemon prints on
    // stdout.
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 2);
      dup2(fd, 1);
    }
    execve(argv[0], argv.data(), envp.data());
    // `_exit` skips the exit handlers and buffered output copied from the test process. Start sees
    // the 127 as an early exit.
    _exit(127);
  }
  if (pid_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before the log, so a daemon found to have ended counts as failed even if it had
    // written "listening on" first.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    if (stderr_text().find("listening on") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a time-out the process still runs and `exit_status_` is still -1, so StopWith or the
  // destructor can end it.
  return false;
}

int Daemon::StopWith(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // The process is already reaped: its stored status is returned and no signal goes to a pid that
  // may be in use elsewhere.
  if (exit_status_ >= 0) return exit_status_;
  kill(pid_, sig);
  return Wait(timeout);
}

int Daemon::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_ >= 0) return exit_status_;
  // A time-out stores -1, the same as "still running", so a later Wait or StopWith can try again.
  exit_status_ = WaitPid(pid_, timeout);
  return exit_status_;
}

CommandResult RunBinary(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  std::vector<std::string> all = {BinaryPath()};
  all.insert(all.end(), args.begin(), args.end());
  return RunArgv(all, BaseEnvironment(env), false);
}

CommandResult RunProgram(const std::vector<std::string>& argv) {
  std::vector<std::string> envv;
  // Hands on the full environment of the test process, unlike RunBinary, as tools such as git and
  // python3 may depend on it.
  for (char** e = environ; *e != nullptr; e++) envv.push_back(*e);
  return RunArgv(argv, envv, true);
}

CommandResult RunArgv(std::vector<std::string> all, std::vector<std::string> envv,
                      bool search_path) {
  testing::TempDir tmp;
  auto argv = CStrings(all);
  auto envp = CStrings(envv);
  // Output goes to files, not pipes: a program that writes a lot cannot block on a full pipe while
  // this process is merely waiting for its end.
  std::string out_path = tmp.Join("out");
  std::string err_path = tmp.Join("err");
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    if (search_path) {
      execvpe(argv[0], argv.data(), envp.data());
    } else {
      execve(argv[0], argv.data(), envp.data());
    }
    _exit(127);
  }
  CommandResult r;
  // Only a guard against a program that hangs: the README's walk-through alone takes most of a
  // minute, and longer on a loaded machine.
  r.status = WaitPid(pid, std::chrono::seconds(300));
  r.out = testing::ReadTestFile(out_path);
  r.err = testing::ReadTestFile(err_path);
  return r;
}

// The result refers into `v`, so `v` must outlive it; a temporary lasts only to the end of the
// full expression. An empty path gives `v` itself.
const json::Value& At(const json::Value& v, std::initializer_list<const char*> path) {
  // Static, so that the reference returned for a missing key stays valid after the call.
  static const json::Value kNull;
  const json::Value* cur = &v;
  for (const char* key : path) {
    cur = cur->find(key);
    if (cur == nullptr) return kNull;
  }
  return *cur;
}

std::string Str(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value& f = At(v, path);
  return f.is_string() ? f.as_string() : "";
}

const json::Value& Data(const json::Value& response) { return At(response, {"data"}); }

std::string Text(const json::Value* v) {
  if (v == nullptr) return "<absent>";
  auto text = json::Write(*v);
  return text.ok() ? text.value() : "<unwritable>";
}

std::string Text(const json::Value& v) { return Text(&v); }

// The jobs must use the role "writer" and the lanes given here, as JobPerLane does when it gets
// the same `lanes`.
std::string WorkflowText(const std::string& id, const std::string& name, const std::string& branch,
                         json::Value lanes, json::Value jobs, json::Value edges) {
  json::Value wf = json::Obj({{"schema_version", "corvanel.workflow.v1"},
                              {"workflow_id", id},
                              {"workflow_version", "1"},
                              {"name", name},
                              {"branch", json::Obj({{"mode", "auto"}, {"suggested_name", branch}})},
                              {"coordinator", json::Value::EmptyObject()},
                              {"lanes", std::move(lanes)},
                              {"roles", json::Obj({{"writer", json::Value::EmptyObject()}})},
                              {"context_docs", json::Value::EmptyArray()},
                              {"parallelism", json::Value::EmptyObject()},
                              {"jobs", std::move(jobs)},
                              {"edges", std::move(edges)},
                              {"cycles", json::Value::EmptyArray()}});
  return json::Write(wf).value();
}

// `lanes` must be an object; its keys name the lanes and their values are ignored. A key "docs"
// gives the job "job_docs" on lane "docs".
json::Value JobPerLane(const json::Value& lanes) {
  json::Value jobs = json::Value::EmptyArray();
  for (const auto& [name, value] : lanes.as_object()) {
    jobs.push_back(json::Obj({{"id", "job_" + name}, {"role_id", "writer"}, {"lane_id", name}}));
  }
  return jobs;
}

// Numbers start at 0: a count of 3 with prefix "j" gives j0, j1 and j2, and a count of 0 an empty
// array. The workflow that takes them needs a lane "main".
json::Value IndependentJobs(int count, const std::string& prefix) {
  json::Value jobs = json::Value::EmptyArray();
  for (int i = 0; i < count; ++i) {
    jobs.push_back(json::Obj(
        {{"id", prefix + std::to_string(i)}, {"role_id", "writer"}, {"lane_id", "main"}}));
  }
  return jobs;
}

CommandResult RunGit(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "git", "-C", dir, "-c", "user.name=E2E", "-c", "user.email=e2e@example.invalid"};
  // The subcommand and its arguments come last, because git accepts `-C` and `-c` only ahead of
  // the subcommand.
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

CommandResult RunAuditChainCheck(const std::string& database_url) {
  // Without the variable the script is looked up from the current directory.
  const char* src = getenv("CORVANELD_SOURCE_DIR");
  const std::string script = std::string(src ? src : ".") + "/tests/tools/verify_audit_chain.py";
  return RunProgram({"python3", script, database_url});
}

std::vector<std::string> ProcPids() {
  std::vector<std::string> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // Keeps names made of digits alone, which drops entries such as "self" and "meminfo". The list
    // is a snapshot: a process in it may be gone before its files are read.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(name);
    }
  }
  closedir(dir);
  return out;
}

std::vector<std::string> ProcEnviron(const std::string& pid) {
  std::string raw = testing::ReadTestFile("/proc/" + pid + "/environ");
  std::vector<std::string> out;
  size_t start = 0;
  // Entries are separated by zero bytes. Running `i` up to `raw.size()` also closes a last entry
  // that lacks one, and empty pieces are dropped: "A=1\0B=2\0" gives two entries.
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\0') {
      if (i > start) out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool ProcStateAndParent(const std::string& pid, char* state, long* ppid) {
  std::string stat = testing::ReadTestFile("/proc/" + pid + "/stat");
  // The command name stands in parentheses and may itself contain ")" or spaces, so the last ")"
  // is the one that ends it. In "42 (a) b) S 7 ..." the state is two characters after it and the
  // parent's pid four, where `stol` reads up to the next space.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return false;
  *state = stat[close + 2];
  *ppid = std::stol(stat.substr(close + 4));
  return true;
}

}  // namespace corvaneld::e2e
