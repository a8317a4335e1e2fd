/*
 * Checks two start-up helpers against the real environment and file system: how the default socket
 * path is chosen, and which socket directories are accepted. Each scope in the path test overrides
 * both variables anew. The directory test builds one temporary tree and reuses it, so its later
 * cases depend on directories made earlier.
 */
#include "daemon.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.h"

namespace corvaneld::daemon {
namespace {

using corvaneld::testing::TempDir;

using EnvOverride = corvaneld::testing::ScopedEnv;

TEST(Daemon, DefaultSocketPathFollowsRuntimeThenTemporaryDirectory) {
  {
    EnvOverride a("XDG_RUNTIME_DIR", "/run/user/7/");
    EnvOverride b("TMPDIR", "/var/tmp");
    EXPECT_EQ(defaultSocketPath(), "/run/user/7/corvanel/daemon-zelo.sock");
  }
  {
    EnvOverride a("XDG_RUNTIME_DIR", "");
    // An empty XDG_RUNTIME_DIR counts as unset, and the doubled slash and trailing dot are cleaned
    // out of the result.
    EnvOverride b("TMPDIR", "/var//tmp/.");
    EXPECT_EQ(defaultSocketPath(), "/var/tmp/corvanel/daemon-zelo.sock");
  }
  {
    EnvOverride a("XDG_RUNTIME_DIR", std::nullopt);
    EnvOverride b("TMPDIR", "");
    EXPECT_EQ(defaultSocketPath(), "/tmp/corvanel/daemon-zelo.sock");
  }
}

TEST(Daemon, SocketDirectoryIsCreatedPrivateAndCheckedWhenItExists) {
  TempDir dir;
  std::string fresh = dir.Join("a/b/corvanel");
  ASSERT_TRUE(ensureSocketDirectory(fresh).ok());
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing directory keeps its mode as long as nobody else can write to it.
  std::string kept = dir.Join("kept");
  ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so chmod sets the exact bits.
  ASSERT_EQ(chmod(kept.c_str(), 0755), 0);
  EXPECT_TRUE(ensureSocketDirectory(kept).ok());
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string open_dir = dir.Join("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  EXPECT_FALSE(ensureSocketDirectory(open_dir).ok());
  ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
  EXPECT_TRUE(ensureSocketDirectory(open_dir).ok());

  std::string link = dir.Join("link");
  // The target has just passed the check, so this refusal comes from the link itself.
  ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ensureSocketDirectory(link).ok());
}

}  // namespace
}  // namespace corvaneld::daemon
