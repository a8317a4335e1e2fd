/*
 * Drives the workflow.upgrade handler against a test database and a temporary repository on disk,
 * checking both the answer and the bytes of the file afterwards. Each test writes a workflow file
 * under the root, may add runs prepared from it, sends parameters through the handler and compares
 * the answer's JSON or its error text. The harness mode is checked against the template catalog,
 * and the phase mode against what inferPhaseUpgrade gives for the same document. The repository
 * row must point at the temporary root before a call, which the fixture's set-up sees to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "generation/add_phases.h"
#include "generation/errors.h"
#include "generation/lanes.h"
#include "generation/readers.h"
#include "generation/upgrade.h"
#include "pgtesting.h"
#include "rpc/envelope.h"
#include "schema_fixture.h"
#include "seed.h"
#include "testing.h"

namespace corvaneld::generation {
namespace {

using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// Expected texts come from the live catalog, so a changed template text does not break these
// tests. An unknown family is recorded as a failure and yields an empty string, so the caller goes
// on.
std::string Catalog(const char* family, const char* field) {
  auto f = harnessFragmentByToolFamily(family);
  EXPECT_TRUE(f.has_value()) << family;
  return f ? textOf(*f, field) : "";
}

std::string Instruction(const char* family) {
  return Catalog(family, "native_delegation_instruction");
}

// Gives each test a seeded repository `repo_up` rooted in a fresh directory, with an empty `flows`
// folder. The `outside` directory is a sibling of the root, so that links inside the repository
// have a real place to lead to beyond it.
class UpgradeTest : public testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = tmp_.Join("repo");
    outside_ = tmp_.Join("outside");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/flows").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(testing::SeedRepository(ctx(), runner(), "repo_up"));
    // The statement has no WHERE, so the root is set on every repository row, whichever ids were
    // seeded.
    Exec("UPDATE corvaneld.repositories SET repo_root = $1::text", {root_});
  }

  // The assertion leaves only this helper: after a failed statement the calling test goes on with
  // its next line, though it is marked as failed.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto st = runner().Exec(ctx(), sql, args);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // A run in `state` prepared from `source_path`.
  void RunFrom(const std::string& run_id, const std::string& state,
               const std::string& source_path) {
    // The run must be seeded first, because the update below changes the snapshot row that seeding
    // is expected to have made.
    ASSERT_NO_FATAL_FAILURE(testing::SeedRun(ctx(), runner(), "repo_up", run_id, state));
    // Relies on the snapshot id being `wfs_` followed by the run id. An UPDATE that matches no row
    // still succeeds, so a different id scheme would show up later, as a run that fails to block
    // the upgrade.
    Exec(
        "UPDATE corvaneld.workflow_snapshots SET source_path = $1::text WHERE "
        "workflow_snapshot_id = 'wfs_' || $2::text",
        {source_path, run_id});
  }

  // Goes through the request handler, so parameter reading is tested along with the upgrade.
  // `params` is a copy of the caller's, and its repository id is set here whatever the caller
  // passed.
  Result<json::Value> Call(json::Value params) {
    rpc::Envelope env;
    env.method = "workflow.upgrade";
    params["repository_id"] = "repo_up";
    env.params = std::move(params);
    return HandleWorkflowUpgrade(ctx(), runner(), env);
  }

  // The answer, or "message @field_path" of a generator failure, or the failure's text.
  std::string Answer(json::Value params) {
    auto r = Call(std::move(params));
    if (r.ok()) return json::Write(*r).value();
    // A generator failure shows its field path after the `@`; other failures get angle brackets,
    // so the two kinds cannot be taken for each other in a comparison.
    if (auto e = AsError(r.error())) return e->Message + " @" + e->FieldPath;
    return "<" + r.error().text() + ">";
  }

  // Both arguments are raw JSON spliced into the text, so a version string must bring its own
  // quotes. Empty `profiles` leaves the member out altogether, whereas `{}` writes an empty
  // object; the tests need both forms.
  std::string Workflow(const std::string& profiles,
                       const std::string& version = "\"corvanel.workflow.v1\"") {
    std::string doc = R"({"schema_version":)" + version + R"(,"workflow_id":"w")";
    if (!profiles.empty()) doc += R"(,"harness_profiles":)" + profiles;
    return doc + "}";
  }

  TempDir tmp_;
  std::string root_;
  std::string outside_;
};

// Runs each profile shape through the handler and compares the complete answer, then checks that
// the file was rewritten only when expected. Missing or blank instructions are filled, while
// differing ones are conflicts unless `force` is the boolean true.
TEST_F(UpgradeTest, HarnessProfilesAgainstTheCatalog) {
  const std::string claude = Instruction("claude_code");
  const std::string claude_mode = Catalog("claude_code", "native_delegation_mode");
  const std::string codex = Instruction("codex");
  struct Case {
    const char* name;
    std::string profiles;
    json::Value params;
    std::string want;  // the answer without workflow_path
    bool rewritten;
  };
  // Catalog texts are spliced into expected JSON, so they must be quoted and escaped just as the
  // writer does it.
  auto q = [](const std::string& s) { return json::Write(json::Value(s)).value(); };
  // Starts with a comma because it is spliced in between `conflicts` and `status`. The answers are
  // compared as text, so the expected members stand in the order the writer gives, which here is
  // byte order of their names.
  const std::string note =
      R"(,"note":"workflow has no harness_profiles section; nothing to upgrade")";
  // One conflict holds back the whole file: in the case with profiles `a` and `b`, the mode of `b`
  // is listed under changes, yet the status is `refused_conflict` and nothing is written. A
  // conflict also keeps that status in a dry run, while the other statuses gain a `would_` form.
  const Case cases[] = {
      {"empty profiles", "{}", json::Obj({}),
       R"({"changes":[],"conflicts":[])" + note + R"(,"status":"no_changes"})", false},
      {"profiles as a list, dry run", "[]", json::Obj({{"dry_run", true}}),
       R"({"changes":[],"conflicts":[])" + note + R"(,"status":"would_no_changes"})", false},
      {"no profiles", "", json::Obj({}),
       R"({"changes":[],"conflicts":[])" + note + R"(,"status":"no_changes"})", false},
      {"missing native delegation is filled", R"({"p":{"tool_family":"claude_code"}})",
       json::Obj({}),
       R"({"changes":[{"field":"native_delegation.instruction","new_value":)" + q(claude) +
           R"(,"old_value":null,"profile_id":"p"},{"field":"native_delegation.mode","new_value":)" +
           q(claude_mode) +
           R"(,"old_value":null,"profile_id":"p"}],"conflicts":[],"status":"updated"})",
       true},
      {"the same as a dry run", R"({"p":{"tool_family":"claude_code"}})",
       json::Obj({{"dry_run", true}}),
       R"({"changes":[{"field":"native_delegation.instruction","new_value":)" + q(claude) +
           R"(,"old_value":null,"profile_id":"p"},{"field":"native_delegation.mode","new_value":)" +
           q(claude_mode) +
           R"(,"old_value":null,"profile_id":"p"}],"conflicts":[],"status":"would_update"})",
       false},
      {"a blank instruction is filled",
       R"({"p":{"tool_family":"codex","native_delegation":{"instruction":"  ","mode":null}}})",
       json::Obj({}),
       R"({"changes":[{"field":"native_delegation.instruction","new_value":)" + q(codex) +
           R"(,"old_value":"  ","profile_id":"p"}],"conflicts":[],"status":"updated"})",
       true},
      {"a different instruction is a conflict, also in a dry run",
       R"({"p":{"tool_family":"codex","native_delegation":{"instruction":"mine","mode":""}}})",
       json::Obj({{"dry_run", true}}),
       R"({"changes":[],"conflicts":[{"catalog_value":)" + q(codex) +
           R"(,"current_value":"mine","field":"native_delegation.instruction","profile_id":"p"}],)"
           R"("hint":"rerun with force to overwrite, or edit the profile to match the catalog )"
           R"(first","status":"refused_conflict"})",
       false},
      {"force given as text is no force",
       R"({"p":{"tool_family":"codex","native_delegation":{"instruction":"mine","mode":"x"}}})",
       json::Obj({{"force", "true"}}),
       R"({"changes":[],"conflicts":[{"catalog_value":)" + q(codex) +
           R"(,"current_value":"mine","field":"native_delegation.instruction","profile_id":"p"}],)"
           R"("hint":"rerun with force to overwrite, or edit the profile to match the catalog )"
           R"(first","status":"refused_conflict"})",
       false},
      {"force overwrites",
       R"({"p":{"tool_family":"codex","native_delegation":{"instruction":"mine","mode":"x"}}})",
       json::Obj({{"force", true}}),
       R"({"changes":[{"field":"native_delegation.instruction","forced":true,"new_value":)" +
           q(codex) +
           R"(,"old_value":"mine","profile_id":"p"}],"conflicts":[],"status":"updated"})",
       true},
      {"null and numbers are conflicts; the mode is still filled",
       R"({"a":{"tool_family":"codex","native_delegation":{"instruction":null,"mode":"m"}},)"
       R"("b":{"tool_family":"claude_code","native_delegation":{"instruction":3}}})",
       json::Obj({}),
       R"({"changes":[{"field":"native_delegation.mode","new_value":)" + q(claude_mode) +
           R"(,"old_value":null,"profile_id":"b"}],"conflicts":[{"catalog_value":)" + q(codex) +
           R"(,"current_value":null,"field":"native_delegation.instruction","profile_id":"a"},)"
           R"({"catalog_value":)" +
           q(claude) +
           R"(,"current_value":3,"field":"native_delegation.instruction","profile_id":"b"}],)"
           R"("hint":"rerun with force to overwrite, or edit the profile to match the catalog )"
           R"(first","status":"refused_conflict"})",
       false},
      {"unknown families and bodies that are no object stay",
       R"({"a":{"tool_family":"vim"},"b":"text","c":{}})", json::Obj({}),
       R"({"changes":[],"conflicts":[],"status":"no_changes"})", false},
      {"a document equal to the catalog",
       R"({"p":{"tool_family":"codex","native_delegation":)"
       R"({"instruction":)" +
           q(codex) + R"(,"mode":"any"}}})",
       json::Obj({}), R"({"changes":[],"conflicts":[],"status":"no_changes"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/flows/w.json";
    // The trailing blanks and line feed are no part of what a JSON writer would produce, so even a
    // rewrite with equal content would show in the byte comparison.
    const std::string before = Workflow(c.profiles) + "  \n";
    WriteTestFile(path, before);
    // Set explicitly so that the later check has a known mode to find, whatever the process umask
    // gave the new file.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    json::Value params = c.params;
    params["path"] = "flows/w.json";
    auto got = Call(params);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The request names the file relative to the repository, but the answer gives its absolute
    // path. That path differs with each temporary directory, so it is checked by itself and then
    // removed before the fixed texts are compared.
    EXPECT_EQ(textOf(*got, "workflow_path"), path);
    got->as_object().erase("workflow_path");
    EXPECT_EQ(json::Write(*got).value(), c.want);
    const std::string after = ReadTestFile(path);
    if (!c.rewritten) {
      EXPECT_EQ(after, before);
      continue;
    }
    json::ParseOptions options;
    options.exact_numbers = false;
    auto doc = json::Parse(after, options);
    ASSERT_TRUE(doc.ok());
    // Holds for the rewritten cases only, in which every profile has a known tool family and so
    // must end up with a `native_delegation` object.
    for (const auto& [id, body] : doc->find("harness_profiles")->as_object()) {
      const json::Value* native = body.find("native_delegation");
      ASSERT_NE(native, nullptr);
      EXPECT_NE(textOf(*native, "instruction"), "mine");
      // Asks for the member, not for a text in it: the blank instruction case starts with a null
      // mode, and its answer lists no change to that field.
      EXPECT_NE(native->find("mode"), nullptr);
    }
    EXPECT_EQ(after.back(), '\n');
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving permissions and the
    // set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its mode";
  }
  // No temporary file is left beside it.
  auto names = base::ListDir(root_ + "/flows");
  ASSERT_TRUE(names.ok());
  // All cases reuse the one name `w.json`, so any second entry would be a leftover of a write.
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->front().name, "w.json");
}

// Covers paths that are missing, absolute, escaping, linked or of the wrong kind, then documents
// that cannot be upgraded. Last come the other parameter names for the file and a call without row
// queries.
TEST_F(UpgradeTest, TargetsAndDocumentsThatAreRefused) {
  WriteTestFile(root_ + "/flows/null.json", R"({"schema_version":null})");
  WriteTestFile(root_ + "/flows/v11.json", Workflow("{}", "\"corvanel.workflow.v1.1\""));
  WriteTestFile(root_ + "/flows/list.json", "[1]");
  WriteTestFile(root_ + "/flows/broken.json", "{");
  // This profile lacks its instruction, so an upgrade that followed a link to it would have
  // something to fill in, and the comparison near the end of the test would notice.
  WriteTestFile(outside_ + "/w.json", Workflow(R"({"p":{"tool_family":"codex"}})"));
  ASSERT_EQ(mkdir((root_ + "/flows/dir.json").c_str(), 0755), 0);
  // Two kinds of link are needed: here the last component is the link, while `out` below is a
  // linked directory on the way to a file that is itself regular.
  ASSERT_EQ(symlink((outside_ + "/w.json").c_str(), (root_ + "/flows/link.json").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
  struct Case {
    const char* path;
    std::string want;
  };
  // The field path tells the stage of the refusal. Malformed or escaping paths fail while the
  // target is resolved, with `files.path`; a target that is absent or of the wrong kind fails with
  // `path`; a null version fails with `schema_version`.
  const Case cases[] = {
      {"", "workflow.upgrade requires path @path"},
      {"/etc/passwd", "path must be repo-relative @files.path"},
      {"flows/../../x.json",
       "path must not escape the repository or target .git/.corvanel @files.path"},
      {"flows/none.json",
       "workflow upgrade target does not exist: " + root_ + "/flows/none.json @path"},
      {"flows/dir.json",
       "workflow upgrade target is not a regular file: " + root_ + "/flows/dir.json @path"},
      {"flows/link.json",
       "workflow upgrade target is not a regular file: " + root_ + "/flows/link.json @path"},
      {"out/w.json",
       "workflow upgrade target is not a regular file: " + root_ + "/out/w.json @path"},
      {"flows/null.json", "workflow config must declare schema_version @schema_version"},
      {"flows/list.json", "workflow JSON is invalid: not a JSON object @path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answer(json::Obj({{"path", c.path}})), c.want) << c.path;
  }
  // The parser's own words follow the prefix, so only the start is compared; rfind with position 0
  // returns 0 exactly when the text begins with it.
  EXPECT_EQ(
      Answer(json::Obj({{"path", "flows/broken.json"}})).rfind("workflow JSON is invalid: ", 0),
      0u);
  // The harness mode takes any version; workflow and workflow_path name the file too.
  EXPECT_NE(Answer(json::Obj({{"workflow", "flows/v11.json"}})).find("\"no_changes\""),
            std::string::npos);
  // An empty `path` counts as not given, so the next name is used instead of being refused.
  EXPECT_NE(
      Answer(json::Obj({{"path", ""}, {"workflow_path", "flows/v11.json"}})).find("\"no_changes\""),
      std::string::npos);
  EXPECT_EQ(ReadTestFile(outside_ + "/w.json"), Workflow(R"({"p":{"tool_family":"codex"}})"));
  // Calls Upgrade directly, since the handler takes its runner by reference and cannot be given a
  // null one. The initializer sets only Path; the flags keep their false defaults.
  EXPECT_EQ(
      Upgrade(ctx(), nullptr, "repo_up", root_, UpgradeOptions{"flows/v11.json"}).error().text(),
      "workflow upgrade cannot verify non-terminal runs because daemon PostgreSQL query "
      "access is unavailable");
}

// Mixes runs in several states, under both spellings of the path, to show which ones block. Then
// it finishes the blocking runs and repeats the call to show that the upgrade goes ahead.
TEST_F(UpgradeTest, RunsThatHaveNotFinishedBlockTheUpgrade) {
  const std::string path = root_ + "/flows/w.json";
  const std::string before =
      R"({"schema_version":"corvanel.workflow.v1","jobs":[{"id":"a"}],"edges":[],)"
      R"("harness_profiles":{"p":{"tool_family":"claude_code"}}})";
  WriteTestFile(path, before);
  // `run_b` is seeded before `run_a` and with the relative path where the other has the absolute
  // one. The expected `run_a, run_b` therefore shows both that either spelling matches and that
  // the order is by id, not by insertion.
  RunFrom("run_b", "running", "flows/w.json");
  RunFrom("run_a", "needs_branch_confirmation", path);
  RunFrom("run_c", "completed", "flows/w.json");
  RunFrom("run_d", "failed", path);
  RunFrom("run_e", "canceled", "flows/w.json");
  RunFrom("run_f", "running", "flows/other.json");
  // A paused run is still unfinished and must go on blocking.
  Exec("UPDATE corvaneld.runs SET paused_at = now() WHERE run_id = 'run_b'");

  // Byte order puts the absolute path first, since `/` sorts before `f`. A path outside the root
  // has no relative form and gives a single candidate.
  EXPECT_EQ(workflowSourcePathCandidates(root_, path),
            (std::vector<std::string>{path, "flows/w.json"}));
  EXPECT_EQ(workflowSourcePathCandidates(root_, "/elsewhere/w.json"),
            std::vector<std::string>{"/elsewhere/w.json"});

  // A call that would write fails with an error, while a preview succeeds and reports the same
  // runs in its answer. Phase mode without `apply` is a preview even though `dry_run` is not
  // given.
  EXPECT_EQ(Answer(json::Obj({{"path", "flows/w.json"}})),
            std::string(kRefuseRunning) + "run_a, run_b @path");
  const std::string dry = Answer(json::Obj({{"path", "flows/w.json"}, {"dry_run", true}}));
  EXPECT_NE(dry.find(R"("running_runs":["run_a","run_b"],"status":"would_refuse_running")"),
            std::string::npos)
      << dry;
  const std::string phases = Answer(json::Obj({{"path", "flows/w.json"}, {"add_phases", true}}));
  EXPECT_NE(phases.find(R"("running_runs":["run_a","run_b"],"status":"would_refuse_running")"),
            std::string::npos)
      << phases;
  EXPECT_EQ(Answer(json::Obj({{"path", "flows/w.json"}, {"add_phases", true}, {"apply", true}})),
            std::string(kRefuseRunning) + "run_a, run_b @path");
  EXPECT_EQ(ReadTestFile(path), before);

  // A conflict is reported before the runs in a dry run.
  WriteTestFile(
      path, Workflow(R"({"p":{"tool_family":"codex","native_delegation":{"instruction":"x"}}})"));
  EXPECT_NE(
      Answer(json::Obj({{"path", "flows/w.json"}, {"dry_run", true}})).find("refused_conflict"),
      std::string::npos);

  // Of the runs prepared from this file, all are now completed, failed or canceled. `run_f` is
  // still running but came from another file, so it must not block.
  Exec("UPDATE corvaneld.runs SET state = 'completed' WHERE run_id IN ('run_a', 'run_b')");
  WriteTestFile(path, before);
  EXPECT_NE(Answer(json::Obj({{"path", "flows/w.json"}})).find("\"status\":\"updated\""),
            std::string::npos);
  EXPECT_NE(ReadTestFile(path), before);
}

// Takes a version 1 document through preview, write and a second attempt, then tries one that
// already declares phases.
TEST_F(UpgradeTest, AddPhasesPreviewsAndWritesOnlyWithApply) {
  const std::string path = root_ + "/flows/w.json";
  // The number is spelled `2.50` on purpose: its trailing zero shows whether the rewrite keeps the
  // spelling or only the value.
  const std::string v1 =
      R"({"schema_version":"corvanel.workflow.v1","jobs":[{"id":"a_1"},{"id":"b_1"}],)"
      R"("edges":[{"from":"a_1","to":"b_1"}],"ratio":2.50})";
  WriteTestFile(path, v1);
  const std::string preview = Answer(json::Obj({{"path", "flows/w.json"}, {"add_phases", true}}));
  EXPECT_NE(preview.find(R"("hint":"rerun with --apply to write the rewritten workflow")"),
            std::string::npos)
      << preview;
  EXPECT_NE(preview.find(R"("mode":"add_phases")"), std::string::npos);
  EXPECT_NE(preview.find(R"("status":"would_update")"), std::string::npos);
  EXPECT_EQ(ReadTestFile(path), v1);

  const std::string applied =
      Answer(json::Obj({{"path", "flows/w.json"}, {"add_phases", true}, {"apply", true}}));
  EXPECT_NE(applied.find(R"("status":"updated")"), std::string::npos) << applied;
  EXPECT_EQ(applied.find("hint"), std::string::npos);
  const std::string written = ReadTestFile(path);
  // The expectation is computed from the original text rather than from the file, which has been
  // replaced by now.
  const json::Flat doc = json::ParseFlat(v1).value();
  auto want = inferPhaseUpgrade(doc);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(written, want->Content());
  // Numbers are read as doubles, so `2.50` is written back as `2.5`.
  EXPECT_NE(written.find("\"ratio\": 2.5,\n"), std::string::npos) << written;

  // Now phased: refused on its version, even with apply.
  EXPECT_EQ(
      Answer(json::Obj({{"path", "flows/w.json"}, {"add_phases", true}})),
      "workflow upgrade --add-phases only accepts corvanel.workflow.v1 inputs @schema_version");
  // A version 1 document that declares phases is answered before the runs are looked at.
  const std::string declared =
      R"({"schema_version":"corvanel.workflow.v1","phases":[{"id":"p"}],"jobs":[],"edges":[]})";
  WriteTestFile(path, declared);
  // This run would block a write. The answer below is still `no_changes` and not a refusal, which
  // shows that the declared phases are noticed first.
  RunFrom("run_x", "running", "flows/w.json");
  EXPECT_EQ(Answer(json::Obj({{"path", "flows/w.json"}, {"add_phases", true}, {"apply", true}})),
            R"({"edges_rewritten":[],"jobs_inserted":[],"jobs_relabelled":[],"mode":"add_phases",)"
            R"("phases_added":[],"status":"no_changes","warnings":["workflow already declares )"
            R"(phases"],"workflow_path":")" +
                path + R"("})");
  EXPECT_EQ(ReadTestFile(path), declared);
}

}  // namespace
}  // namespace corvaneld::generation
