// The supervisor program as the daemon runs it: the built executable, a launch specification on
// standard input, events appended to a file, packets through a real named pipe, a real agent.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "testing.h"

// posix_spawn takes the environment explicitly, and passing environ lets the program inherit what
// the test process has set, the stale value from ScopedEnv included.
extern char** environ;

namespace corvaneld::helper {
namespace {

using corvaneld::testing::Eventually;
using corvaneld::testing::ReadTestFile;
using corvaneld::testing::ScopedEnv;
using corvaneld::testing::TempDir;

// Gives an empty string when the variable is unset, because building a std::string from a null
// pointer is undefined; the first test asserts on the empty case.
std::string HelperBinary() {
  const char* p = getenv("CORVANEL_SUPERVISOR_HELPER_BINARY");
  return p != nullptr ? p : "";
}

// One run of the program, started the way the daemon starts it: a new session, the
// specification line on standard input (then closed), standard output appended to the events
// file, standard error to the null device.
class HelperRun {
 public:
  HelperRun(const std::string& spec_line, const std::string& events_path) : events_(events_path) {
    int in[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, its standard
    // input would never reach end of file, even after close(in[1]).
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    int out = open(events_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the new descriptor, so 0 and 1 survive the exec while the
    // originals they were copied from do not.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // As leader of a new session the child also leads a process group whose id is its pid, which
    // is what lets the destructor signal -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string bin = HelperBinary();
    char* argv[] = {bin.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &actions, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out);
    std::string line = spec_line + "\n";
    EXPECT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(in[1]);
  }
  // A failed ASSERT returns from the test before Wait, so the program may still be running here.
  // After a Wait the pid is already reaped and could belong to another process, hence the done_
  // check.
  ~HelperRun() {
    if (!done_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits for the program to end and gives its wait status.
  int Wait() {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the program runs, so Eventually decides how long to
    // wait and a hung program fails the test instead of blocking it.
    EXPECT_TRUE(Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
    done_ = true;
    return status;
  }

  // The events written so far (complete lines only).
  std::vector<json::Value> Events() const {
    std::vector<json::Value> out;
    std::string data = ReadTestFile(events_);
    // Cuts off a last line that is still being written: "{a}\n{b" becomes "{a}\n". With no newline
    // at all, rfind gives npos, adding 1 wraps to 0 and the result is empty.
    std::istringstream in(data.substr(0, data.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto v = json::Parse(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
  // Progress events depend on when terminal output arrives, so they are left out unless asked for;
  // the remaining types can then be compared as an exact sequence.
  std::vector<std::string> Types(bool with_progress = false) const {
    std::vector<std::string> types;
    for (const auto& e : Events()) {
      std::string t = e.find("event_type")->as_string();
      if (with_progress || t != "progress") types.push_back(t);
    }
    return types;
  }
  const json::Value* First(const std::string& type) {
    // The returned pointer points into this cache, which the next call to First replaces, so a
    // caller must finish with one event before asking for another.
    events_cache_ = Events();
    for (const auto& e : events_cache_) {
      if (e.find("event_type")->as_string() == type) return &e;
    }
    return nullptr;
  }
  // The agent's pid, once agent_started is out.
  int64_t WaitAgentPid() {
    int64_t pid = 0;
    // First reads the events file again on each try, so an event that is not there yet only means
    // another round.
    EXPECT_TRUE(Eventually([&] {
      const json::Value* e = First("agent_started");
      return e != nullptr && e->find("payload")->find("pid")->AsInt64(&pid);
    }));
    return pid;
  }

 private:
  std::string events_;
  pid_t pid_ = -1;
  bool done_ = false;
  std::vector<json::Value> events_cache_;
};

// Builds the specification as one line of JSON without its newline, which the HelperRun
// constructor adds. The env entries are the ones the first test looks for in the agent.
std::string Spec(const std::vector<std::string>& command, const std::string& dir,
                 const std::string& pipe_path) {
  json::Array cmd;
  for (const auto& c : command) cmd.push_back(c);
  json::Value spec = json::Rec({
      {"schema_version", "corvanel.supervisor_helper.launch.v1"},
      {"supervisor_id", "sup_test"},
      {"scratch_dir", dir},
      {"command", json::Value(cmd)},
      {"env", json::Arr({"CORVANEL_RUN_ID=run_1", "CORVANEL_SESSION_ID=sess_1",
                         "CORVANEL_SUPERVISOR_ID=sup_test", "CORVANEL_REPO=" + dir})},
      {"working_dir", dir},
      {"packet_input_path", pipe_path},
  });
  return *json::Write(spec);
}

int64_t ParentOf(int64_t pid) {
  std::string stat = ReadTestFile("/proc/" + std::to_string(pid) + "/stat");
  // The stat line reads "pid (name) state ppid ...", and the name may itself hold spaces or
  // parentheses, so parsing starts after the last one. For "42 (a) b) S 7" that leaves state S and
  // parent 7.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  int64_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Signal 0 delivers nothing and only checks that the process exists. A process that has ended but
// is not yet reaped still exists, so callers poll this after a kill.
bool Gone(int64_t pid) { return kill(static_cast<pid_t>(pid), 0) != 0; }

TEST(SupervisorHelper, RunsTheAgentOnATerminalAndWritesEachPacketLineToIt) {
  ASSERT_FALSE(HelperBinary().empty());
  TempDir dir;
  const std::string fifo = dir.Join("stdin.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // An inherited value of a variable the specification sets must not reach the agent.
  ScopedEnv env("CORVANEL_RUN_ID", std::string("stale_run"));
  // The script records whether its input is a terminal, then its variables and directory, then
  // exactly two input lines. Since head stops after two lines, the agent ends by itself with a
  // status the test can recognise.
  HelperRun run(
      Spec({"/bin/sh", "-c",
            "[ -t 0 ] && echo tty > tty.txt; "
            "printf '%s\\n' \"$CORVANEL_RUN_ID\" \"$CORVANEL_SUPERVISOR_ID\" \"$(pwd -P)\" "
            "> env.txt; head -n 2 > got.txt; echo done; exit 7"},
           dir.path(), fifo),
      dir.Join("helper-events.jsonl"));
  int64_t agent = run.WaitAgentPid();
  EXPECT_EQ(ParentOf(agent), run.pid());

  // A short packet and one far longer than a terminal's line buffer.
  const std::string first = R"({"packet_id":"wp_1","task":"a"})";
  const std::string second = R"({"packet_id":"wp_2","pad":")" + std::string(100000, 'x') + R"("})";
  // Opening a named pipe for writing blocks until some process has it open for reading.
  int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  const std::string lines = first + "\n" + second + "\n";
  size_t off = 0;
  // A write to a pipe may take only part of the data, so the loop continues from the offset
  // reached until both lines are in.
  while (off < lines.size()) {
    ssize_t n = write(w, lines.data() + off, lines.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  close(w);

  int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Comparing the whole text shows that the terminal neither cut the long line nor changed a byte
  // on the way to the agent.
  EXPECT_EQ(ReadTestFile(dir.Join("got.txt")), lines);
  EXPECT_EQ(ReadTestFile(dir.Join("tty.txt")), "tty\n");
  char real[PATH_MAX];
  // pwd -P prints the path with symbolic links resolved, so the expected directory has to be
  // resolved too.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(ReadTestFile(dir.Join("env.txt")), "run_1\nsup_test\n" + std::string(real) + "\n");

  EXPECT_EQ(run.Types(), (std::vector<std::string>{"agent_started", "packet_accepted",
                                                   "packet_accepted", "agent_exited"}));
  std::vector<json::Value> accepted;
  for (const auto& e : run.Events()) {
    EXPECT_EQ(e.find("schema_version")->as_string(), "corvanel.supervisor_helper.event.v1");
    EXPECT_EQ(e.find("supervisor_id")->as_string(), "sup_test");
    EXPECT_TRUE(e.find("reported_at")->is_string());
    if (e.find("event_type")->as_string() == "packet_accepted") accepted.push_back(e);
  }
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].find("packet_id")->as_string(), "wp_1");
  EXPECT_EQ(accepted[1].find("packet_id")->as_string(), "wp_2");
  int64_t bytes = 0;
  ASSERT_TRUE(accepted[1].find("payload")->find("bytes")->AsInt64(&bytes));
  // The reported count includes the newline: the second packet is 27 + 100000 + 2 = 100029
  // characters, so 100030 bytes.
  EXPECT_EQ(bytes, static_cast<int64_t>(second.size() + 1));
  // The agent's "done" on its terminal is seen as progress.
  EXPECT_NE(run.First("progress"), nullptr);
  int64_t code = -1;
  ASSERT_TRUE(run.First("agent_exited")->find("payload")->find("exit_code")->AsInt64(&code));
  EXPECT_EQ(code, 7);
}

TEST(SupervisorHelper, SigtermEndsTheAgentAndIsReported) {
  TempDir dir;
  const std::string fifo = dir.Join("stdin.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  HelperRun run(Spec({"sleep", "600"}, dir.path(), fifo), dir.Join("events"));
  int64_t agent = run.WaitAgentPid();
  ASSERT_FALSE(Gone(agent));
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  // The program itself exits normally and passes on the agent's signal as a status: 128 + 15 =
  // 143.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(Eventually([&] { return Gone(agent); }));
  const json::Value* exited = run.First("agent_exited");
  ASSERT_NE(exited, nullptr);
  int64_t code = 0;
  ASSERT_TRUE(exited->find("payload")->find("exit_code")->AsInt64(&code));
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_EQ(exited->find("payload")->find("signal")->as_string(), "SIGTERM");
}

TEST(SupervisorHelper, AnAgentThatIgnoresSigtermIsKilledWithItsGroup) {
  TempDir dir;
  const std::string fifo = dir.Join("stdin.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // An ignored signal stays ignored across fork and exec, so the sleep started after the trap
  // ignores SIGTERM as well, and only SIGKILL can end either process.
  HelperRun run(
      Spec({"/bin/sh", "-c", "trap '' TERM; sleep 600 & echo $! > child.pid; : > ready; wait"},
           dir.path(), fifo),
      dir.Join("events"));
  int64_t agent = run.WaitAgentPid();
  // The script creates ready last. Waiting for it ensures that the trap is set before SIGTERM is
  // sent and that child.pid is complete before it is read.
  ASSERT_TRUE(Eventually([&] { return access(dir.Join("ready").c_str(), F_OK) == 0; }));
  int64_t grandchild = std::stoll(ReadTestFile(dir.Join("child.pid")));
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGKILL);
  EXPECT_EQ(run.First("agent_exited")->find("payload")->find("signal")->as_string(), "SIGKILL");
  EXPECT_TRUE(Eventually([&] { return Gone(agent) && Gone(grandchild); }));
}

// The agent ends on SIGTERM, but what it started ignores SIGTERM and the hang-up: the program
// kills the agent's group once its grace has passed, although the agent is reaped by then.
TEST(SupervisorHelper, WhatTheAgentLeftInItsGroupIsKilledAfterTheGrace) {
  TempDir dir;
  const std::string fifo = dir.Join("stdin.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The trap is set inside the parentheses, so the outer shell still dies on SIGTERM. exec
  // replaces the subshell, which makes the pid in $! that of the sleep itself.
  HelperRun run(Spec({"/bin/sh", "-c",
                      "(trap '' TERM HUP; exec sleep 600) & echo $! > child.pid; : > ready; wait"},
                     dir.path(), fifo),
                dir.Join("events"));
  int64_t agent = run.WaitAgentPid();
  ASSERT_TRUE(Eventually([&] { return access(dir.Join("ready").c_str(), F_OK) == 0; }));
  int64_t grandchild = std::stoll(ReadTestFile(dir.Join("child.pid")));
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  int status = run.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  // The status is that of the agent's own end, 143, although the rest of its group needed SIGKILL
  // later.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(run.First("agent_exited")->find("payload")->find("signal")->as_string(), "SIGTERM");
  EXPECT_TRUE(Eventually([&] { return Gone(agent) && Gone(grandchild); }));
}

// An agent that reads nothing: the program holds a bounded amount of packet bytes for it and
// then leaves the pipe unread, so the writer meets a full pipe instead of the program growing.
TEST(SupervisorHelper, WhatIsHeldForAnAgentThatDoesNotReadIsBounded) {
  TempDir dir;
  const std::string fifo = dir.Join("stdin.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  HelperRun run(Spec({"sleep", "600"}, dir.path(), fifo), dir.Join("events"));
  run.WaitAgentPid();
  // A non-blocking open for writing fails when nobody reads the pipe, so this also requires the
  // program to have it open once agent_started is out.
  int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // With its newline the block is 65536 bytes. Partial writes may break up lines, which does not
  // matter because only the volume is counted.
  const std::string line = std::string(65535, 'x') + "\n";
  constexpr size_t kCap = 64u << 20;  // far beyond what the program holds
  size_t written = 0;
  while (written < kCap) {
    ssize_t w = write(fd, line.data(), line.size());
    if (w > 0) {
      written += static_cast<size_t>(w);
      continue;
    }
    ASSERT_TRUE(w < 0 && errno == EAGAIN) << strerror(errno);
    // Full: a reading program makes room again; one that has stopped reading does not.
    pollfd pfd{fd, POLLOUT, 0};
    // A result of 0 means that no room appeared for two seconds, which is taken as the program
    // having stopped reading.
    if (poll(&pfd, 1, 2000) == 0) break;
  }
  close(fd);
  // Below the cap, the loop can only have ended through the poll timeout, so the writer really was
  // held back.
  EXPECT_LT(written, kCap);
  // The program must still react to SIGTERM while it holds packet bytes that the agent never took.
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  EXPECT_TRUE(WIFEXITED(run.Wait()));
}

TEST(SupervisorHelper, FailuresBeforeTheAgentRunsAreReportedAsHelperErrors) {
  TempDir dir;
  const std::string fifo = dir.Join("stdin.pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string spec;
    std::string error_prefix;
  } cases[] = {
      {"not json", "{", "launch specification is not JSON"},
      {"empty command", Spec({}, dir.path(), fifo),
       "launch specification: command must not be empty"},
      {"program missing", Spec({"/nonexistent/agent"}, dir.path(), fifo),
       "exec /nonexistent/agent: No such file or directory"},
      {"program not on PATH", Spec({"no-such-agent-program"}, dir.path(), fifo),
       "exec no-such-agent-program: No such file or directory"},
      {"working directory missing", Spec({"true"}, dir.Join("missing"), fifo), "chdir "},
      {"packet pipe missing", Spec({"true"}, dir.path(), dir.Join("nopipe")), "open packet pipe "},
      {"packet pipe not a pipe", Spec({"true"}, dir.path(), dir.Join("plain")),
       "packet pipe " + dir.Join("plain") + " is not a named pipe"},
  };
  // Spec only stored this path, so the ordinary file can be created now, as long as it exists
  // before the first run.
  corvaneld::testing::WriteTestFile(dir.Join("plain"), "");
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HelperRun appends to its events file, so each case gets a file of its own; otherwise Types
    // would also return the events of earlier cases.
    HelperRun run(c.spec, dir.Join("events" + std::to_string(i++)));
    int status = run.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // Progress is included here to show that the error is the only event, with no agent_started
    // before it.
    EXPECT_EQ(run.Types(true), std::vector<std::string>{"helper_error"});
    const json::Value* e = run.First("helper_error");
    ASSERT_NE(e, nullptr);
    // rfind with position 0 can only match at the start, so this is a prefix test; it leaves the
    // rest of a message such as "chdir " open.
    EXPECT_EQ(e->find("payload")->find("error")->as_string().rfind(c.error_prefix, 0), 0u)
        << e->find("payload")->find("error")->as_string();
  }
}

}  // namespace
}  // namespace corvaneld::helper
