// The path rules with real directories and symbolic links.
#include "repositories/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "testing.h"

namespace corvaneld::repositories {
namespace {

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void Mkdir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// The RPC code of a failure, or "" for success or a failure that is no RPC error.
template <typename T>
std::string CodeOf(const Result<T>& r) {
  if (r.ok() || r.error().AsRpc() == nullptr) return "";
  return r.error().AsRpc()->code();
}

// Sets an environment variable for the scope.
using corvaneld::testing::ScopedEnv;

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

TEST(RepoPathsTest, ParentTraversal) {
  struct Case {
    const char* path;
    bool traversal;
  } cases[] = {{"..", true},         {"a/../b", true}, {"a\\..\\b", true}, {"/x/..", true},
               {"a//..//", true},    {"..a", false},   {"a/..b/c", false}, {"a/b...", false},
               {"/srv/repo", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(hasParentTraversal(c.path), c.traversal) << c.path;
}

TEST(RepoPathsTest, CanonicalRoots) {
  TempDir tmp;
  const std::string real = tmp.Join("repo");
  Mkdir(real);
  Mkdir(tmp.Join("repo/sub"));
  Mkdir(tmp.Join("..dots"));

  // Absolute, cleaned.
  EXPECT_EQ(*canonicalRepo(real + "//"), real);
  EXPECT_EQ(*canonicalRepo(tmp.path() + "/./repo"), real);
  // A piece that merely begins with two dots is a name.
  EXPECT_EQ(*canonicalRepo(tmp.Join("..dots")), tmp.Join("..dots"));
  // ".." is refused even when it would land inside the repository.
  auto traversal = canonicalRepo(real + "/sub/..");
  EXPECT_EQ(CodeOf(traversal), "path_traversal");
  EXPECT_EQ(traversal.error().text(), "repo path traversal is not allowed");

  {
    // Relative to the daemon's working directory.
    ScopedCwd cwd(tmp.path());
    EXPECT_EQ(*canonicalRepo("repo/sub"), real + "/sub");
    // A tilde with a user name is a plain relative name.
    auto user = canonicalRepo("~nobody/x");
    EXPECT_EQ(CodeOf(user), "repo_not_found");
    EXPECT_EQ(user.error().AsRpc()->details(), json::Obj({{"path", tmp.path() + "/~nobody/x"}}));
  }
  {
    ScopedEnv home("HOME", real);
    EXPECT_EQ(*canonicalRepo("~"), real);
    EXPECT_EQ(*canonicalRepo("~/sub"), real + "/sub");
  }
  {
    ScopedEnv home("HOME", "");
    auto no_home = canonicalRepo("~");
    ASSERT_FALSE(no_home.ok());
    EXPECT_EQ(CodeOf(no_home), "");
  }

  auto missing = canonicalRepo(tmp.path() + "//nope/");
  EXPECT_EQ(CodeOf(missing), "repo_not_found");
  EXPECT_EQ(missing.error().text(), "repo path does not exist");
  EXPECT_EQ(missing.error().AsRpc()->details(), json::Obj({{"path", tmp.path() + "//nope/"}}));

  // A file is a root too (it need not be a directory yet).
  WriteTestFile(tmp.Join("file"), "x");
  EXPECT_EQ(*canonicalRepo(tmp.Join("file")), tmp.Join("file"));
}

TEST(RepoPathsTest, SymbolicLinksAreRefused) {
  TempDir tmp;
  Mkdir(tmp.Join("real"));
  Mkdir(tmp.Join("real/repo"));
  Symlink(tmp.Join("real"), tmp.Join("link"));
  Symlink(tmp.Join("real/repo"), tmp.Join("repolink"));

  // A link as the root's parent, and as the root itself.
  for (const std::string& p : {tmp.Join("link/repo"), tmp.Join("repolink")}) {
    auto r = canonicalRepo(p);
    EXPECT_EQ(CodeOf(r), "symlink_refused") << p;
    EXPECT_EQ(r.error().text(), "repo registration refuses symlink paths");
  }
  // A link at the state directory.
  Mkdir(tmp.Join("elsewhere"));
  Symlink(tmp.Join("elsewhere"), tmp.Join("real/repo/.corvanel"));
  auto r = canonicalRepo(tmp.Join("real/repo"));
  EXPECT_EQ(CodeOf(r), "symlink_refused");
  EXPECT_EQ(r.error().text(), "repo scratch directory symlink is not allowed");
  EXPECT_TRUE(hasSymlinkComponent(tmp.Join("real/repo/.corvanel/scratch")));
  // Missing prefixes are passed over.
  EXPECT_FALSE(hasSymlinkComponent(tmp.Join("real/nope/deeper")));
}

TEST(RepoPathsTest, StateDirectoryIsPreparedWithoutFollowingLinks) {
  TempDir tmp;
  const std::string root = tmp.Join("repo");
  Mkdir(root);
  auto dir = initOperationalScratch(root);
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(*dir, root + "/.corvanel");
  EXPECT_EQ(ModeOf(root + "/.corvanel"), 0700u);
  EXPECT_EQ(ModeOf(root + "/.corvanel/scratch"), 0700u);
  EXPECT_EQ(ReadTestFile(root + "/.gitignore"), ".corvanel/\n");

  // Existing directories get their modes set again.
  ASSERT_EQ(chmod((root + "/.corvanel").c_str(), 0755), 0);
  ASSERT_EQ(chmod((root + "/.corvanel/scratch").c_str(), 0777), 0);
  ASSERT_TRUE(initOperationalScratch(root).ok());
  EXPECT_EQ(ModeOf(root + "/.corvanel"), 0700u);
  EXPECT_EQ(ModeOf(root + "/.corvanel/scratch"), 0700u);
  EXPECT_EQ(ReadTestFile(root + "/.gitignore"), ".corvanel/\n");

  // Links planted inside a repository lead nowhere: nothing outside is created, changed or
  // written.
  struct Planted {
    const char* name;
    std::string link;  // relative to the root
    bool target_is_dir;
  } planted[] = {
      {"state directory", ".corvanel", true},
      {"scratch", ".corvanel/scratch", true},
      {"ignore file", ".gitignore", false},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    TempDir repo;
    TempDir outside;
    const std::string target = outside.Join("target");
    if (p.target_is_dir) {
      Mkdir(target);
      ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    } else {
      WriteTestFile(target, "keep\n");
    }
    if (p.link != ".corvanel") Mkdir(repo.Join(".corvanel"));
    Symlink(target, repo.Join(p.link));
    auto r = initOperationalScratch(repo.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r), "symlink_refused") << r.error().text();
    if (p.target_is_dir) {
      EXPECT_EQ(ModeOf(target), 0755u);
      EXPECT_FALSE(base::Exists(target + "/scratch"));
    } else {
      EXPECT_EQ(ReadTestFile(target), "keep\n");
    }
  }
}

TEST(RepoPathsTest, IgnoreLine) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    std::string after;
  } cases[] = {
      {"missing", std::nullopt, ".corvanel/\n"},
      {"empty", "", ".corvanel/\n"},
      {"no final line end", "build", "build\n.corvanel/\n"},
      {"final line end", "build\n", "build\n.corvanel/\n"},
      {"name without slash", ".corvanel\n", ".corvanel\n.corvanel/\n"},
      {"leading slash", "/.corvanel/\n", "/.corvanel/\n.corvanel/\n"},
      {"trailing blank", ".corvanel/ \n", ".corvanel/ \n.corvanel/\n"},
      {"carriage return", ".corvanel/\r\n", ".corvanel/\r\n.corvanel/\n"},
      {"present", "a\n.corvanel/\nb", "a\n.corvanel/\nb"},
      {"present as last line", "a\n.corvanel/", "a\n.corvanel/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    const std::string file = repo.Join(".gitignore");
    if (c.before) {
      WriteTestFile(file, *c.before);
      ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }
    const mode_t old_mask = umask(077);
    Status st = ensureGitignore(repo.path());
    umask(old_mask);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(ReadTestFile(file), c.after);
    // A new file is 644 whatever the umask; an existing one keeps its mode.
    EXPECT_EQ(ModeOf(file), c.before ? 0600u : 0644u);
  }
}

TEST(RepoPathsTest, IdentityAndIds) {
  TempDir tmp;
  struct stat st;
  ASSERT_EQ(stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(*repoIdentity(tmp.path()),
            Sprintf("inode:%d:%d:root:%s", static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino), tmp.path()));
  EXPECT_FALSE(repoIdentity(tmp.Join("nope")).ok());
  auto hex = randomHex(16);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace corvaneld::repositories
