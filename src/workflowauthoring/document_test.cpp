/*
 * Exercises workflow loading against real files in a temporary directory, and parsing and error
 * values on in-memory input. The fixture builds a repository directory holding a valid workflow
 * and puts a second copy beside that directory, so a path that leads out is refused for its
 * location and not for its content. Its failure helper runs a load and reduces the outcome to
 * message and field path for comparison. Tests that need links, pipes or oversized files add them
 * to that tree themselves.
 */
#include "workflowauthoring/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "rpc/codes.h"
#include "testing.h"

namespace corvaneld::workflowauthoring {
namespace {

using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// The repeated max_iterations, the unknown key "mine" and the trailing zero of 1.50 matter: the
// tests check that the last duplicate wins and that unknown members and number spelling survive
// loading.
constexpr char kValid[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf", "workflow_version": "1",
  "name": "WF", "branch": {}, "coordinator": {}, "lanes": {}, "roles": {"writer": {}},
  "context_docs": [], "parallelism": {},
  "jobs": [{"id": "a", "role_id": "writer"}], "edges": [],
  "cycles": [{"from": "a", "to": "a", "on_verdict": "needs_revision", "max_iterations": 1,
              "max_iterations": 2}],
  "mine": {"deep": [1.50, "x"]}
})";

// A repository root with a workflow file in it and a file outside it.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loader compares paths with a link-free root, so a temporary directory behind a link
    // would make the absolute spelling of the workflow fail as outside. Resolving the base first
    // prevents that.
    char* real = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    base_ = real;
    free(real);
    root_ = base_ + "/repo";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/flows").c_str(), 0755), 0);
    WriteTestFile(root_ + "/flows/wf.json", kValid);
    WriteTestFile(base_ + "/outside.json", kValid);
  }

  // The message and field path of a load that must fail with a document problem.
  std::pair<std::string, std::string> Failure(std::string_view workflow_path) {
    auto loaded = LoadFile(root_, workflow_path);
    if (loaded.ok()) return {"<loaded>", ""};
    auto e = AsDocumentError(loaded.error());
    if (!e) return {"<not a document error> " + loaded.error().text(), ""};
    return {e->message, e->field_path};
  }

  TempDir dir_;
  std::string base_;  // dir_ with its links resolved
  std::string root_;
};

TEST_F(LoadTest, LoadsRelativeAndAbsolutePaths) {
  // Dot segments and doubled slashes are removed before the comparison, so the third spelling also
  // reports flows/wf.json.
  for (std::string path : {std::string("flows/wf.json"), root_ + "/flows/wf.json",
                           std::string("./flows/../flows//wf.json")}) {
    auto loaded = LoadFile(root_, path);
    ASSERT_TRUE(loaded.ok()) << path << ": " << loaded.error().text();
    EXPECT_EQ(loaded->relative_path, "flows/wf.json");
    EXPECT_EQ(loaded->document.find("workflow_id")->as_string(), "wf");
  }
}

TEST_F(LoadTest, KeepsNumbersAsTextAndUnknownKeys) {
  auto loaded = LoadFile(root_, "flows/wf.json");
  ASSERT_TRUE(loaded.ok());
  const json::Value& cycle = loaded->document.find("cycles")->as_array()[0];
  const json::Number& n = cycle.find("max_iterations")->as_number();  // the last of the two
  EXPECT_EQ(n.kind, json::NumberKind::kText);
  EXPECT_EQ(n.text, "2");
  auto again = json::Parse(kValid);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(loaded->document, again.value());
  EXPECT_EQ(loaded->document.find("mine")->find("deep")->as_array()[0].as_number().text, "1.50");
}

TEST_F(LoadTest, PathsOutsideTheRepository) {
  ASSERT_EQ(symlink((base_ + "/outside.json").c_str(), (root_ + "/flows/link.json").c_str()), 0);
  ASSERT_EQ(symlink(base_.c_str(), (root_ + "/up").c_str()), 0);
  const std::pair<std::string, std::string> outside{"workflow path must stay inside the repository",
                                                    ""};
  // The two plain outside paths and the last one, which normalizes to outside.json beside the
  // root, fail the lexical check. The link and up/outside.json look inside and fail once their
  // links are resolved.
  EXPECT_EQ(Failure("../outside.json"), outside);
  EXPECT_EQ(Failure(base_ + "/outside.json"), outside);
  EXPECT_EQ(Failure("flows/link.json"), outside);
  EXPECT_EQ(Failure("up/outside.json"), outside);
  EXPECT_EQ(Failure("flows/../../outside.json"), outside);
}

TEST_F(LoadTest, BlankPath) {
  for (const char* p : {"", "   ", "\t\n"}) {
    EXPECT_EQ(Failure(p), std::make_pair(std::string("workflow_path must be a non-empty string"),
                                         std::string("workflow_path")));
  }
}

TEST_F(LoadTest, LinkInsideTheRepositoryLoadsItsTarget) {
  ASSERT_EQ(symlink("wf.json", (root_ + "/flows/alias.json").c_str()), 0);
  auto loaded = LoadFile(root_, "flows/alias.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->relative_path, "flows/wf.json");
}

TEST_F(LoadTest, RootReachedThroughALink) {
  std::string link = base_ + "/repo-link";
  ASSERT_EQ(symlink(root_.c_str(), link.c_str()), 0);
  // The relative path is joined to the resolved root, so the link in the root's own name does not
  // matter.
  auto relative = LoadFile(link, "flows/wf.json");
  ASSERT_TRUE(relative.ok()) << relative.error().text();
  // The root is compared in its resolved form, so an absolute path spelled through the link is
  // outside it lexically.
  auto absolute = LoadFile(link, link + "/flows/wf.json");
  ASSERT_FALSE(absolute.ok());
  EXPECT_EQ(absolute.error().text(), "workflow path must stay inside the repository");
}

TEST_F(LoadTest, YamlIsRefusedByName) {
  // Neither file exists, so getting this message shows that the name is tested before any read;
  // the upper-case form covers the folding to lower case.
  EXPECT_EQ(Failure("flows/missing.YML").first, "workflow config must be JSON, not YAML");
  EXPECT_EQ(Failure("flows/missing.yaml").first, "workflow config must be JSON, not YAML");
}

TEST_F(LoadTest, UnreadableFiles) {
  ASSERT_EQ(mkfifo((root_ + "/flows/pipe.json").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((root_ + "/flows/dir.json").c_str(), 0755), 0);
  // One byte past the limit: 16 << 20 is 16777216, so this file holds 16777217 bytes.
  WriteTestFile(root_ + "/flows/big.json", std::string(kMaxWorkflowFileBytes + 1, ' '));
  // A named pipe with no writer would block an ordinary open; it must be refused at once.
  for (const char* p :
       {"flows/missing.json", "flows/pipe.json", "flows/dir.json", "flows/big.json", "."}) {
    // The entry "." is the root itself, which passes the containment check and then fails in the
    // read because it is a directory.
    std::string message = Failure(p).first;
    EXPECT_EQ(message.rfind("read workflow: ", 0), 0u) << p << ": " << message;
  }
  EXPECT_NE(Failure("flows/big.json").first.find("larger than 16777216 bytes"), std::string::npos);
  EXPECT_NE(Failure("flows/missing.json").first.find("no such file or directory"),
            std::string::npos);
}

TEST_F(LoadTest, LoadNeverFollowsALinkInTheLastElement) {
  std::string link = root_ + "/flows/alias.json";
  ASSERT_EQ(symlink("wf.json", link.c_str()), 0);
  // LoadFile would accept this link because it resolves the path first; Load opens the name it is
  // given, so the link itself is refused.
  auto loaded = Load(link);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().text().rfind("read workflow: ", 0), 0u) << loaded.error().text();
  EXPECT_TRUE(Load(root_ + "/flows/wf.json").ok());
}

TEST(ParseDocument, Shapes) {
  // The fourth entry puts a UTF-8 byte order mark before the brace; it is not among the skipped
  // white space, so the first-character test refuses it.
  const char* not_object[] = {"", " \r\n\t ", "[]", "\xEF\xBB\xBF{}", "null", "\"x\""};
  for (const char* body : not_object) {
    auto doc = ParseDocument(body);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().text(), "workflow config must be a JSON object") << body;
  }
  auto invalid = ParseDocument("{\"a\": }");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text().rfind("workflow JSON is invalid: ", 0), 0u);
  EXPECT_TRUE(AsDocumentError(invalid.error()).has_value());

  auto trailing = ParseDocument(std::string("\n  ") + kValid + " }}} trailing text [");
  EXPECT_TRUE(trailing.ok()) << trailing.error().text();

  // Well-formed JSON that gets through the parser and fails in validation.
  auto invalid_doc = ParseDocument("{}");
  ASSERT_FALSE(invalid_doc.ok());
  EXPECT_EQ(invalid_doc.error().text().rfind("workflow is missing required fields: ", 0), 0u);
}

TEST(DocumentError, DetailsHoldTheFieldPathOnlyWhenSet) {
  Error with = MakeError("m", "jobs[0].id");
  EXPECT_EQ(with.code(), "workflow_error");
  EXPECT_EQ(with.text(), "m");
  EXPECT_EQ(with.details(), json::Obj({{"field_path", "jobs[0].id"}}));
  Error without = MakeError("m");
  EXPECT_EQ(without.details(), json::Value::EmptyObject());
  // The wrapper has its own text, yet the message and field come from the inner workflow error.
  auto wrapped = AsDocumentError(Error::Wrap("prepare: m", with));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->message, "m");
  EXPECT_EQ(wrapped->field_path, "jobs[0].id");
  EXPECT_FALSE(AsDocumentError(Error::Text("m")).has_value());
  // An RPC error with another code is not a document problem either.
  EXPECT_FALSE(AsDocumentError(rpc::NewError(rpc::codes::kSchemaInvalid, "m")).has_value());
}

}  // namespace
}  // namespace corvaneld::workflowauthoring
