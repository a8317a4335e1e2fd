/*
 * Runs the scaffold writer against real temporary directories and compares both the refusal text
 * and the tree left on disk. A test takes its Generated from Starter, or builds one by hand where
 * it needs records the generator would not supply, then passes it to Preview or Write. The
 * WriteTest fixture supplies an empty repository next to an outside directory and checks after the
 * test that the outside one is unchanged. Failures in the middle of a write come from FailingOps,
 * handed to Write in place of the default file operations.
 */
#include "generation/write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "generation/errors.h"
#include "generation/generate.h"
#include "generation/generator_input.h"
#include "testing.h"

namespace corvaneld::generation {
namespace {

using testing::FileTree;
using testing::ReadTestFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteTestFile;

// Uses lstat, so a link would report its own mode and not that of its target. A failed lstat gives
// 07777, which equals neither 0755 nor 0644, so a missing file fails the mode comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// "code: message" and the details' field path and hint of a failure.
std::string Refusal(const ::corvaneld::Error& e) {
  // An error AsError does not recognise keeps its text behind a marker, so it cannot pass for an
  // expected refusal. System errors such as the injected EIO are compared on the Error itself.
  auto g = AsError(e);
  if (!g) return "<not a generator error> " + e.text();
  // Message "path must be repo-relative" with field path "files.path" becomes "path must be
  // repo-relative @files.path"; the hint part is added only when there is one.
  std::string out = g->Message + " @" + g->FieldPath;
  if (!g->Hint.empty()) out += " hint=" + g->Hint;
  return out;
}

// Goes through DefaultSpec and Generate, so tests write real generator output. Callers rely on its
// order: workflow.json is first and roles/author.md second, which the preview test reads by index
// and the racing test by install count.
Generated Starter(const std::string& scaffold, const char* shape = "review") {
  auto spec = DefaultSpec(scaffold, "docs/workflows/x", shape, "local", {}, {}, "2026-01-02");
  EXPECT_TRUE(spec.ok()) << spec.error().text();
  auto gen = Generate(*spec);
  EXPECT_TRUE(gen.ok()) << gen.error().text();
  return *gen;
}

// Matches the path exactly. A path that is not there gives a marker text, so a mistyped name is
// not mistaken for an empty file.
std::string ContentOf(const Generated& g, const std::string& path) {
  for (const auto& f : g.Files) {
    if (f.find("path")->as_string() == path) return f.find("content")->as_string();
  }
  return "<no such file>";
}

TEST(SafeTarget, ResolvesInsideTheRootAndRefusesTheRest) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;  // the target, or the refusal
  };
  // Paths are judged after cleaning: "a/../b" becomes "b" and passes, "a/../../x" becomes "../x"
  // and is refused. "." and "a/.." clean to the root itself, which is no file target, so they get
  // the same refusal. The "x/.corvanel/y" row shows that a reserved name is refused below the
  // first element too.
  const Case cases[] = {
      {"/r", "flows/x/workflow.json", "/r/flows/x/workflow.json"},
      {"/r/", "a/./b//c", "/r/a/b/c"},
      {"/r", "a/../b", "/r/b"},
      {"/r", ".", "path must not escape the repository or target .git/.corvanel @files.path"},
      {"/r", "a/..", "path must not escape the repository or target .git/.corvanel @files.path"},
      {"/r", "../x", "path must not escape the repository or target .git/.corvanel @files.path"},
      {"/r", "a/../../x",
       "path must not escape the repository or target .git/.corvanel @files.path"},
      {"/r", ".git/hooks/pre-commit",
       "path must not escape the repository or target .git/.corvanel @files.path"},
      {"/r", "x/.corvanel/y",
       "path must not escape the repository or target .git/.corvanel @files.path"},
      {"/r", "/etc/passwd", "path must be repo-relative @files.path"},
      {"/r", "", "path must be repo-relative @files.path"},
      {"", "a", "registered repository has no repo_root @repository_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    auto t = SafeTarget(c.root, c.path);
    EXPECT_EQ(t.ok() ? *t : Refusal(t.error()), c.want);
  }
  // The explicit length of 3 keeps the NUL inside the string; from the literal alone it would end
  // at "a" and be a valid path. System calls stop at a NUL, so a path holding one would name a
  // different file from the one checked.
  auto nul = SafeTarget("/r", std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(Refusal(nul.error()), "path must be repo-relative @files.path");
  // A relative root is taken from the daemon's working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(*SafeTarget("repo", "a"), std::string(cwd) + "/repo/a");
}

TEST(SimpleDiff, RemovesEveryOldLineAndAddsEveryNewOne) {
  // A final newline ends the last line and starts no new one: "a\nb\n" is two lines, and so is
  // "a\nc". The common line "a" shows up on both sides because lines are not matched against each
  // other.
  EXPECT_EQ(simpleDiff("p", "a\nb\n", "a\nc"), "--- p\n+++ p\n-a\n-b\n+a\n+c\n");
  // Equal texts give an empty string, without even the two header lines.
  EXPECT_EQ(simpleDiff("p", "same", "same"), "");
  EXPECT_EQ(simpleDiff("p", "", "x\n"), "--- p\n+++ p\n+x\n");
  // An empty line in the middle is kept as a bare "-", while an empty text has no lines at all and
  // so adds nothing.
  EXPECT_EQ(simpleDiff("p", "a\n\nb", ""), "--- p\n+++ p\n-a\n-\n-b\n");
}

TEST(TempName, IsHiddenAndNamesTheProcess) {
  EXPECT_EQ(tempName("workflow.json"), ".workflow.json.tmp." + std::to_string(getpid()));
}

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two directories are siblings, so a write that followed "../" or a link out of the
    // repository has a real place to land, where TearDown can see it.
    root_ = tmp_.Join("repo");
    outside_ = tmp_.Join("outside");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    WriteTestFile(outside_ + "/token", "secret-token\n");
  }
  // Also runs when an ASSERT has ended the test body early, so the check for escapes holds for
  // each test of this fixture without being written there.
  void TearDown() override {
    EXPECT_EQ(FileTree(outside_), std::vector<std::string>{"token"});
    EXPECT_EQ(ReadTestFile(outside_ + "/token"), "secret-token\n");
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  TempDir tmp_;
  std::string root_;
  std::string outside_;
};

TEST_F(WriteTest, PreviewTellsCreateUnchangedAndOverwrite) {
  const Generated g = Starter("flows/x");
  auto fresh = Preview(root_, g);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  // One preview entry per file in the same order, which lets the loop pair them by index.
  ASSERT_EQ(fresh->as_array().size(), g.Files.size());
  for (size_t i = 0; i < g.Files.size(); i++) {
    const json::Value& p = fresh->as_array()[i];
    EXPECT_EQ(p.find("path")->as_string(), g.Files[i].find("path")->as_string());
    EXPECT_EQ(p.find("status")->as_string(), "would_create");
    // For a missing target both the old hash and the diff are empty; the new content is not listed
    // as added lines.
    EXPECT_EQ(p.find("existing_sha256")->as_string(), "");
    EXPECT_EQ(p.find("diff")->as_string(), "");
    EXPECT_EQ(p.find("content_sha256")->as_string(),
              FileHash(g.Files[i].find("content")->as_string()));
  }
  // A preview must not even create the parent directories of its targets.
  EXPECT_EQ(FileTree(root_), std::vector<std::string>{});

  ASSERT_EQ(mkdir(At("flows").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("flows/x").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("flows/x/roles").c_str(), 0755), 0);
  const std::string workflow = ContentOf(g, "flows/x/workflow.json");
  WriteTestFile(At("flows/x/workflow.json"), workflow);
  // Two targets exist now, one with the generated bytes and one with others, so a single preview
  // has to tell "unchanged" from "would_overwrite" by content.
  WriteTestFile(At("flows/x/roles/author.md"), "old\n");
  auto mixed = Preview(root_, g);
  ASSERT_TRUE(mixed.ok()) << mixed.error().text();
  const json::Value& wf = mixed->as_array()[0];
  EXPECT_EQ(wf.find("status")->as_string(), "unchanged");
  EXPECT_EQ(wf.find("existing_sha256")->as_string(), FileHash(workflow));
  EXPECT_EQ(wf.find("content_sha256")->as_string(), FileHash(workflow));
  EXPECT_EQ(wf.find("diff")->as_string(), "");
  const json::Value& author = mixed->as_array()[1];
  EXPECT_EQ(author.find("path")->as_string(), "flows/x/roles/author.md");
  EXPECT_EQ(author.find("status")->as_string(), "would_overwrite");
  EXPECT_EQ(author.find("diff")->as_string(), simpleDiff("flows/x/roles/author.md", "old\n",
                                                         ContentOf(g, "flows/x/roles/author.md")));

  // The same bytes are still an existing file: writing refuses.
  auto refused = Write(root_, g);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(Refusal(refused.error()),
            "workflow generate refuses to overwrite existing files @files "
            "hint=flows/x/workflow.json, flows/x/roles/author.md");
  EXPECT_EQ(ReadTestFile(At("flows/x/roles/author.md")), "old\n");
}

// Whatever is not a regular file at a target, or a link on the way to it, is neither read nor
// written through.
TEST_F(WriteTest, LinksAndOtherFilesAtTargetsCannotBeInspected) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> plant;
    const char* want;
  };
  const std::string kPrefix = "generated path cannot be inspected: ";
  const Case cases[] = {
      {"link at the target",
       [](const std::string& r, const std::string& o) {
         mkdir((r + "/flows").c_str(), 0755);
         mkdir((r + "/flows/x").c_str(), 0755);
         // The expected text is that of ELOOP, which an open with O_NOFOLLOW reports for a single
         // link at the last element; no actual loop is needed.
         ASSERT_EQ(symlink((o + "/token").c_str(), (r + "/flows/x/workflow.json").c_str()), 0);
       },
       "flows/x/workflow.json: too many levels of symbolic links @files.path"},
      {"link at a parent directory",
       [](const std::string& r, const std::string& o) {
         // Followed, this link would put flows/x/workflow.json into the outside directory, where
         // no such file exists, so the target would look free to create.
         ASSERT_EQ(symlink(o.c_str(), (r + "/flows").c_str()), 0);
       },
       "flows/x/workflow.json: too many levels of symbolic links @files.path"},
      {"directory at the target",
       [](const std::string& r, const std::string&) {
         mkdir((r + "/flows").c_str(), 0755);
         mkdir((r + "/flows/x").c_str(), 0755);
         mkdir((r + "/flows/x/workflow.json").c_str(), 0755);
       },
       "flows/x/workflow.json: is a directory @files.path"},
      {"FIFO at the target",
       [](const std::string& r, const std::string&) {
         mkdir((r + "/flows").c_str(), 0755);
         mkdir((r + "/flows/x").c_str(), 0755);
         // Opening a FIFO for reading blocks until a writer appears unless it is opened
         // non-blocking, so an inspection that did so would hang here.
         ASSERT_EQ(mkfifo((r + "/flows/x/workflow.json").c_str(), 0600), 0);
       },
       "flows/x/workflow.json: not a regular file @files.path"},
  };
  const Generated g = Starter("flows/x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directories instead of the fixture's, because the planted entries all
    // start at "flows" and would collide.
    TempDir tmp;
    const std::string root = tmp.Join("repo"), outside = tmp.Join("outside");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    WriteTestFile(outside + "/token", "secret-token\n");
    c.plant(root, outside);
    // Taken after planting, so the comparison below shows both that Write added nothing and that
    // it left the planted entry in place.
    const std::vector<std::string> before = FileTree(root);

    auto preview = Preview(root, g);
    ASSERT_FALSE(preview.ok());
    const std::string got = Refusal(preview.error());
    EXPECT_EQ(got.rfind(kPrefix, 0), 0u) << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // A refusal may name the path but must not carry content read through the link.
    EXPECT_EQ(got.find("secret-token"), std::string::npos);

    auto write = Write(root, g);
    ASSERT_FALSE(write.ok());
    const std::string refused = Refusal(write.error());
    EXPECT_EQ(refused.rfind(kPrefix, 0), 0u) << refused;
    EXPECT_NE(refused.find(c.want), std::string::npos) << refused;
    EXPECT_EQ(FileTree(root), before);
    EXPECT_EQ(FileTree(outside), std::vector<std::string>{"token"});
    EXPECT_EQ(ReadTestFile(outside + "/token"), "secret-token\n");
  }
}

TEST_F(WriteTest, WritesEveryFileAtItsModeAndReadsTheWorkflowBack) {
  // Under this umask a plain create would give 0700 directories and 0600 files. The modes checked
  // below hold only if the writer sets them regardless of the umask.
  ScopedUmask um(077);
  const Generated g = Starter("flows/x");
  auto written = Write(root_, g);
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(written->find("status")->as_string(), "created");
  EXPECT_EQ(written->find("path")->as_string(), root_ + "/flows/x");
  EXPECT_EQ(written->find("workflow_path")->as_string(), root_ + "/flows/x/workflow.json");
  EXPECT_EQ(*written->find("generated"), g.Map());
  json::Value want_files = json::Value::EmptyArray();
  for (const auto& f : g.Files) want_files.push_back(*f.find("path"));
  EXPECT_EQ(*written->find("files"), want_files);

  EXPECT_EQ(FileTree(root_),
            (std::vector<std::string>{
                "flows/", "flows/x/", "flows/x/prompts/", "flows/x/prompts/apply.md",
                "flows/x/prompts/draft.md", "flows/x/prompts/review.md", "flows/x/roles/",
                "flows/x/roles/author.md", "flows/x/roles/reviewer.md", "flows/x/workflow.json"}));
  for (const char* dir : {"flows", "flows/x", "flows/x/prompts", "flows/x/roles"}) {
    EXPECT_EQ(ModeOf(At(dir)), 0755) << dir;
  }
  for (const auto& f : g.Files) {
    const std::string rel = f.find("path")->as_string();
    EXPECT_EQ(ModeOf(At(rel)), 0644) << rel;
    EXPECT_EQ(ReadTestFile(At(rel)), f.find("content")->as_string()) << rel;
  }
  // A second write of the same result is refused and leaves the files as they are.
  auto again = Write(root_, g);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(
      Refusal(again.error()).rfind("workflow generate refuses to overwrite existing files", 0), 0u);
}

TEST_F(WriteTest, SevenExistingTargetsHintTheFirstFive) {
  Generated g;
  json::Array files;
  // Eight targets, of which f3 is missing. The hint skips it and stops after five names, so f7 and
  // f8 exist but are not listed.
  for (int i = 1; i <= 8; i++) {
    const std::string rel = "f" + std::to_string(i);
    files.push_back(json::Obj({{"path", rel}, {"content", "x"}}));
    if (i != 3) WriteTestFile(At(rel), "old");
  }
  g.Files = files;
  g.Metadata = json::Obj({{"workflow_path", "f1"}, {"scaffold_root", "."}});
  auto refused = Write(root_, g);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(Refusal(refused.error()),
            "workflow generate refuses to overwrite existing files @files hint=f1, f2, f4, f5, f6");
}

TEST_F(WriteTest, FileRecordsAreCheckedBeforeAnythingIsTouched) {
  struct Case {
    json::Value file;
    const char* want;
  };
  const Case cases[] = {
      {json::Obj({{"content", "x"}}),
       "generated files must carry string path and content @files.path"},
      {json::Obj({{"path", ""}, {"content", "x"}}),
       "generated files must carry string path and content @files.path"},
      {json::Obj({{"path", "a"}, {"content", 1}}),
       "generated files must carry string path and content @files.content"},
      {json::Obj({{"path", "a/../.."}, {"content", "x"}}),
       "path must not escape the repository or target .git/.corvanel @files.path"},
  };
  for (const Case& c : cases) {
    Generated g;
    // The good record comes first: if records were checked one by one while writing, "first" would
    // already be on disk when the second is refused, and the empty tree below would not hold.
    g.Files = json::Array{json::Obj({{"path", "first"}, {"content", "x"}}), c.file};
    g.Metadata = json::Obj({{"workflow_path", "first"}});
    auto preview = Preview(root_, g);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(Refusal(preview.error()), c.want);
    auto write = Write(root_, g);
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(Refusal(write.error()), c.want);
    EXPECT_EQ(FileTree(root_), std::vector<std::string>{});
  }
}

// File operations that fail on purpose at the n-th install, or let a racing writer in first.
class FailingOps : public FileOps {
 public:
  // When set, this replaces the fail_at logic entirely and decides the result of each install.
  std::function<Status(int, std::string_view, std::string_view, std::string_view)> install;
  // Counted before either branch, so a hook sees the number of the current call, starting at 1.
  int installs = 0;
  // The default 0 never matches, since the count is at least 1 when compared.
  int fail_at = 0;
  Status Install(int dir_fd, std::string_view tmp, std::string_view name,
                 std::string_view display) override {
    installs++;
    if (install) return install(dir_fd, tmp, name, display);
    // Returns before the real install, so the temporary file is already written and Write has to
    // remove it as well as the installed files.
    if (installs == fail_at) return ::corvaneld::Error::System(EIO, "rename: injected failure");
    return FileOps::Install(dir_fd, tmp, name, display);
  }
};

TEST_F(WriteTest, AFailureAtTheThirdFileRemovesTheFirstTwoAndEveryTemporaryFile) {
  const Generated g = Starter("flows/x");
  FailingOps ops;
  ops.fail_at = 3;
  auto failed = Write(root_, g, ops);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "rename: injected failure");
  EXPECT_EQ(ops.installs, 3);
  // Directories remain; no file, no temporary file.
  EXPECT_EQ(FileTree(root_), (std::vector<std::string>{"flows/", "flows/x/", "flows/x/roles/"}));
  // The same result writes whole afterwards.
  ASSERT_TRUE(Write(root_, g).ok());
}

TEST_F(WriteTest, ARacingWriterIsNeverOverwrittenAndItsFileIsKept) {
  const Generated g = Starter("flows/x");
  FailingOps ops;
  ops.install = [&](int dir_fd, std::string_view tmp, std::string_view name,
                    std::string_view display) -> Status {
    // The racer appears after Write has found all targets free and just before its own second
    // install, the gap that the first check cannot cover.
    if (ops.installs == 2) WriteTestFile(At("flows/x/roles/author.md"), "racer\n");
    // The qualified call reaches the base class directly; a plain ops.Install would come back into
    // this hook without end.
    return ops.FileOps::Install(dir_fd, tmp, name, display);
  };
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "link fallback" : "renameat2");
    base::ForceRenameFallbackForTesting(fallback);
    ops.installs = 0;
    auto failed = Write(root_, g, ops);
    // Reset before the assertions, because a failing ASSERT leaves the test and would keep the
    // fallback on for later tests.
    base::ForceRenameFallbackForTesting(false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().errnum(), EEXIST) << failed.error().text();
    EXPECT_EQ(ReadTestFile(At("flows/x/roles/author.md")), "racer\n");
    // The workflow installed first is rolled back, while author.md stays because this call did not
    // install it.
    EXPECT_EQ(FileTree(root_), (std::vector<std::string>{"flows/", "flows/x/", "flows/x/roles/",
                                                         "flows/x/roles/author.md"}));
    // Left in place, the racer's file would get the second round refused before any install.
    ASSERT_EQ(unlink(At("flows/x/roles/author.md").c_str()), 0);
  }
}

TEST_F(WriteTest, AWrittenWorkflowThatDoesNotReadBackIsRemovedAgain) {
  Generated g;
  // The truncated JSON is found only on reading back, after both files are installed, so the
  // harmless notes.md has to go too.
  g.Files = json::Array{json::Obj({{"path", "w/notes.md"}, {"content", "n"}}),
                        json::Obj({{"path", "w/workflow.json"}, {"content", "[1,"}})};
  g.Metadata = json::Obj({{"workflow_path", "w/workflow.json"}, {"scaffold_root", "w"}});
  auto bad = Write(root_, g);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Refusal(bad.error()).rfind("written workflow JSON is invalid: ", 0), 0u)
      << bad.error().text();
  EXPECT_EQ(FileTree(root_), std::vector<std::string>{"w/"});

  // This parses as JSON but is no valid workflow, so a second check must refuse it and roll back
  // the same way.
  g.Files[1] = json::Obj({{"path", "w/workflow.json"}, {"content", "{}"}});
  auto invalid = Write(root_, g);
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(Refusal(invalid.error()).find("@"), std::string::npos);
  EXPECT_EQ(FileTree(root_), std::vector<std::string>{"w/"});
}

}  // namespace
}  // namespace corvaneld::generation
