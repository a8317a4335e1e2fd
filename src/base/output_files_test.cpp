/*
 * Checks the output path walk against a real temporary tree, and the directory lock with competing
 * threads. The walk's answers are folded into short texts so that one table covers found, missing,
 * link and non-directory cases. The lock test measures how many writers were ever inside at once,
 * which must be one.
 */
#include "base/output_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing.h"

namespace corvaneld::base {
namespace {

using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

TEST(OutputPathTest, WalksWithoutFollowingLinks) {
  TempDir root;
  TempDir outside;
  ASSERT_EQ(mkdir(root.Join("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.Join("d/e").c_str(), 0755), 0);
  WriteTestFile(root.Join("d/f.txt"), "x");
  ASSERT_EQ(symlink(outside.path().c_str(), root.Join("d/link").c_str()), 0);
  // One link leads out of the root and this one to a plain file beside it; both must be reported,
  // since the walk refuses links wherever they point.
  ASSERT_EQ(symlink("f.txt", root.Join("d/flink").c_str()), 0);
  auto fd = OpenRoot(root.path());
  ASSERT_TRUE(fd.ok());

  struct Case {
    std::string rel;
    std::string want;  // problem@where, then the target's kind or "none"
  };
  const std::vector<Case> cases = {
      {".", "ok dir"},
      {"d", "ok dir"},
      {"d/e", "ok dir"},
      {"d/f.txt", "ok file"},
      {"d/new/deeper", "ok none"},
      {"new", "ok none"},
      {"d/link", "link@d/link"},
      {"d/link/x", "link@d/link"},
      {"d/flink", "link@d/flink"},
      {"d/f.txt/x", "notdir@d/f.txt"},
  };
  for (const Case& c : cases) {
    auto got = InspectOutputPathBeneath(fd->get(), c.rel);
    ASSERT_TRUE(got.ok()) << c.rel << ": " << got.error().text();
    std::string text;
    switch (got->problem) {
      case OutputPathState::Problem::kLink:
        text = "link@" + got->where;
        break;
      case OutputPathState::Problem::kNotADirectory:
        text = "notdir@" + got->where;
        break;
      case OutputPathState::Problem::kNone:
        // An empty target without a problem means that the path, or a directory on the way to it,
        // does not exist yet.
        text = !got->target                                ? "ok none"
               : got->target->kind == FileKind::kDirectory ? "ok dir"
               : got->target->kind == FileKind::kRegular   ? "ok file"
                                                           : "ok other";
        break;
    }
    EXPECT_EQ(text, c.want) << c.rel;
  }
  for (const char* bad : {"/etc", "../x", "d/../../x"}) {
    EXPECT_FALSE(InspectOutputPathBeneath(fd->get(), bad).ok()) << bad;
  }
  // The explicit length keeps the NUL and the x in the string; built from the literal alone it
  // would be just "d", which is accepted.
  EXPECT_FALSE(InspectOutputPathBeneath(fd->get(), std::string("d\0x", 3)).ok());
}

TEST(DirectoryWriteLockTest, WritersOfOneDirectoryTakeTurns) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        DirectoryWriteLock turn("/repo/archives");
        const int now = ++inside;
        int seen = most.load();
        // Raises the maximum without losing another thread's update: a failed exchange reloads
        // seen, and the loop ends once seen is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Gives the other threads a chance to run while this one holds the turn, so a lock that
        // let two in would show up as 2.
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(most.load(), 1);

  // Another directory does not wait for the first one's writer.
  DirectoryWriteLock first("/repo/a");
  // The first lock is still held here, so if the two names shared a turn the join would never
  // return.
  std::thread other([] { DirectoryWriteLock second("/repo/b"); });
  other.join();
}

}  // namespace
}  // namespace corvaneld::base
