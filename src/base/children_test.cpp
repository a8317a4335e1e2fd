#include "base/children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/probes.h"
#include "base/process.h"
#include "testing.h"

namespace corvaneld::base {
namespace {

using corvaneld::testing::Eventually;
using corvaneld::testing::kPatience;
using corvaneld::testing::ReadTestFile;
using corvaneld::testing::ScopedEnv;
using corvaneld::testing::TempDir;

// A short grace keeps the tests that reach SIGKILL quick; nothing is asserted about time.
constexpr TerminateTiming kShort{std::chrono::milliseconds(300), std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(20)};
// For children that end on SIGTERM: a loaded machine may take its time to run the dying child,
// and SIGKILL must not come first. The whole grace is only waited out when the test fails.
constexpr TerminateTiming kPatient{std::chrono::milliseconds(kPatience),
                                   std::chrono::milliseconds(20), std::chrono::milliseconds(5000),
                                   std::chrono::milliseconds(20)};

int64_t MustSpawn(DetachedSpec spec) {
  auto pid = SpawnDetached(spec);
  EXPECT_TRUE(pid.ok()) << pid.error().text();
  return pid.ok() ? *pid : -1;
}

int64_t Sh(const std::string& script, int stdout_fd = -1) {
  DetachedSpec spec;
  spec.argv = {"sh", "-c", script};
  spec.stdout_fd = stdout_fd;
  return MustSpawn(spec);
}

// A child that ignores SIGTERM, started and past its trap.
int64_t Stubborn(const TempDir& dir) {
  const std::string ready = dir.Join("ready");
  const int64_t pid = Sh("trap '' TERM; : > " + ready + "; while :; do sleep 1; done");
  EXPECT_TRUE(Eventually([&] { return Exists(ready); }));
  EXPECT_TRUE(RemoveFile(ready).ok());
  return pid;
}

// True when /proc shows `pid` as a zombie whose parent is this process.
bool IsOurZombie(int64_t pid) {
  std::string stat = ReadTestFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  std::string rest = stat.substr(stat.rfind(')') + 2);
  char state = rest[0];
  long ppid = std::stol(rest.substr(2));
  return state == 'Z' && ppid == getpid();
}

// Waits (boundedly) until the child is reaped and checks it left nothing behind.
void ExpectReaped(int64_t pid) {
  EXPECT_TRUE(Eventually([&] { return !IsRegisteredChild(pid); })) << pid;
  EXPECT_FALSE(IsOurZombie(pid));
  EXPECT_FALSE(pidAlive(pid));
}

TEST(Children, ExitedChildIsReapedAndLeavesNoZombie) {
  const int64_t pid = Sh("exit 3");
  ASSERT_GT(pid, 0);
  ExpectReaped(pid);
}

TEST(Children, ChildLeadsANewSessionWithItsDescriptorsAndEnvironment) {
  TempDir dir;
  ScopedEnv env{{"CORVANEL_RUN_ID", "inherited"}, {"PGPASSWORD", "secret"}};
  auto out = CreateExclusive(dir.Join("out"), 0600);
  ASSERT_TRUE(out.ok());
  DetachedSpec spec;
  spec.argv = {"sh", "-c",
               "echo run=$CORVANEL_RUN_ID pg=${PGPASSWORD-unset}; "
               "ls /proc/self/fd | wc -l; exec sleep 60"};
  spec.env = ChildEnvironment({"CORVANEL_RUN_ID=run_1"});
  spec.stdout_fd = out->get();
  const int64_t pid = MustSpawn(spec);
  out->reset();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getsid(static_cast<pid_t>(pid)), pid);
  EXPECT_EQ(getpgid(static_cast<pid_t>(pid)), pid);
  // Both lines, judged on one reading of the file: the child may add the second between two.
  std::string written;
  ASSERT_TRUE(Eventually([&] {
    written = ReadTestFile(dir.Join("out"));
    return std::count(written.begin(), written.end(), '\n') >= 2;
  }));
  // The added variable replaces the inherited one, the secret is gone, and only the three
  // standard descriptors (plus the one ls opens to list them) are open.
  EXPECT_EQ(written, "run=run_1 pg=unset\n4\n");
  Context ctx;
  EXPECT_EQ(terminateProcess(ctx, pid, kPatient), Termination::kSigterm);
  ExpectReaped(pid);
}

TEST(Children, ChildEnvironmentAddsLastAndDropsSecrets) {
  ScopedEnv env{{"CORVANEL_SESSION_ID", "old"},
                {"CORVANEL_DAEMON_DB_URL", "postgres://u:p@h/d"},
                {"CORVANEL_BLOB_SECRET_KEY", "k"}};
  std::vector<std::string> got = ChildEnvironment({"CORVANEL_SESSION_ID=new", "A_B=1"});
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "CORVANEL_SESSION_ID=new");
  EXPECT_EQ(got.back(), "A_B=1");
  for (size_t i = 0; i + 2 < got.size(); i++) {
    const std::string name = got[i].substr(0, got[i].find('='));
    EXPECT_NE(name, "CORVANEL_SESSION_ID");
    EXPECT_FALSE(IsSecretVariable(name)) << got[i];
  }
}

TEST(Children, MissingProgramStartsNothing) {
  DetachedSpec spec;
  spec.argv = {"corvaneld-no-such-program-anywhere"};
  const size_t before = RegisteredChildCount();
  auto pid = SpawnDetached(spec);
  ASSERT_FALSE(pid.ok());
  EXPECT_TRUE(pid.error().IsNotExist()) << pid.error().text();
  EXPECT_EQ(RegisteredChildCount(), before);
}

TEST(Children, TerminateProcess) {
  Context ctx;
  // Nothing to signal.
  EXPECT_EQ(terminateProcess(ctx, 0), Termination::kNone);
  EXPECT_EQ(terminateProcess(ctx, -1), Termination::kNone);
  const int64_t exited = Sh("exit 0");
  ExpectReaped(exited);
  EXPECT_EQ(terminateProcess(ctx, exited), Termination::kNone);

  // Ends on SIGTERM.
  const int64_t polite = Sh("exec sleep 60");
  EXPECT_EQ(terminateProcess(ctx, polite, kPatient), Termination::kSigterm);
  ExpectReaped(polite);

  // Ignores SIGTERM: SIGKILL after the grace.
  TempDir dir;
  const int64_t stubborn = Stubborn(dir);
  EXPECT_EQ(terminateProcess(ctx, stubborn, kShort), Termination::kSigkill);
  ExpectReaped(stubborn);
}

TEST(Children, TerminateReachesTheWholeProcessGroup) {
  TempDir dir;
  Context ctx;
  // The leader dies on SIGTERM; the helper it started ignores it and would be orphaned.
  const int64_t leader = Sh("(trap '' TERM; echo $(exec sh -c 'echo $PPID') > " +
                            dir.Join("helper") + "; while :; do sleep 1; done) & wait");
  ASSERT_TRUE(Eventually([&] { return !ReadTestFile(dir.Join("helper")).empty(); }));
  const int64_t helper = std::stoll(ReadTestFile(dir.Join("helper")));
  ASSERT_TRUE(pidAlive(helper));
  EXPECT_EQ(terminateProcess(ctx, leader, kShort), Termination::kSigkill);
  EXPECT_TRUE(Eventually([&] { return !pidAlive(helper); }));
  EXPECT_FALSE(processGroupAlive(leader));
  ExpectReaped(leader);
}

// A leader that exits at once, leaving a member of its group behind that ignores SIGTERM when
// `stubborn`; the member's pid.
int64_t LeaderLeavingAMember(const TempDir& dir, int64_t* leader, bool stubborn) {
  const std::string file = dir.Join(stubborn ? "member-stubborn" : "member");
  *leader = Sh(std::string("(") + (stubborn ? "trap '' TERM; " : "") +
               "echo $(exec sh -c 'echo $PPID') > " + file + "; while :; do sleep 1; done) &");
  EXPECT_TRUE(Eventually([&] { return !ReadTestFile(file).empty(); }));
  ExpectReaped(*leader);
  const std::string text = ReadTestFile(file);
  return text.empty() ? -1 : std::stoll(text);
}

TEST(Children, AReapedLeadersGroupStaysKnownUntilItIsEnded) {
  TempDir dir;
  Context ctx;
  int64_t polite_leader = 0, stubborn_leader = 0;
  const int64_t polite = LeaderLeavingAMember(dir, &polite_leader, false);
  const int64_t stubborn = LeaderLeavingAMember(dir, &stubborn_leader, true);
  for (int64_t member : {polite, stubborn}) ASSERT_TRUE(pidAlive(member));
  // The leaders are gone; their members are not, and the groups are still ours.
  EXPECT_EQ(terminateProcess(ctx, polite_leader), Termination::kNone);
  EXPECT_TRUE(IsOwnProcessGroup(polite_leader));
  EXPECT_TRUE(IsOwnProcessGroup(stubborn_leader));

  EXPECT_EQ(terminateProcessGroup(ctx, polite_leader, kPatient), Termination::kSigterm);
  EXPECT_EQ(terminateProcessGroup(ctx, stubborn_leader, kShort), Termination::kSigkill);
  for (int64_t member : {polite, stubborn})
    EXPECT_TRUE(Eventually([&] { return !pidAlive(member); }));
  // Empty groups are no one's; ending them again sends nothing.
  EXPECT_FALSE(IsOwnProcessGroup(polite_leader));
  EXPECT_EQ(terminateProcessGroup(ctx, polite_leader), Termination::kNone);
  // Neither a group the daemon never knew nor its own are taken for known ones.
  EXPECT_FALSE(IsOwnProcessGroup(::getpgrp()));
  EXPECT_FALSE(IsOwnProcessGroup(1));
}

TEST(Children, AWatchedGroupIsOursOnlyWhileItsLeaderIsTheOneRecorded) {
  // A group the registry did not start (as a supervisor program's agent is): a process that
  // leads its own group, started by a shell that exits.
  TempDir dir;
  const std::string file = dir.Join("leader");
  const int64_t shell = Sh("setsid sh -c 'echo $$ > " + file + "; exec sleep 60' &");
  ASSERT_TRUE(Eventually([&] { return !ReadTestFile(file).empty(); }));
  ExpectReaped(shell);
  const int64_t leader = std::stoll(ReadTestFile(file));
  ASSERT_TRUE(Eventually([&] { return processStartToken(leader).has_value(); }));
  const std::string token = *processStartToken(leader);
  EXPECT_FALSE(IsOwnProcessGroup(leader));
  WatchProcessGroup(leader, "1");  // another process's token: not ours
  EXPECT_FALSE(IsOwnProcessGroup(leader));
  WatchProcessGroup(leader, token);
  EXPECT_TRUE(IsOwnProcessGroup(leader));
  Context ctx;
  EXPECT_EQ(terminateProcess(ctx, leader, kPatient), Termination::kSigterm);
  EXPECT_TRUE(Eventually([&] { return !IsOwnProcessGroup(leader); }));
}

TEST(Children, EndedContextCutsTheGraceShort) {
  TempDir dir;
  Context ctx;
  ctx.Cancel();
  const int64_t stubborn = Stubborn(dir);
  TerminateTiming long_grace;
  long_grace.grace = std::chrono::hours(1);
  EXPECT_EQ(terminateProcess(ctx, stubborn, long_grace), Termination::kSigkill);
  ExpectReaped(stubborn);
}

// Closes the registry and opens it again for the tests after it.
TEST(Children, ShutdownKillsEveryChildAndRefusesNewOnes) {
  const int64_t a = Sh("trap '' TERM; exec sleep 60");
  const int64_t b = Sh("sleep 60 & wait");
  // A member left behind by a leader that has exited, and a watched group the registry did not
  // start; both ignore SIGTERM and SIGHUP.
  TempDir dir;
  int64_t leader = 0;
  const int64_t member = LeaderLeavingAMember(dir, &leader, true);
  const std::string file = dir.Join("watched");
  const int64_t shell =
      Sh("setsid sh -c 'trap \"\" TERM HUP; echo $$ > " + file + "; while :; do sleep 1; done' &");
  ASSERT_TRUE(Eventually([&] { return !ReadTestFile(file).empty(); }));
  ExpectReaped(shell);
  const int64_t watched = std::stoll(ReadTestFile(file));
  ASSERT_TRUE(Eventually([&] { return processStartToken(watched).has_value(); }));
  WatchProcessGroup(watched, *processStartToken(watched));
  KillRegisteredChildren();
  EXPECT_TRUE(WaitRegisteredChildren(std::chrono::milliseconds(kPatience)));
  EXPECT_FALSE(pidAlive(a));
  EXPECT_FALSE(pidAlive(b));
  EXPECT_FALSE(processGroupAlive(b));
  EXPECT_FALSE(pidAlive(member));
  EXPECT_FALSE(pidAlive(watched));
  DetachedSpec spec;
  spec.argv = {"true"};
  EXPECT_FALSE(SpawnDetached(spec).ok());
  ReopenRegistryForTesting();
  ExpectReaped(MustSpawn(spec));
}

class FifoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }
  TempDir dir_;
  std::string path_ = dir_.Join("stdin.pipe");
  Context ctx_;
};

TEST_F(FifoTest, WritesEverythingToAReader) {
  int rd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  // Until the write is done a second writer holds the pipe, so the reader sees no early end.
  int keeper = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  ASSERT_EQ(fcntl(rd, F_SETFL, 0), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(rd, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  const std::string data(200000, 'x');
  FifoWrite w = WriteFifoBounded(ctx_, path_, data, std::chrono::milliseconds(kPatience));
  EXPECT_EQ(w.fault, FifoFault::kNone) << w.error.text();
  EXPECT_EQ(w.written, data.size());
  close(keeper);
  reader.join();
  close(rd);
  EXPECT_TRUE(got == data) << got.size();
}

TEST_F(FifoTest, RefusesWhatIsNotANamedPipe) {
  corvaneld::testing::WriteTestFile(dir_.Join("plain"), "");
  EXPECT_EQ(WriteFifoBounded(ctx_, dir_.Join("plain"), "x\n", std::chrono::seconds(1)).fault,
            FifoFault::kNotFifo);
  ASSERT_EQ(symlink(path_.c_str(), dir_.Join("link").c_str()), 0);
  EXPECT_EQ(WriteFifoBounded(ctx_, dir_.Join("link"), "x\n", std::chrono::seconds(1)).fault,
            FifoFault::kNotFifo);
  EXPECT_EQ(WriteFifoBounded(ctx_, dir_.Join("missing"), "x\n", std::chrono::seconds(1)).fault,
            FifoFault::kOther);
}

TEST_F(FifoTest, NoReaderEndsWithinTheBound) {
  FifoWrite w = WriteFifoBounded(ctx_, path_, "x\n", std::chrono::milliseconds(100));
  EXPECT_EQ(w.fault, FifoFault::kNoReader);
  EXPECT_EQ(w.written, 0u);
}

TEST_F(FifoTest, FullPipeTimesOutWithWhatWasWritten) {
  int rd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const std::string data(1 << 20, 'y');
  FifoWrite w = WriteFifoBounded(ctx_, path_, data, std::chrono::milliseconds(200));
  EXPECT_EQ(w.fault, FifoFault::kTimedOut);
  EXPECT_GT(w.written, 0u);
  EXPECT_LT(w.written, data.size());
  close(rd);
}

TEST_F(FifoTest, ReaderGoingAwayIsABrokenPipeNotASignal) {
  int rd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  FifoWrite w;
  std::thread writer([&] {
    w = WriteFifoBounded(ctx_, path_, std::string(1 << 20, 'z'),
                         std::chrono::milliseconds(kPatience));
  });
  // Once the pipe is full the writer waits for room; then the reader goes away.
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    return ioctl(rd, FIONREAD, &n) == 0 && n >= 4096;
  }));
  close(rd);
  writer.join();
  EXPECT_EQ(w.fault, FifoFault::kBroken);
}

}  // namespace
}  // namespace corvaneld::base
