// The pure rules of per-job worktrees: git's message in a refusal, the lexical containment test,
// the worktree id form, and the path guard against real directories with planted symbolic links.
#include "work/worktrees.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/files.h"
#include "rpc/codes.h"
#include "testing.h"

namespace corvaneld::work {
namespace {

// The message is built from the trimmed second output, then from the trimmed first output if the
// second is blank, and is the bare prefix when both are blank. The detail is cut at 200 bytes, not
// characters: 300 bytes become 200 plus "...", while exactly 200 stay whole with no dots.
TEST(GitWorktreeErrorMessage, TrimsCutsAndFallsBack) {
  const std::string a300(300, 'a');
  // A three-byte character straddling the 200-byte cut is cut through.
  const std::string straddle = std::string(199, 'b') + "\xE2\x82\xAC" + "tail";
  struct Case {
    std::string out, err, want;
  } cases[] = {
      {"", "", "git worktree add failed"},
      {" \n", "\t\n", "git worktree add failed"},
      {"", "  fatal: invalid reference: main\n",
       "git worktree add failed: fatal: invalid reference: main"},
      {"from stdout\n", "", "git worktree add failed: from stdout"},
      {"ignored", "from stderr", "git worktree add failed: from stderr"},
      {"", a300, "git worktree add failed: " + std::string(200, 'a') + "..."},
      {"", std::string(200, 'c'), "git worktree add failed: " + std::string(200, 'c')},
      {"", straddle, "git worktree add failed: " + std::string(199, 'b') + "\xE2..."},
  };
  for (const Case& c : cases) {
    // The last value stays 128 in every row, so only the two outputs vary.
    EXPECT_EQ(gitWorktreeErrorMessage("git worktree add failed", {c.out, c.err, 128}), c.want)
        << c.err;
  }
}

// Containment goes by whole path components after ".." is resolved: "/r/../r/a" becomes "/r/a" and
// is inside, while "/rx" merely shares leading characters with "/r". The name "..b" is an ordinary
// one, not a step up, and a relative target is never within an absolute root.
TEST(PathWithin, LexicalContainment) {
  struct Case {
    const char* root;
    const char* target;
    bool want;
  } cases[] = {
      {"/r", "/r", true},        {"/r", "/r/a/b", true}, {"/r", "/r/../r/a", true},
      {"/r", "/rx", false},      {"/r", "/", false},     {"/r", "/r/..", false},
      {"/r", "/other/r", false}, {"/r", "r/a", false},   {"/r/a", "/r/a/..b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathWithin(c.root, c.target), c.want) << c.root << " " << c.target;
  }
}

// The form is "wt_" and exactly 32 lowercase hex digits, so 31 and 33 both fail. The last bad
// value has the right length, 16 digits, a slash and 15 digits, so only the check of each
// character keeps a path separator out of an id.
TEST(IsWorktreeID, OnlyTheDaemonsForm) {
  EXPECT_TRUE(isWorktreeID("wt_0123456789abcdef0123456789abcdef"));
  for (const char* bad :
       {"", "wt_", "wt_0123456789abcdef0123456789abcde", "wt_0123456789abcdef0123456789abcdef0",
        "wt_0123456789ABCDEF0123456789abcdef", "xx_0123456789abcdef0123456789abcdef",
        "wt_0123456789abcdef0123456789abcdeg", "..", "wt_0123456789abcdef/123456789abcdef"}) {
    EXPECT_FALSE(isWorktreeID(bad)) << bad;
  }
}

// Each test gets its own pair of directories: dir_ plays the repository root and elsewhere_ is the
// place outside it that planted links lead to.
class WorktreeTargetTest : public ::testing::Test {
 protected:
  // Flattens success and refusal into one string, so a table row can pin the resolved path or the
  // exact code and text.
  std::string Refusal(std::string_view path) {
    auto got = worktreeTarget(dir_.path(), path);
    if (got.ok()) return "ok " + got.value();
    return got.error().code() + ": " + got.error().text();
  }
  // A failed assertion here leaves only the helper; the calling test runs on.
  void Symlink(const std::string& to, const std::string& rel) {
    ASSERT_EQ(symlink(to.c_str(), dir_.Join(rel).c_str()), 0) << rel;
  }
  void Mkdir(const std::string& rel) { ASSERT_EQ(mkdir(dir_.Join(rel).c_str(), 0755), 0) << rel; }

  corvaneld::testing::TempDir dir_;
  corvaneld::testing::TempDir elsewhere_;
};

// Leaving the root gives the "inside" refusal; staying in it but outside the worktrees directory
// gives "under". In ".corvanel/worktrees/../../../x" two steps up reach the root and the third
// leaves it. Accepted paths come back absolute and normalised, without a trailing slash, and need
// not exist or have the full id form.
TEST_F(WorktreeTargetTest, ContainmentRules) {
  const std::string root = dir_.path();
  const std::string under = "invalid_transition: worktree path must stay under .corvanel/worktrees";
  const std::string inside = "invalid_transition: worktree path must stay inside the repository";
  struct Case {
    std::string path, want;
  } cases[] = {
      {".corvanel/worktrees/wt_1", "ok " + root + "/.corvanel/worktrees/wt_1"},
      {root + "/.corvanel/worktrees/wt_1", "ok " + root + "/.corvanel/worktrees/wt_1"},
      {".corvanel/worktrees/x/../wt_2/", "ok " + root + "/.corvanel/worktrees/wt_2"},
      {"", under},
      {"  \t", under},
      {".corvanel", under},
      {"src/a", under},
      {".corvanel/worktrees-x", under},
      {"../elsewhere", inside},
      {".corvanel/worktrees/../../../x", inside},
      {"/etc/passwd", inside},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.path), c.want) << c.path;
  // The worktrees directory itself is under it.
  EXPECT_EQ(Refusal(".corvanel/worktrees"), "ok " + root + "/.corvanel/worktrees");
}

// The link is planted one component deeper each time, ending at the target itself, with real
// directories above it.
TEST_F(WorktreeTargetTest, SymbolicLinksOnTheWayAreRefused) {
  const std::string refused = "invalid_transition: worktree path must not traverse symlinks";
  const std::string target = ".corvanel/worktrees/wt_0123456789abcdef0123456789abcdef";
  // Nothing exists yet: fine.
  EXPECT_EQ(Refusal(target), "ok " + dir_.Join(target));

  Symlink(elsewhere_.path(), ".corvanel");
  EXPECT_EQ(Refusal(target), refused);
  // This removes the link, not the directory it points to, and frees the name for the real
  // directory made next.
  ASSERT_EQ(unlink(dir_.Join(".corvanel").c_str()), 0);

  Mkdir(".corvanel");
  Symlink(elsewhere_.path(), ".corvanel/worktrees");
  EXPECT_EQ(Refusal(target), refused);
  ASSERT_EQ(unlink(dir_.Join(".corvanel/worktrees").c_str()), 0);

  Mkdir(".corvanel/worktrees");
  Symlink(elsewhere_.path(), target);
  EXPECT_EQ(Refusal(target), refused);
  // A dangling link is a link too.
  ASSERT_EQ(unlink(dir_.Join(target).c_str()), 0);
  // A check that followed links would see this path as missing and let it through.
  Symlink("/nonexistent/place", target);
  EXPECT_EQ(Refusal(target), refused);
  ASSERT_EQ(unlink(dir_.Join(target).c_str()), 0);
  EXPECT_EQ(Refusal(target), "ok " + dir_.Join(target));

  // A link in the root's own path is the root's business, not the guard's.
  const std::string linked_root = elsewhere_.Join("root-link");
  // The link sits in elsewhere_, and the result keeps the root as the caller spelled it, not
  // resolved to dir_.
  ASSERT_EQ(symlink(dir_.path().c_str(), linked_root.c_str()), 0);
  auto via_link = worktreeTarget(linked_root, target);
  ASSERT_TRUE(via_link.ok()) << via_link.error().text();
  EXPECT_EQ(via_link.value(), linked_root + "/" + target);
}

// A dangling link counts as existing, since the name is taken even though its target is missing.
TEST_F(WorktreeTargetTest, PathExistsOnlyFalseWhenMissing) {
  EXPECT_TRUE(pathExists(dir_.path()));
  EXPECT_FALSE(pathExists(dir_.Join("missing")));
  Symlink("/nonexistent/place", "dangling");
  EXPECT_TRUE(pathExists(dir_.Join("dangling")));
}

// Runs the real git, so one must be installed. A nonzero exit is still an ok result carrying
// status and output; an error means the call itself did not run.
TEST(DefaultRunGitWorktreeCommand, GivesGitsOutputAndStatus) {
  corvaneld::testing::TempDir dir;
  Context ctx;
  auto version = defaultRunGitWorktreeCommand(ctx, dir.path(), {"--version"});
  ASSERT_TRUE(version.ok()) << version.error().text();
  EXPECT_EQ(version->ExitCode, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(version->Stdout.rfind("git version ", 0), 0u) << version->Stdout;
  // Not a repository: git's own status and words, no error of the call.
  auto failed = defaultRunGitWorktreeCommand(ctx, dir.path(), {"worktree", "list"});
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_NE(failed->ExitCode, 0);
  // Differing from the bare prefix proves that git's own words were captured.
  EXPECT_NE(gitWorktreeErrorMessage("git worktree add failed", *failed), "git worktree add failed");
  // A request that has ended runs nothing.
  ctx.Cancel();
  // Cancelling comes last because the earlier calls share this context.
  EXPECT_FALSE(defaultRunGitWorktreeCommand(ctx, dir.path(), {"--version"}).ok());
}

}  // namespace
}  // namespace corvaneld::work
