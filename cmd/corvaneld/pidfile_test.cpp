/*
 * Exercises the pidfile from path to removal, using real files in temporary directories. Whether a
 * recorded process is alive, and under what name, is faked through ProbeOverride in the overwrite
 * table, so no second daemon has to run; the last test probes real process ids instead.
 * Throughout, 4242 stands for the daemon's own id and 77 for another process.
 */
#include "pidfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing.h"

namespace corvaneld::daemon {
namespace {

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// Replaces the process probe for one test.
class ProbeOverride {
 public:
  // The old probe is saved before the global is replaced, and the destructor puts it back even
  // when an ASSERT leaves the test early. Overrides must therefore end in reverse order of
  // creation, as nested scopes do.
  explicit ProbeOverride(std::function<ProcessInfo(int64_t)> probe) : saved_(inspectPid) {
    inspectPid = std::move(probe);
  }
  ~ProbeOverride() { inspectPid = saved_; }

 private:
  std::function<ProcessInfo(int64_t)> saved_;
};

TEST(Pidfile, PathSitsBesideTheSocket) {
  EXPECT_EQ(daemonPidfilePath("/tmp/corvanel/daemon-zelo.sock"), "/tmp/corvanel/corvaneld.pid");
  // A socket path without a directory gives a bare file name, not one starting with "./".
  EXPECT_EQ(daemonPidfilePath("d.sock"), "corvaneld.pid");
}

TEST(Pidfile, WritesOwnIdWithMode600AndNoTemporaryLeft) {
  TempDir dir;
  std::string path = dir.Join("corvaneld.pid");
  // A temporary file left by an interrupted start must neither block the write nor survive it.
  WriteTestFile(path + ".tmp", "stale");
  ASSERT_TRUE(writeDaemonPidfile(path, 4242).ok());
  EXPECT_EQ(ReadTestFile(path), "4242\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::Exists(path + ".tmp"));
}

TEST(Pidfile, ExistingFileIsOverwrittenUnlessItNamesALiveDaemon) {
  struct Case {
    std::string content;
    ProcessInfo probe;
    bool refused;
  };
  // Refusal needs three things at once: a foreign id, a live process and a corvaneld name. Each
  // accepted row lacks one of them; the last has a live corvaneld but names the caller itself.
  const Case cases[] = {
      {"77\n", {false, ""}, false},                  // exited
      {"77", {true, "bash"}, false},                 // someone else
      {"  77 \n\n", {true, "corvaneld"}, true},      // blanks around the number
      {"77", {true, "/usr/bin/corvaneld-zelo"}, true},
      {"77", {true, "corvaneld.test"}, true},
      {"77", {true, "corvanelds"}, false},
      {"4242\n", {true, "corvaneld"}, false},        // our own id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " " + c.probe.name);
    TempDir dir;
    std::string path = dir.Join("corvaneld.pid");
    WriteTestFile(path, c.content);
    // The lambda ignores the id and answers from the row, so the id parsed from the file is
    // checked through the error text below.
    ProbeOverride probe([&](int64_t) { return c.probe; });
    Status st = writeDaemonPidfile(path, 4242);
    if (c.refused) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(),
                "daemon pidfile " + path + " already points to live corvaneld pid 77");
      // A refused start leaves the other daemon's file byte for byte as it was, blanks included.
      EXPECT_EQ(ReadTestFile(path), c.content);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(ReadTestFile(path), "4242\n");
    }
  }
}

TEST(Pidfile, UnreadableOrUnparsableFileRefusesTheStart) {
  TempDir dir;
  std::string path = dir.Join("corvaneld.pid");
  // An empty file counts as malformed, not as missing, so it refuses the start too.
  for (const char* content : {"", "abc\n", "12x"}) {
    WriteTestFile(path, content);
    Status st = writeDaemonPidfile(path, 4242);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text().rfind("parse daemon pidfile \"" + path + "\": ", 0), 0u)
        << st.error().text();
  }
  std::string as_dir = dir.Join("dir.pid");
  // A directory at the path exists but cannot be read as a file. Unlike a file without read
  // permission, this also fails when the test runs as root.
  ASSERT_EQ(mkdir(as_dir.c_str(), 0700), 0);
  EXPECT_FALSE(writeDaemonPidfile(as_dir, 4242).ok());
}

TEST(Pidfile, RemovedAtShutdownOnlyWhileItNamesThisProcess) {
  struct Case {
    const char* content;  // nullptr: no file
    bool removed;
    bool fails;
  };
  // Failure and removal are checked separately: the junk row reports an error and keeps the file,
  // while a foreign id keeps it without an error.
  const Case cases[] = {
      {"4242\n", true, false},  // ours
      {"77\n", false, false},   // a daemon started after us replaced it
      {"junk", false, true},    // not ours to judge, and not removed
      {nullptr, false, false},  // gone already
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Join("corvaneld.pid");
    if (c.content != nullptr) WriteTestFile(path, c.content);
    Status st = removeDaemonPidfile(path, 4242);
    EXPECT_EQ(!st.ok(), c.fails) << (c.content ? c.content : "<none>");
    EXPECT_EQ(base::Exists(path), c.content != nullptr && !c.removed)
        << (c.content ? c.content : "<none>");
  }
}

TEST(Pidfile, ProbesRealProcesses) {
  ProcessInfo self = inspectOSPid(getpid());
  EXPECT_TRUE(self.alive);
  EXPECT_FALSE(self.name.empty());
  EXPECT_FALSE(inspectOSPid(0).alive);
  EXPECT_FALSE(inspectOSPid(-5).alive);
  // This id fits in 32 bits, so it passes the range check and reaches kill, but it lies above the
  // highest process id Linux allows, 4194304.
  EXPECT_FALSE(inspectOSPid(99999999).alive);
  EXPECT_FALSE(isCorvaneldProcess(""));
  EXPECT_TRUE(isCorvaneldProcess(" corvaneld \n"));
}

}  // namespace
}  // namespace corvaneld::daemon
