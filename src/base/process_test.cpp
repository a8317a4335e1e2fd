#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "testing.h"

namespace corvaneld::base {
namespace {

using corvaneld::testing::Eventually;
using corvaneld::testing::kPatience;
using corvaneld::testing::TempDir;

ProcessResult MustRun(const ProcessSpec& spec) {
  auto r = base::Run(spec);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : ProcessResult();
}

ProcessSpec Sh(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", script};
  return spec;
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
  long pid = 0, pgrp = 0, session = 0;
};
ProcStat ParseStat(const std::string& stat) {
  ProcStat ps;
  ps.pid = strtol(stat.c_str(), nullptr, 10);
  size_t close = stat.rfind(')');
  char state;
  long ppid;
  if (close != std::string::npos) {
    sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &ps.pgrp, &ps.session);
  }
  return ps;
}

// The child's end is noticed through a process descriptor, or by polling where the kernel has
// none; the main behaviours are checked both ways.
class ProcessReap : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ForceReapPollingForTesting(GetParam()); }
  void TearDown() override { ForceReapPollingForTesting(false); }
};

INSTANTIATE_TEST_SUITE_P(Process, ProcessReap, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Polling") : std::string("Pidfd");
                         });

TEST_P(ProcessReap, OutputStatusAndSignal) {
  auto echo = MustRun({.argv = {"echo", "hello", "world"}});
  EXPECT_EQ(echo.stdout_data, "hello world\n");
  EXPECT_EQ(echo.stderr_data, "");
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_TRUE(echo.Succeeded());

  auto both = MustRun(Sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(both.stdout_data, "out\n");
  EXPECT_EQ(both.stderr_data, "err\n");
  EXPECT_EQ(both.exit_code, 3);
  EXPECT_EQ(both.signal, 0);
  EXPECT_FALSE(both.Succeeded());

  auto killed = MustRun(Sh("kill -TERM $$"));
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_FALSE(killed.timed_out);
  EXPECT_FALSE(killed.Succeeded());
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  auto r = MustRun({.argv = {"printf", "%s|", "$HOME", "a b", "`id`", ";", ""}});
  EXPECT_EQ(r.stdout_data, "$HOME|a b|`id`|;||");
}

TEST_P(ProcessReap, StandardInput) {
  // Larger than any pipe buffer in both directions: the runner must write and read at once.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ProcessSpec spec{.argv = {"cat"}};
  spec.stdin_data = big;
  auto r = MustRun(spec);
  EXPECT_EQ(r.stdout_data.size(), big.size());
  EXPECT_TRUE(r.stdout_data == big);

  // Without input the child reads the null device and sees the end at once.
  auto none = MustRun({.argv = {"cat"}});
  EXPECT_EQ(none.stdout_data, "");
  EXPECT_TRUE(none.Succeeded());

  // A child that never reads its input neither blocks the runner nor brings SIGPIPE on us.
  ProcessSpec ignore{.argv = {"true"}};
  ignore.stdin_data = big;
  EXPECT_TRUE(MustRun(ignore).Succeeded());
}

TEST_P(ProcessReap, TimeLimitKillsTheWholeGroup) {
  // The shell reports its background child, then waits; both must die at the limit. A loaded
  // machine may not run the shell as far as its report within a short limit: the limit then
  // grows until the report comes first.
  ProcessResult r;
  long grandchild = 0;
  for (auto limit = std::chrono::milliseconds(300);
       grandchild <= 0 && limit <= std::chrono::milliseconds(kPatience); limit *= 4) {
    ProcessSpec spec = Sh("sleep 300 & echo $!; wait");
    spec.timeout = limit;
    r = MustRun(spec);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.Succeeded());
    grandchild = strtol(r.stdout_data.c_str(), nullptr, 10);
  }
  ASSERT_GT(grandchild, 0) << r.stdout_data;
  // The orphan is reaped by whoever adopted it; until then it shows as a zombie.
  EXPECT_TRUE(Eventually([&] {
    auto stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat", 4096);
    return !stat.ok() || stat->find(") Z ") != std::string::npos;
  })) << "background child " << grandchild << " survived the time limit";

  ProcessSpec quick{.argv = {"true"}};
  quick.timeout = std::chrono::seconds(60);
  auto ok = MustRun(quick);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_TRUE(ok.Succeeded());
}

TEST_P(ProcessReap, OutputCaps) {
  ProcessSpec spec = Sh("head -c 200000 /dev/zero; head -c 50 /dev/zero >&2");
  spec.max_stdout = 1000;
  spec.max_stderr = 50;
  auto r = MustRun(spec);
  EXPECT_EQ(r.stdout_data.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data.size(), 50u);
  EXPECT_FALSE(r.stderr_truncated);
  EXPECT_TRUE(r.Succeeded());  // the child was never blocked by the discarded excess
}

TEST(Process, EnvironmentWithoutSecrets) {
  const char* secrets[] = {"CORVANEL_DAEMON_DB_URL", "PGPASSWORD", "CORVANEL_BLOB_ACCESS_KEY",
                           "CORVANEL_BLOB_SECRET_KEY"};
  for (const char* s : secrets) setenv(s, "hunter2", 1);
  setenv("CORVANEL_BLOB_ENDPOINT", "http://127.0.0.1:1", 1);
  auto r = MustRun({.argv = {"env"}});
  for (const char* s : secrets) unsetenv(s);
  unsetenv("CORVANEL_BLOB_ENDPOINT");
  EXPECT_EQ(r.stdout_data.find("hunter2"), std::string::npos) << r.stdout_data;
  EXPECT_NE(r.stdout_data.find("CORVANEL_BLOB_ENDPOINT=http://127.0.0.1:1\n"), std::string::npos);
  EXPECT_NE(r.stdout_data.find("PATH="), std::string::npos);

  ProcessSpec exact{.argv = {"env"}};
  exact.env = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(MustRun(exact).stdout_data, "A=1\nB=two words\n");
}

TEST(Process, ProgramLookupAndStartFailures) {
  auto missing = base::Run({.argv = {"corvaneld-no-such-program"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().text(),
            "exec: \"corvaneld-no-such-program\": executable file not found in $PATH");

  auto by_path = base::Run({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(by_path.ok());
  EXPECT_TRUE(by_path.error().IsNotExist()) << by_path.error().text();

  TempDir tmp;
  std::string plain = tmp.Join("not-executable");
  corvaneld::testing::WriteTestFile(plain, "#!/bin/sh\n");
  EXPECT_FALSE(base::Run({.argv = {plain}}).ok());
  EXPECT_FALSE(base::Run({.argv = {}}).ok());
  auto nul = base::Run({.argv = {"echo", std::string("a\0b", 3)}});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().errnum(), EINVAL);

  auto bad_dir = base::Run({.argv = {"true"}, .dir = tmp.Join("none")});
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_TRUE(bad_dir.error().IsNotExist());

  char* resolved = realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  auto pwd = MustRun({.argv = {"pwd", "-P"}, .dir = tmp.path()});
  EXPECT_EQ(pwd.stdout_data, std::string(resolved) + "\n");
  free(resolved);
}

TEST(Process, ChildStartsClean) {
  // A descriptor opened without close-on-exec, a blocked signal and an ignored one: none of
  // them may reach the child.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ign = {}, old_int = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  auto fd =
      MustRun(Sh("test -e /proc/self/fd/" + std::to_string(leak) + " && echo open || echo closed"));
  auto status = MustRun({.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leak);

  EXPECT_EQ(fd.stdout_data, "closed\n");
  EXPECT_EQ(status.stdout_data, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, ProcessGroupAndSession) {
  auto own_group = MustRun({.argv = {"cat", "/proc/self/stat"}});
  ProcStat g = ParseStat(own_group.stdout_data);
  EXPECT_EQ(g.pgrp, g.pid);
  EXPECT_EQ(g.session, getsid(0));

  ProcessSpec spec{.argv = {"cat", "/proc/self/stat"}};
  spec.new_session = true;
  ProcStat s = ParseStat(MustRun(spec).stdout_data);
  EXPECT_EQ(s.session, s.pid);
  EXPECT_EQ(s.pgrp, s.pid);
}

TEST_P(ProcessReap, ContextCancellation) {
  Context ended;
  ended.Cancel();
  auto before = base::Run({.argv = {"true"}, .ctx = &ended});
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().Is(ErrorKind::kCancelled));

  TempDir tmp;
  std::string ready = tmp.Join("ready");
  Context ctx;
  std::thread canceller([&] {
    // Cancel only once the child is surely running.
    while (!Exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  ProcessSpec spec = Sh("echo started; : > '" + ready + "'; exec sleep 300");
  spec.ctx = &ctx;
  auto r = MustRun(spec);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.stdout_data, "started\n");
  EXPECT_FALSE(r.Succeeded());

  // A context that stays live changes nothing.
  Context live;
  auto fine = MustRun({.argv = {"echo", "x"}, .ctx = &live});
  EXPECT_TRUE(fine.Succeeded());
  EXPECT_FALSE(fine.cancelled);
}

TEST(Process, CleanEnvironmentAndLookPath) {
  setenv("PGPASSWORD", "pw", 1);
  auto env = CleanEnvironment();
  unsetenv("PGPASSWORD");
  for (const auto& e : env) EXPECT_NE(e.rfind("PGPASSWORD=", 0), 0u);
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok()) << sh.error().text();
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(LookPath("./x").value(), "./x");
}

}  // namespace
}  // namespace corvaneld::base
