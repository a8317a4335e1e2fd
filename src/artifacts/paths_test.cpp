/*
 * Exercises the lexical path rules and then the file reading that depends on them. The first three
 * tests use made-up absolute paths such as /repo, since resolving and scope matching don't need
 * the files to exist. The fixture tests build real files, links, a FIFO and a socket in a
 * temporary directory, and pass each name through repoRelativePath before readArtifactFile, the
 * order publication uses.
 */
#include "artifacts/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "artifacts/files.h"
#include "base/files.h"
#include "testing.h"

namespace corvaneld::artifacts {
namespace {

using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// Folds success and failure into one string, so that a single EXPECT_EQ checks either the resolved
// path or the exact error text.
std::string Resolve(std::string_view root, std::string_view path, bool allow_state) {
  auto got = repoRelativePath(root, path, allow_state);
  return got.ok() ? *got : "error: " + got.error().text();
}

TEST(PathsTest, RepoRelativePath) {
  EXPECT_EQ(Resolve("/repo", "docs/./a//b.md", false), "/repo/docs/a/b.md");
  // Dot-dot is allowed as long as the cleaned result stays under the root; the trailing slash on
  // the root must not change the answer.
  EXPECT_EQ(Resolve("/repo/", "docs/../secret.md", false), "/repo/secret.md");
  EXPECT_EQ(Resolve("/repo", ".", false), "/repo");
  EXPECT_EQ(Resolve("/repo", "/etc/passwd", false), "error: artifact path must be repo-relative");
  EXPECT_EQ(Resolve("/repo", "../repo2/x", false),
            "error: artifact path must stay inside the repository");
  EXPECT_EQ(Resolve("/repo", "docs/../../x", false),
            "error: artifact path must stay inside the repository");
  EXPECT_EQ(Resolve("/repo", ".corvanel/scratch/x.md", false),
            "error: artifact path cannot be under .corvanel");
  // The state directory is recognised after cleaning: a/../.corvanel becomes /repo/.corvanel,
  // although the text sent begins with another directory.
  EXPECT_EQ(Resolve("/repo", "a/../.corvanel", false),
            "error: artifact path cannot be under .corvanel");
  EXPECT_EQ(Resolve("/repo", ".corvanel/scratch", true), "/repo/.corvanel/scratch");
  // Only whole path components count, so a sibling that merely begins with the state directory's
  // name is accepted.
  EXPECT_EQ(Resolve("/repo", ".corvanelx/y", false), "/repo/.corvanelx/y");
}

TEST(PathsTest, SameOrInside) {
  EXPECT_TRUE(sameOrInside("/a/b", "/a/b"));
  EXPECT_TRUE(sameOrInside("/a/b/c", "/a/b"));
  EXPECT_FALSE(sameOrInside("/a/bc", "/a/b"));
  EXPECT_FALSE(sameOrInside("/a", "/a/b"));
  // No relative path leads from an absolute base to a relative path without knowing the working
  // directory, so the answer is false.
  EXPECT_FALSE(sameOrInside("a/b", "/a"));
  EXPECT_TRUE(sameOrInside("/a/..b", "/a"));
}

TEST(PathsTest, WriteScope) {
  auto scope = [](const char* text) { return json::Parse(text).value(); };
  struct Case {
    const char* scope;
    std::string path;
    bool allowed;
  };
  // Unusable entries are skipped without spooiling the list: "/tmp" and 7 drop out and "docs"
  // still admits docs/x.md. The last path is built with an explicit length, 4 bytes for x.md, 1
  // for the NUL and 9 for the rest, 14 in all; without it the string would end at the NUL and the
  // case would test plain x.md.
  const Case cases[] = {
      {R"({"allowed_paths":["docs"]})", "docs/a/b.md", true},
      {R"({"allowed_paths":["docs"]})", "docs", true},
      {R"({"allowed_paths":["docs"]})", "docs2/x.md", false},
      {R"({"allowed_paths":["docs"]})", "docs/../secret.md", false},
      {R"({"allowed_paths":["."]})", "anything/x.md", true},
      {R"({"allowed_paths":["."]})", ".corvanel/scratch/x.md", false},
      {R"({"allowed_paths":["."],"forbidden_paths":["secret"]})", ".corvanel/x.md", false},
      {R"({"allowed_paths":["."],"forbidden_paths":["secret"]})", "secret/x.md", false},
      {R"({"allowed_paths":["."],"forbidden_paths":["secret"]})", "docs/x.md", true},
      {R"({"allowed_paths":["/tmp", 7, "docs"]})", "docs/x.md", true},
      {R"({"allowed_paths":["/tmp"]})", "x.md", false},
      {R"({"allowed_paths":["."]})", "/repo/x.md", false},
      {R"({"allowed_paths":[]})", "x.md", false},
      {R"({})", "x.md", false},
      {R"({"allowed_paths":"docs"})", "docs/x.md", false},
      {R"({"allowed_paths":["."]})", std::string("x.md\0../../etc", 14), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + " " + c.path);
    EXPECT_EQ(pathAllowed("/repo", c.path, scope(c.scope)), c.allowed);
  }
  // The write scope column arrives as JSON text too.
  EXPECT_TRUE(pathAllowed("/repo", "docs/x.md", json::Value(R"({"allowed_paths":["docs"]})")));
}

// "ok: <content>" or "code: message" of reading `rel` under the temporary root.
class ReadArtifactFileTest : public ::testing::Test {
 protected:
  // The "resolve: " prefix marks a refusal made before the file layer is called, so a case also
  // shows which stage turned the path down.
  std::string Read(const std::string& rel, size_t max_bytes = kMaxArtifactBytes) {
    auto path = repoRelativePath(dir_.path(), rel, false);
    if (!path.ok()) return "resolve: " + path.error().text();
    auto got = readArtifactFile(dir_.path(), *path, max_bytes);
    if (!got.ok()) return got.error().code() + ": " + got.error().text();
    return "ok: " + got->content;
  }
  TempDir dir_;
};

TEST_F(ReadArtifactFileTest, OnlyRegularFilesBeneathTheRootWithoutLinks) {
  ASSERT_EQ(mkdir(dir_.Join("docs").c_str(), 0755), 0);
  WriteTestFile(dir_.Join("docs/a.md"), "hello");
  // The link targets outside the root really exist, so a refusal can't be put down to a dangling
  // link.
  TempDir outside;
  WriteTestFile(outside.Join("token"), "secret");
  // The four links cover both positions and both directions: as the last component and as a
  // directory on the way, each pointing once outside the root and once inside it. The inside ones
  // must be refused too.
  ASSERT_EQ(symlink(outside.Join("token").c_str(), dir_.Join("docs/token.md").c_str()), 0);
  ASSERT_EQ(symlink("a.md", dir_.Join("docs/alias.md").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), dir_.Join("out").c_str()), 0);
  ASSERT_EQ(symlink("docs", dir_.Join("docs_link").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so such
  // an open would hang this test.
  ASSERT_EQ(mkfifo(dir_.Join("docs/pipe.md").c_str(), 0600), 0);
  // A socket: opening it would fail in its own way; it is refused as what it is.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir_.Join("docs/sock.md");
  // sun_path is a fixed array; the strict comparison leaves room for the terminating NUL that the
  // memcpy below copies as well.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string link = "artifact_error: artifact path must not pass through a symbolic link";
  const std::string missing = "artifact_error: artifact file does not exist";
  const std::string special = "artifact_error: artifact file is not a regular file";
  struct Case {
    const char* rel;
    std::string want;
  };
  // Directories, the root itself and a regular file used as a directory are all expected to answer
  // as missing; the "not a regular file" text is expected for the FIFO and the socket.
  const Case cases[] = {
      {"docs/a.md", "ok: hello"},
      {"docs/token.md", link},
      {"docs/alias.md", link},
      {"out/token", link},
      {"docs_link/a.md", link},
      {"docs/pipe.md", special},
      {"docs/sock.md", special},
      {"/dev/null", "resolve: artifact path must be repo-relative"},
      {"docs/missing.md", missing},
      {"docs/a.md/x", missing},
      {"docs", missing},
      {".", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(Read(c.rel), c.want);
  }
  close(sock);
}

TEST_F(ReadArtifactFileTest, SizeCapBeforeReading) {
  // Pins the number because the expected message below spells it out in digits.
  EXPECT_EQ(kMaxArtifactBytes, 268435456u);
  // A sparse file one byte over the cap: refused from its size, nothing read.
  {
    base::UniqueFd fd(open(dir_.Join("big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    // ftruncate extends the length to 268435457 without writing that much data, which keeps the
    // test quick and small on disk.
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(kMaxArtifactBytes) + 1), 0);
  }
  EXPECT_EQ(Read("big.bin"), "artifact_error: artifact file is larger than 268435456 bytes");
  WriteTestFile(dir_.Join("ten"), "0123456789");
  // The cap is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(Read("ten", 10), "ok: 0123456789");
  EXPECT_EQ(Read("ten", 9), "artifact_error: artifact file is larger than 9 bytes");
}

}  // namespace
}  // namespace corvaneld::artifacts
