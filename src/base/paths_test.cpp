/*
 * Checks the path helpers with tables of inputs and expected texts, then checks Abs and HomeDir
 * against a working directory and environment variables that the tests change. Those later tests
 * go through a fixture, which saves the old values and puts them back in TearDown. Working
 * directory and environment belong to the whole process, so these tests cannot share it with
 * threads that read or change either.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testing.h"

namespace corvaneld::base {
namespace {

struct Case {
  std::string in, want;
};

TEST(PathsTest, Clean) {
  // In the longest row, abc/def/../../../ghi/jkl/../../../mno, the first two ".." remove def and
  // abc, and the third has nothing left to remove and stays. The second group removes jkl and ghi,
  // and its third stays too, because a kept ".." is not an element another can remove.
  const std::vector<Case> cases = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current directory.
      {"", "."},
      // Trailing separators.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      // Doubled separators.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      {"a/../b:/../../c", "../c"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that only look like dots.
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".a/..b/", ".a/..b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.want), c.want) << c.want;  // cleaning is idempotent
  }
}

TEST(PathsTest, Join) {
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/"), "/");
  EXPECT_EQ(Join("a"), "a");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", "a/b"), "/a/b");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("/a", "b"), "/a/b");
  EXPECT_EQ(Join("a", "/b"), "a/b");  // a later absolute element does not restart the path
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  EXPECT_EQ(Join("/", "a", "b"), "/a/b");
  EXPECT_EQ(Join("//", "a"), "/a");
  EXPECT_EQ(Join("/home/a", ".config", "corvanel", "daemon.toml"),
            "/home/a/.config/corvanel/daemon.toml");
  EXPECT_EQ(Join("", ".config", "corvanel", "daemon.toml"), ".config/corvanel/daemon.toml");
  EXPECT_EQ(Join("/repo", "../etc/passwd"), "/etc/passwd");  // lexical: callers check containment
  const std::string s = "x";
  EXPECT_EQ(Join(s, std::string_view("y"), "z"), "x/y/z");
  EXPECT_EQ(JoinList({}), "");
  // Only a and b/ are left after the empty elements are skipped, giving a/b/, and cleaning drops
  // the last separator.
  EXPECT_EQ(JoinList({"", "", "a", "", "b/"}), "a/b");
  EXPECT_EQ(JoinList({"", ""}), "");
}

TEST(PathsTest, BaseDirExtSplit) {
  const std::vector<Case> bases = {
      {"", "."},        {".", "."},       {"/.", "."},        {"/", "/"},
      {"////", "/"},    {"x/", "x"},      {"abc", "abc"},     {"abc/def", "def"},
      {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;

  // A path that ends in a separator has an empty last element here, so x/ gives x and not ".". For
  // a//b/../c/d, what remains without d cleans to a/c.
  const std::vector<Case> dirs = {
      {"", "."},
      {".", "."},
      {"/.", "/"},
      {"/", "/"},
      {"////", "/"},
      {"/foo", "/"},
      {"x/", "x"},
      {"abc", "."},
      {"abc/def", "abc"},
      {"a/b/.x", "a/b"},
      {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"},
      {"a//b/../c/d", "a/c"},
  };
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;

  // Only the last element is searched: a.dir/ ends in an empty one, so the dot in the directory
  // name does not count. In .gitignore the first dot is also the last, so the whole name is the
  // extension.
  const std::vector<Case> exts = {
      {"notes.txt", ".txt"}, {"run.tar.gz", ".gz"},        {"a.dir/b", ""}, {"a.dir/b.md", ".md"},
      {"a.dir/", ""},        {".gitignore", ".gitignore"}, {"", ""},
  };
  for (const auto& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Split("a/b"), P("a/", "b"));
  EXPECT_EQ(Split("a/b/"), P("a/b/", ""));
  EXPECT_EQ(Split("a/"), P("a/", ""));
  EXPECT_EQ(Split("a"), P("", "a"));
  EXPECT_EQ(Split("/"), P("/", ""));
  EXPECT_EQ(Split(""), P("", ""));

  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/../b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("~/a"));
}

struct RelCase {
  std::string base, target, want;  // want "err": refused
};

TEST(PathsTest, Rel) {
  // The answer climbs once for each base element past the shared beginning, then goes down to the
  // target: a/b/c and a/c/d share a, so b and c cost two ".." before c/d. Whole elements are
  // compared, not characters, which is why /repo2/x is not inside /repo. From .. to a is refused
  // because the way down needs the name of the directory that .. left.
  const std::vector<RelCase> cases = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {"/repo", "/repo/.corvanel", ".corvanel"},
      {"/repo", "/repo2/x", "../repo2/x"},
      // Not answerable lexically.
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == "err") {
      ASSERT_FALSE(r.ok()) << c.base << " -> " << c.target;
    } else {
      ASSERT_TRUE(r.ok()) << c.base << " -> " << c.target << ": " << r.error().text();
      EXPECT_EQ(r.value(), c.want) << c.base << " -> " << c.target;
    }
  }
  EXPECT_EQ(Rel("a/./b", "/x/../y").error().text(), "Rel: can't make /x/../y relative to a/./b");
}

// Runs a test in another working directory with $PWD and $HOME under its control; both and the
// directory are put back afterwards.
class PathsEnvTest : public ::testing::Test {
 protected:
  // Saves the directory before buf is used again for realpath. Links in the temporary path have to
  // be resolved because getcwd returns a path without them, and the tests compare what Abs returns
  // with real_ as text.
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_NE(realpath(tmp_.path().c_str(), buf), nullptr);
    real_ = buf;
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time tmp_ goes away.
  void TearDown() override {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    Restore("PWD", old_pwd_);
    Restore("HOME", old_home_);
  }
  // Copies the value, since a later setenv may invalidate what getenv returned. Unset and empty
  // stay distinct, which Restore needs to bring back either state.
  static std::optional<std::string> Get(const char* name) {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  corvaneld::testing::TempDir tmp_;
  std::string real_;  // the temporary directory without symbolic links

 private:
  std::string old_cwd_;
  // These initializers run when the fixture is built, ahead of SetUp and the test body, so they
  // catch the values from before the test changes them.
  std::optional<std::string> old_pwd_ = Get("PWD");
  std::optional<std::string> old_home_ = Get("HOME");
};

TEST_F(PathsEnvTest, AbsJoinsTheWorkingDirectory) {
  ASSERT_EQ(mkdir((real_ + "/d").c_str(), 0700), 0);
  ASSERT_EQ(chdir((real_ + "/d").c_str()), 0);
  // Without PWD the working directory comes from the system, whose answer has no symbolic links
  // and so matches real_.
  unsetenv("PWD");
  EXPECT_EQ(Abs("x/../y//z/").value(), real_ + "/d/y/z");
  EXPECT_EQ(Abs("").value(), real_ + "/d");
  EXPECT_EQ(Abs("..").value(), real_);
  EXPECT_EQ(Abs("/a/./b/../c").value(), "/a/c");

  // $PWD counts only when it is absolute and names this very directory.
  ASSERT_EQ(symlink((real_ + "/d").c_str(), (real_ + "/link").c_str()), 0);
  // The link leads to the current directory, so the answer keeps link in its path; the system's
  // answer would have d there, which tells the two sources apart.
  setenv("PWD", (real_ + "/link").c_str(), 1);
  EXPECT_EQ(Abs("x").value(), real_ + "/link/x");
  setenv("PWD", real_.c_str(), 1);
  EXPECT_EQ(Abs("x").value(), real_ + "/d/x");
  setenv("PWD", "d", 1);
  EXPECT_EQ(Abs("x").value(), real_ + "/d/x");
}

TEST_F(PathsEnvTest, AbsFailsWhenTheWorkingDirectoryIsGone) {
  ASSERT_EQ(mkdir((real_ + "/gone").c_str(), 0700), 0);
  ASSERT_EQ(chdir((real_ + "/gone").c_str()), 0);
  ASSERT_EQ(rmdir((real_ + "/gone").c_str()), 0);
  // Linux lets a process remove the directory it stands in, and getcwd then fails with ENOENT. PWD
  // is unset so that Abs has to ask the system; the absolute path below needs no working directory
  // and still succeeds.
  unsetenv("PWD");
  auto r = Abs("x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsNotExist());
  EXPECT_EQ(Abs("/x").value(), "/x");
}

TEST_F(PathsEnvTest, HomeDir) {
  setenv("HOME", "/home/a", 1);
  EXPECT_EQ(HomeDir().value(), "/home/a");
  setenv("HOME", "", 1);
  EXPECT_EQ(HomeDir().error().text(), "$HOME is not defined");
  unsetenv("HOME");
  EXPECT_EQ(HomeDir().error().text(), "$HOME is not defined");
}

}  // namespace
}  // namespace corvaneld::base
