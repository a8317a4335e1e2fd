#include "base/probes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace corvaneld::base {
namespace {

// A child that waits for a signal; killed and reaped at the end unless the test did it.
class Child {
 public:
  Child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  pid_t pid() const { return pid_; }
  void Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::string StatLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Field 22 of the stat line, counted the way proc(5) counts it (the name is field 2).
std::string Field22(const std::string& line) {
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// Polls until the child's state letter is `want`; generous bound, no fixed sleep.
bool WaitForState(pid_t pid, char want) {
  for (int i = 0; i < 2000; ++i) {
    const ProcStat stat = parseProcStat(StatLine(pid));
    if (stat.state && *stat.state == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Probes, LiveChildThenZombieThenReaped) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(WaitForState(child.pid(), 'S'));
  EXPECT_TRUE(pidAlive(child.pid()));
  auto token = processStartToken(child.pid());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, Field22(StatLine(child.pid())));
  EXPECT_NE(processStartToken(::getppid()), token) << "another process has its own token";

  // Exited but not reaped: signal 0 still reaches it, yet it is not alive.
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitForState(child.pid(), 'Z'));
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  EXPECT_FALSE(pidAlive(child.pid()));

  // Reaped: the pid names nothing.
  child.Reap();
  EXPECT_FALSE(pidAlive(child.pid()));
  EXPECT_FALSE(processStartToken(child.pid()).has_value());
}

TEST(Probes, PidsThatNameNoOtherProcessAreNeverProbed) {
  const int64_t self = ::getpid();
  const int64_t cases[] = {
      0, 1, -1, -self,  // nothing, init, every process, a process group
      self,             // the daemon itself
      int64_t{4294967295},          // narrows to -1 as a 32-bit pid
      int64_t{1} << 32 | self,      // narrows to the daemon's own pid
      INT64_MAX, INT64_MIN, 4194305,  // beyond any pid_max
  };
  for (int64_t pid : cases) {
    EXPECT_FALSE(probeablePid(pid)) << pid;
    EXPECT_FALSE(pidAlive(pid)) << pid;
    EXPECT_FALSE(processStartToken(pid).has_value()) << pid;
  }
  EXPECT_TRUE(probeablePid(::getppid()));
}

TEST(Probes, ParseProcStatCountsFromTheLastParenthesis) {
  std::string tail = " S";
  for (int field = 4; field <= 22; ++field) tail += " " + std::to_string(field * 10);
  tail += " 230 240\n";
  struct Case {
    std::string line;
    std::optional<char> state;
    std::optional<std::string> token;
  } cases[] = {
      {"42 (sleep)" + tail, 'S', "220"},
      {"42 (a) b) (c)" + tail, 'S', "220"},  // a name holding ")" and blanks
      {"42 (z)   Z" + tail.substr(2), 'Z', "220"},
      {"42 (short) R 1 2 3", 'R', std::nullopt},
      {"42 no parenthesis" + tail, std::nullopt, std::nullopt},
      {"42 (nothing after)", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ProcStat got = parseProcStat(c.line);
    EXPECT_EQ(got.state, c.state) << c.line;
    EXPECT_EQ(got.start_token, c.token) << c.line;
  }
}

}  // namespace
}  // namespace corvaneld::base
