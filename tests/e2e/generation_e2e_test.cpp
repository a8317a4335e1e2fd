// The generation methods of the built daemon, over its socket, writing scaffolds into a
// registered git repository in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// Calls workflow.init, workflow.generate, its preview and workflow.upgrade on a real git
// repository, then compares the answers with the files on disk. The fixture sets up the repository
// next to an empty outside directory and checks after each test that nothing leaked into it. Tests
// usually build a specification with Spec, change a few members, and read refusals as one line
// through Failure. Results are then carried further, into validation, prepared runs and started
// ones, so a scaffold must be usable and not just written. Tree leaves out .git, so a repository
// without generated files lists as empty.
std::vector<std::string> Tree(const std::string& dir) { return testing::FileTree(dir, ".git"); }

// A complete specification that is accepted as it stands. Tests vary the scaffold root to keep
// outputs apart, and overwrite members of the returned value to provoke a refusal or select
// another shape.
json::Value Spec(const std::string& scaffold_root) {
  return json::Obj({{"schema_version", "corvanel.workflow_generator.v1"},
                    {"shape", "review"},
                    {"lane_set", "local"},
                    {"workflow_id", "gen-e2e"},
                    {"name", "Generated"},
                    {"workflow_version", "2026-01-02"},
                    {"branch", json::Obj({{"mode", "confirm"}, {"suggested_name", "gen"}})},
                    {"scaffold_root", scaffold_root},
                    {"artifact_root", "docs/gen"}});
}

// TearDown holds two rules for every test here: no temporary file stays in the repository, and the
// outside directory ends empty. A test that puts something outside must remove it itself.
class GenerationE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // Returning early leaves repo_ empty, which TearDown takes as the sign that there is nothing
    // to inspect.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = tmp_.Join("repo");
    outside_ = tmp_.Join("outside");
    ASSERT_EQ(mkdir(repo_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    // A fatal failure inside a helper ends just the helper, so the wrapper is needed to stop SetUp
    // as well.
    ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo_));
    ASSERT_NO_FATAL_FAILURE(StartForRepository("repo_gen", repo_, "identity:gen", "gen"));
  }

  void TearDown() override {
    // The path is set before the directories are made, so it is non-empty for every test that got
    // past the base SetUp.
    if (!repo_.empty()) {
      // No test leaves a temporary file behind, nor anything outside the repository.
      for (const auto& entry : Tree(repo_)) {
        EXPECT_EQ(entry.find(".tmp."), std::string::npos) << entry;
      }
      EXPECT_EQ(Tree(outside_), std::vector<std::string>{});
    }
    DaemonTest::TearDown();
  }

  // The answer's data with "code: message" and the details of a failure.
  std::string Failure(const std::string& method, json::Value params) {
    // Raw hands back the whole answer, failed or not, so a refusal can be examined here instead of
    // failing the test at once.
    json::Value r = Raw(method, std::move(params));
    // The marker cannot equal an expected refusal, so a call that wrongly succeeds fails the
    // comparison and prints its answer.
    if (IsOk(r)) return "<succeeded> " + CanonicalText(r);
    return Str(r, {"data", "code"}) + ": " + Str(r, {"data", "message"}) + " " +
           Text(At(r, {"data", "details"}));
  }

  // Reduces each planned write to "path status" in the daemon's order, so a whole preview compares
  // against a plain list.
  std::vector<std::string> Statuses(const json::Value& preview) {
    std::vector<std::string> out;
    for (const auto& p : At(preview, {"planned_writes"}).as_array()) {
      out.push_back(Str(p, {"path"}) + " " + Str(p, {"status"}));
    }
    return out;
  }

  TempDir tmp_;
  std::string repo_;
  // Stands for everything beyond the repository: links planted by the tests point here, and a
  // write that followed one would show up.
  std::string outside_;
};

// Follows the starter from its creation to a started run, then tries the refusals and the other
// parameter names init takes.
TEST_F(GenerationE2E, InitWritesAStarterThatValidatesAndStartsARun) {
  json::Value init = Ok("workflow.init", json::Obj({{"path", "flows/starter"}}));
  // The whole answer is compared as text, so the order of the files and the relative form of both
  // paths are part of what is fixed here.
  EXPECT_EQ(
      Text(init),
      R"({"files":["roles/author.md","roles/reviewer.md","prompts/draft.md",)"
      R"("prompts/review.md","prompts/apply.md","workflow.json"],"path":"flows/starter",)"
      R"("status":"created","style":"review","workflow_path":"flows/starter/workflow.json"})");
  // Directories are listed with a trailing slash, so one created without need would also show up.
  EXPECT_EQ(Tree(repo_), (std::vector<std::string>{
                             "flows/", "flows/starter/", "flows/starter/prompts/",
                             "flows/starter/prompts/apply.md", "flows/starter/prompts/draft.md",
                             "flows/starter/prompts/review.md", "flows/starter/roles/",
                             "flows/starter/roles/author.md", "flows/starter/roles/reviewer.md",
                             "flows/starter/workflow.json"}));
  struct stat st;
  ASSERT_EQ(stat((repo_ + "/flows/starter/workflow.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits, so the mode must be exactly 0644 with none of them
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The id is the last part of the path with "-starter" added: flows/starter gives
  // starter-starter, and docs/flows/triage below gives triage-starter.
  EXPECT_EQ(
      Text(Ok("workflow.validate", json::Obj({{"workflow_path", "flows/starter/workflow.json"}}))),
      R"({"valid":true,"workflow_id":"starter-starter"})");
  StartRun("flows/starter/workflow.json", "corvanel/starter");

  // A second init into the same directory refuses and names what exists.
  EXPECT_EQ(Failure("workflow.init", json::Obj({{"path", "flows/starter"}, {"style", "minimal"}})),
            "workflow_error: workflow generate refuses to overwrite existing files "
            R"({"field_path":"files","hint":"flows/starter/workflow.json, )"
            R"(flows/starter/roles/author.md, flows/starter/prompts/draft.md"})");
  // One step up cancels "flows" and the second leaves the repository, so the path is refused after
  // its dots are resolved.
  EXPECT_EQ(Failure("workflow.init", json::Obj({{"path", "flows/../../x"}})),
            "workflow_error: path must not escape the repository or target .git/.corvanel "
            R"({"field_path":"path"})");
  // The path may also be given as target, and below as scaffold_root. The style is spelled with a
  // hyphen, so the underscore form is unknown.
  EXPECT_EQ(Failure("workflow.init", json::Obj({{"target", "flows/y"}, {"style", "code_change"}})),
            R"(workflow_error: unknown workflow style: "code_change" {"field_path":"style"})");
  // An empty path gets the same answer as one that was left out.
  EXPECT_EQ(Failure("workflow.init", json::Obj({{"path", ""}})),
            R"(schema_invalid: workflow.init requires path {"field_path":"path"})");
  json::Value code =
      Ok("workflow.init",
         json::Obj({{"scaffold_root", "docs/flows/triage"}, {"style", "code-change"}}));
  EXPECT_EQ(Str(code, {"style"}), "code-change");
  const std::string triage = ReadTestFile(repo_ + "/docs/flows/triage/workflow.json");
  EXPECT_NE(triage.find(R"("workflow_id": "triage-starter")"), std::string::npos) << triage;
  EXPECT_NE(triage.find("docs/workflows/triage/"), std::string::npos);
}

// Takes one specification through preview, write, second preview and second write, so each status
// is seen to follow from what is on disk.
TEST_F(GenerationE2E, PreviewGenerateAndNeverOverwrite) {
  const json::Value spec = Spec("flows/gen");
  json::Value before = Ok("workflow.generate.preview", json::Obj({{"spec", spec}}));
  // The order is part of the expectation; further down, a planned write is picked by its index in
  // this list.
  const std::vector<std::string> want_create = {
      "flows/gen/workflow.json would_create",     "flows/gen/roles/author.md would_create",
      "flows/gen/roles/reviewer.md would_create", "flows/gen/prompts/apply.md would_create",
      "flows/gen/prompts/draft.md would_create",  "flows/gen/prompts/review.md would_create"};
  EXPECT_EQ(Statuses(before), want_create);
  EXPECT_EQ(Str(before, {"validation", "workflow_id"}), "gen-e2e");
  // A preview leaves the repository untouched, down to its directories.
  EXPECT_EQ(Tree(repo_), std::vector<std::string>{});

  // The confirmation must be the JSON value true; the string "true" does not count.
  EXPECT_EQ(Failure("workflow.generate", json::Obj({{"spec", spec}, {"confirm_write", "true"}})),
            R"(schema_invalid: confirm_write must be true {"field_path":"confirm_write"})");
  EXPECT_EQ(Failure("workflow.generate", json::Obj({{"confirm_write", true}})),
            R"(schema_invalid: missing spec object {"field_path":"spec"})");
  json::Value written =
      Ok("workflow.generate", json::Obj({{"spec", spec}, {"confirm_write", true}}));
  EXPECT_EQ(Str(written, {"status"}), "created");
  // Generate answers with absolute paths, whereas init answers with paths relative to the
  // repository.
  EXPECT_EQ(Str(written, {"path"}), repo_ + "/flows/gen");
  EXPECT_EQ(Str(written, {"workflow_path"}), repo_ + "/flows/gen/workflow.json");
  EXPECT_EQ(At(written, {"files"}).as_array().size(), 6u);

  json::Value after = Ok("workflow.generate.preview", json::Obj({{"spec", spec}}));
  for (const auto& p : At(after, {"planned_writes"}).as_array()) {
    EXPECT_EQ(Str(p, {"status"}), "unchanged") << Str(p, {"path"});
    // Unchanged means that the digest of the file on disk equals the digest of the content that
    // would be written.
    EXPECT_EQ(Str(p, {"existing_sha256"}), Str(p, {"content_sha256"}));
  }
  const std::string workflow = ReadTestFile(repo_ + "/flows/gen/workflow.json");
  // Files with identical content are refused too. The hint stops at five names, so of the six
  // existing files prompts/review.md is not listed.
  EXPECT_EQ(
      Failure("workflow.generate", json::Obj({{"spec", spec}, {"confirm_write", true}})),
      "workflow_error: workflow generate refuses to overwrite existing files "
      R"({"field_path":"files","hint":"flows/gen/workflow.json, flows/gen/roles/author.md, )"
      R"(flows/gen/roles/reviewer.md, flows/gen/prompts/apply.md, flows/gen/prompts/draft.md"})");
  EXPECT_EQ(ReadTestFile(repo_ + "/flows/gen/workflow.json"), workflow);

  // A changed file shows as would_overwrite with its diff.
  WriteTestFile(repo_ + "/flows/gen/prompts/draft.md", "mine\n");
  json::Value changed = Ok("workflow.generate.preview", json::Obj({{"spec", spec}}));
  // Index 4 is prompts/draft.md, the fifth entry of the list above.
  const json::Value& draft = At(changed, {"planned_writes"}).as_array()[4];
  EXPECT_EQ(Str(draft, {"status"}), "would_overwrite");
  // The header names the same path twice, then come the removed line and the first added one. The
  // generated text after that is left open.
  EXPECT_EQ(Str(draft, {"diff"})
                .rfind("--- flows/gen/prompts/draft.md\n+++ flows/gen/prompts/"
                       "draft.md\n-mine\n+",
                       0),
            0u)
      << Str(draft, {"diff"});

  // A bad specification is reported before the repository is looked up; a disabled repository
  // still previews but cannot be written to.
  json::Value bad = spec;
  // Two faults are combined in one request, an unknown shape and an unregistered repository, so
  // the code in the answer tells which was checked first.
  bad["shape"] = "nope";
  json::Value r = client_->Call(
      "workflow.generate",
      json::Obj({{"repository_id", "repo_missing"}, {"spec", bad}, {"confirm_write", true}}),
      token_);
  EXPECT_EQ(Str(r, {"data", "code"}), "workflow_error") << CanonicalText(r);
  // The state is changed directly in the table while the daemon keeps running, so the next calls
  // must notice it.
  Exec("UPDATE corvaneld.repositories SET state = 'disabled' WHERE repository_id = 'repo_gen'");
  EXPECT_EQ(
      Statuses(Ok("workflow.generate.preview", json::Obj({{"spec", Spec("flows/other")}}))),
      (std::vector<std::string>{
          "flows/other/workflow.json would_create", "flows/other/roles/author.md would_create",
          "flows/other/roles/reviewer.md would_create", "flows/other/prompts/apply.md would_create",
          "flows/other/prompts/draft.md would_create",
          "flows/other/prompts/review.md would_create"}));
  // The trailing null is the text of the details, which this refusal does not have.
  EXPECT_EQ(Failure("workflow.generate",
                    json::Obj({{"spec", Spec("flows/other")}, {"confirm_write", true}})),
            "repo_not_registered: daemon RPC repository is not registered null");
}

// A request far over the job cap, with a fault further on, is answered with the cap's refusal by
// both methods, and nothing is written.
TEST_F(GenerationE2E, OverTheJobCapIsRefusedWithItsMessage) {
  // The tracks t0 to t11999 already exceed the cap of 10000 jobs before the fault at the end is
  // reached.
  json::Value tracks = json::Value::EmptyArray();
  for (int i = 0; i < 12000; i++) {
    tracks.push_back(json::Obj({{"id", "t" + std::to_string(i)}, {"shape", "minimal"}}));
  }
  // Repeats the id t0. An answer about the duplicate instead of the cap would mean that the whole
  // oversized list was examined first.
  tracks.push_back(json::Obj({{"id", "t0"}, {"shape", "minimal"}}));
  json::Value spec = Spec("flows/big");
  spec["shape"] = "multi_phase";
  spec["options"] = json::Obj(
      {{"phases", json::Arr({json::Obj({{"id", "p"}, {"name", "P"}, {"tracks", tracks}})})}});
  // The same parameters serve both methods; the preview does not object to confirm_write.
  for (const char* method : {"workflow.generate.preview", "workflow.generate"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Failure(method, json::Obj({{"spec", spec}, {"confirm_write", true}})),
              R"(workflow_error: generated workflow exceeds 10000 jobs {"field_path":"spec"})");
  }
  EXPECT_EQ(Tree(repo_), std::vector<std::string>{});
}

// A link planted in the repository leads neither a read nor a write outside it.
TEST_F(GenerationE2E, LinksAreNeverFollowed) {
  // At the target: pointing at the daemon's token file.
  const std::string token_file = ReadTestFile(daemon_->token_path());
  ASSERT_EQ(mkdir((repo_ + "/flows").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((repo_ + "/flows/x").c_str(), 0755), 0);
  // The link sits exactly where the scaffold's workflow.json would go, so following it would
  // either show the token in a diff or overwrite it.
  ASSERT_EQ(symlink(daemon_->token_path().c_str(), (repo_ + "/flows/x/workflow.json").c_str()), 0);
  const std::string at_target =
      Failure("workflow.generate.preview", json::Obj({{"spec", Spec("flows/x")}}));
  // The start of the message is fixed and the reason after it is left open; the field is checked
  // separately.
  EXPECT_EQ(at_target.rfind("workflow_error: generated path cannot be inspected: ", 0), 0u)
      << at_target;
  EXPECT_NE(at_target.find(R"({"field_path":"files.path"})"), std::string::npos) << at_target;
  // The refusal itself must not carry the token it was pointed at.
  EXPECT_EQ(at_target.find(token_), std::string::npos);
  // Writing is refused with the very same text as the preview, because at_target serves as the
  // expected value.
  EXPECT_EQ(
      Failure("workflow.generate", json::Obj({{"spec", Spec("flows/x")}, {"confirm_write", true}})),
      at_target);
  // The link is still in place and no role or prompt file was written beside it, so the refusal
  // came before the first write.
  EXPECT_EQ(Tree(repo_), (std::vector<std::string>{"flows/", "flows/x/", "flows/x/workflow.json"}));
  EXPECT_EQ(ReadTestFile(daemon_->token_path()), token_file);

  // At a parent directory: pointing outside the repository.
  ASSERT_EQ(symlink(outside_.c_str(), (repo_ + "/flows/out").c_str()), 0);
  for (const char* method : {"workflow.generate.preview", "workflow.generate"}) {
    SCOPED_TRACE(method);
    // The target lies below the link, so creating its directory "w" would already be a write
    // outside. TearDown checks that none appeared.
    const std::string refused =
        Failure(method, json::Obj({{"spec", Spec("flows/out/w")}, {"confirm_write", true}}));
    EXPECT_EQ(refused.rfind("workflow_error: generated path cannot be inspected: ", 0), 0u)
        << refused;
  }
  const std::string init = Failure("workflow.init", json::Obj({{"path", "flows/out/w"}}));
  EXPECT_EQ(init.rfind("workflow_error: generated path cannot be inspected: ", 0), 0u) << init;
}

// A version 1 workflow with one harness profile; `native` is the profile's native_delegation.
std::string UpgradableWorkflow(const std::string& native) {
  // An empty argument leaves native_delegation out altogether, which is how a test asks for a
  // profile the upgrade has to fill.
  std::string profile = R"({"tool_family": "claude_code")";
  if (!native.empty()) profile += R"(, "native_delegation": )" + native;
  profile += "}";
  // The details matter to the tests: the job ids share the prefixes design and build, from which
  // phases are formed, and 2.50 shows how numbers are written back. Its branch mode is confirm, so
  // a run needs a branch confirmed before it starts.
  return R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "up", "workflow_version": "1",
  "name": "Upgrade", "branch": {"mode": "confirm", "suggested_name": "up"}, "coordinator": {},
  "lanes": {"author": {}, "reviewer": {}}, "roles": {"writer": {}, "reviewer": {}},
  "context_docs": [], "parallelism": {"max_parallel": 2.50},
  "harness_profiles": {"p": )" +
         profile + R"(},
  "jobs": [
    {"id": "design_draft", "type": "draft", "role_id": "writer", "lane_id": "author"},
    {"id": "design_review", "type": "review", "role_id": "reviewer", "lane_id": "reviewer"},
    {"id": "build_impl", "type": "build", "role_id": "writer", "lane_id": "author"},
    {"id": "build_test", "type": "test", "role_id": "writer", "lane_id": "author"}],
  "edges": [
    {"from": "design_draft", "to": "design_review", "on": "completed"},
    {"from": "design_review", "to": "build_impl", "on": "completed"},
    {"from": "build_impl", "to": "build_test", "on": "completed"}],
  "cycles": []}
)";
}

// The file is written afresh before each stage, so every upgrade starts from a known profile: one
// to be filled, one that conflicts, and one that is held by a run.
TEST_F(GenerationE2E, UpgradeReconcilesHarnessProfilesAndRespectsRuns) {
  ASSERT_EQ(mkdir((repo_ + "/flows").c_str(), 0755), 0);
  const std::string path = repo_ + "/flows/up.json";
  WriteTestFile(path, UpgradableWorkflow(""));

  // Filled from the catalog: the instruction and the mode.
  json::Value filled = Ok("workflow.upgrade", json::Obj({{"path", "flows/up.json"}}));
  EXPECT_EQ(Str(filled, {"status"}), "updated") << Text(filled);
  EXPECT_EQ(Str(filled, {"workflow_path"}), path);
  ASSERT_EQ(At(filled, {"changes"}).as_array().size(), 2u);
  // The first change carries the catalog's instruction. It is kept to build the expected answer of
  // the forced upgrade, so the catalog text need not be repeated here.
  const std::string catalog = Str(At(filled, {"changes"}).as_array()[0], {"new_value"});
  EXPECT_FALSE(catalog.empty());
  // The file had 2.50, so the upgrade writes numbers back in their shortest form.
  EXPECT_NE(ReadTestFile(path).find("\"max_parallel\": 2.5\n"), std::string::npos);
  // A second upgrade finds nothing left to fill, so repeating it is harmless.
  EXPECT_EQ(Str(Ok("workflow.upgrade", json::Obj({{"path", "flows/up.json"}})), {"status"}),
            "no_changes");

  // A differing instruction is refused without force and replaced with it.
  WriteTestFile(path, UpgradableWorkflow(R"({"instruction": "mine", "mode": "preferred"})"));
  const std::string mine = ReadTestFile(path);
  json::Value conflict = Ok("workflow.upgrade", json::Obj({{"path", "flows/up.json"}}));
  // The conflict is a status in a successful answer, unlike the refusal for a running workflow,
  // which is an error.
  EXPECT_EQ(Str(conflict, {"status"}), "refused_conflict");
  EXPECT_EQ(Str(conflict, {"hint"}),
            "rerun with force to overwrite, or edit the profile to match the catalog first");
  EXPECT_EQ(ReadTestFile(path), mine);
  json::Value forced =
      Ok("workflow.upgrade", json::Obj({{"path", "flows/up.json"}, {"force", true}}));
  EXPECT_EQ(Str(forced, {"status"}), "updated");
  // One change is reported, not two: the mode was already "preferred", so forcing touches the
  // instruction alone.
  EXPECT_EQ(Text(At(forced, {"changes"})),
            R"([{"field":"native_delegation.instruction","forced":true,"new_value":)" +
                Text(json::Value(catalog)) + R"(,"old_value":"mine","profile_id":"p"}])");

  // While a run prepared from the file is not finished, nothing changes; once it ended, it does.
  WriteTestFile(path, UpgradableWorkflow(""));
  const std::string before = ReadTestFile(path);
  // Preparing is enough to hold the file; the run is never started here.
  const std::string run_id =
      Str(Ok("run.prepare", json::Obj({{"workflow", "flows/up.json"}})), {"run_id"});
  EXPECT_EQ(Failure("workflow.upgrade", json::Obj({{"path", "flows/up.json"}})),
            "workflow_error: workflow upgrade refuses to mutate a workflow with non-terminal "
            "runs: " +
                run_id + R"( {"field_path":"path"})");
  // A dry run reports the obstacle as a status and names the runs, where the real call fails. The
  // file is named through workflow_path this time, which is accepted as well.
  json::Value dry =
      Ok("workflow.upgrade", json::Obj({{"workflow_path", "flows/up.json"}, {"dry_run", true}}));
  EXPECT_EQ(Str(dry, {"status"}), "would_refuse_running");
  EXPECT_EQ(Text(At(dry, {"running_runs"})), "[\"" + run_id + "\"]");
  // The other kind of upgrade, adding phases, respects the run in the same way.
  EXPECT_EQ(Failure("workflow.upgrade",
                    json::Obj({{"path", "flows/up.json"}, {"add_phases", true}, {"apply", true}})),
            "workflow_error: workflow upgrade refuses to mutate a workflow with non-terminal "
            "runs: " +
                run_id + R"( {"field_path":"path"})");
  EXPECT_EQ(ReadTestFile(path), before);
  // Cancelling ends the run, which releases the file for the upgrade that follows.
  Ok("run.cancel", json::Obj({{"run_id", run_id}, {"reason", "done with it"}}));
  EXPECT_EQ(Str(Ok("workflow.upgrade", json::Obj({{"path", "flows/up.json"}})), {"status"}),
            "updated");
}

// Shows the rewrite first without and then with apply, and proves the result by validating it and
// starting a run from it.
TEST_F(GenerationE2E, AddPhasesRewritesAVersionOneWorkflowThatValidates) {
  ASSERT_EQ(mkdir((repo_ + "/flows").c_str(), 0755), 0);
  const std::string path = repo_ + "/flows/up.json";
  WriteTestFile(path, UpgradableWorkflow(""));
  const std::string v1 = ReadTestFile(path);

  // Without apply the answer describes the rewrite and the file stays as it was.
  json::Value preview =
      Ok("workflow.upgrade", json::Obj({{"path", "flows/up.json"}, {"add_phases", true}}));
  EXPECT_EQ(Str(preview, {"status"}), "would_update");
  EXPECT_EQ(Str(preview, {"hint"}), "rerun with --apply to write the rewritten workflow");
  EXPECT_EQ(ReadTestFile(path), v1);

  json::Value applied =
      Ok("workflow.upgrade",
         json::Obj({{"path", "flows/up.json"}, {"add_phases", true}, {"apply", true}}));
  EXPECT_EQ(Str(applied, {"status"}), "updated");
  // The part of a job id before the underscore makes the phase: design_draft and design_review
  // become phase_design, and the build jobs phase_build. Each phase gains a synthesis job.
  EXPECT_EQ(
      Text(At(applied, {"phases_added"})),
      R"([{"id":"phase_design","name":"Design","synthesis_job_id":"phase_design__synthesis"},)"
      R"({"id":"phase_build","name":"Build","synthesis_job_id":"phase_build__synthesis"}])");
  // Of the three edges just design_review to build_impl crosses from one phase into the next, so
  // it alone is moved to leave from the synthesis job. Edges within a phase keep their ends.
  EXPECT_EQ(
      Text(At(applied, {"edges_rewritten"})),
      R"([{"from":"phase_design__synthesis","rewritten_from":"design_review","to":"build_impl"}])");
  const std::string phased = ReadTestFile(path);
  EXPECT_NE(phased.find(R"("schema_version": "corvanel.workflow.v1.1")"), std::string::npos);
  EXPECT_EQ(Text(Ok("workflow.validate", json::Obj({{"workflow_path", "flows/up.json"}}))),
            R"({"valid":true,"workflow_id":"up"})");
  StartRun("flows/up.json", "up");
}

// Synthesis-like jobs phased by add_phases: the run prepared from the converted workflow keeps
// every dependency of the version 1 workflow, and none of its jobs waits on itself. One phase
// holds two of them in a line; in the other, the job that follows every other job of its phase
// also waits for a job of the phase before.
TEST_F(GenerationE2E, AddPhasesKeepsEveryDependencyOfSynthesisLikeJobs) {
  // Each shape is converted, prepared and started. Between these steps the run's graph is compared
  // with the version 1 dependencies, since a conversion could validate and still lose one or close
  // a loop.
  ASSERT_EQ(mkdir((repo_ + "/flows").c_str(), 0755), 0);
  struct Shape {
    const char* file;
    std::vector<std::pair<std::string, std::string>> jobs;  // id, title
    // Pairs of job ids, the second waiting for the first. They become the edges of the version 1
    // document and later the expectation for the run.
    std::vector<std::pair<std::string, std::string>> dependencies;
  };
  // In the first, final_synthesis and final_consolidate share the phase "final" and follow each
  // other. In the second, a_merge closes the phase "a" after a_1 but also waits for z_0 from the
  // phase "z"; its title, not its id, speaks of consolidating.
  const Shape shapes[] = {
      {"flows/two.json",
       {{"build_a", ""},
        {"build_b", ""},
        {"final_synthesis", ""},
        {"final_consolidate", ""},
        {"ship_x", ""}},
       {{"build_a", "final_synthesis"},
        {"build_b", "final_synthesis"},
        {"final_synthesis", "final_consolidate"},
        {"final_consolidate", "ship_x"}}},
      {"flows/entered.json",
       {{"z_0", ""}, {"a_1", ""}, {"a_merge", "Consolidate results"}},
       {{"z_0", "a_merge"}, {"a_1", "a_merge"}}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.file);
    // The common document supplies lanes, roles and branch; its jobs and edges are replaced below.
    auto v1 = json::Parse(UpgradableWorkflow(""));
    ASSERT_TRUE(v1.ok());
    json::Value doc = *v1;
    json::Value jobs = json::Value::EmptyArray();
    for (const auto& [id, title] : shape.jobs) {
      json::Value job =
          json::Obj({{"id", id}, {"type", "build"}, {"role_id", "writer"}, {"lane_id", "author"}});
      // The title is left out when empty, so jobs without one look like ordinary version 1 jobs.
      if (!title.empty()) job["title"] = title;
      jobs.push_back(std::move(job));
    }
    json::Value edges = json::Value::EmptyArray();
    for (const auto& [from, to] : shape.dependencies) {
      edges.push_back(json::Obj({{"from", from}, {"to", to}, {"on", "completed"}}));
    }
    doc["jobs"] = std::move(jobs);
    doc["edges"] = std::move(edges);
    WriteTestFile(repo_ + "/" + shape.file, json::Write(doc).value());

    json::Value applied =
        Ok("workflow.upgrade",
           json::Obj({{"path", shape.file}, {"add_phases", true}, {"apply", true}}));
    EXPECT_EQ(Str(applied, {"status"}), "updated") << Text(applied);
    EXPECT_EQ(Text(Ok("workflow.validate", json::Obj({{"workflow_path", shape.file}}))),
              R"({"valid":true,"workflow_id":"up"})");

    json::Value prepared = Raw("run.prepare", json::Obj({{"workflow", shape.file}}));
    // Nothing below makes sense without a run id, so a refusal stops the test here and prints the
    // answer.
    ASSERT_TRUE(IsOk(prepared)) << CanonicalText(prepared);
    const std::string run_id = Str(prepared, {"data", "run_id"});

    // What each job of the prepared run waits for, directly or not: the dependency rows, with the
    // pairs that lead every job of a phase into its synthesis job.
    json::Value graph = Ok("run.graph", json::Obj({{"run_id", run_id}, {"format", "json"}}));
    std::map<std::string, std::set<std::string>> after;  // job -> the jobs that wait for it
    for (const json::Value& e : At(graph, {"graph", "edges"}).as_array()) {
      after[Str(e, {"from"})].insert(Str(e, {"to"}));
    }
    ASSERT_FALSE(after.empty()) << Text(graph);
    // Extends each set until a full pass adds nothing. With build_a before final_synthesis and
    // that before final_consolidate, build_a gains final_consolidate and in turn ship_x. The sets
    // can just grow and the jobs are finite, so the loop ends even if the graph has a cycle.
    for (bool grew = true; grew;) {
      grew = false;
      for (auto& [job, later] : after) {
        // Goes over a copy because the set itself grows inside the loop. Looking up a job that
        // nothing waits for adds an empty entry to the map, which leaves the references held here
        // valid.
        for (const std::string& next : std::set<std::string>(later)) {
          for (const std::string& beyond : after[next]) grew |= later.insert(beyond).second;
        }
      }
    }
    // A dependency may now lead through a synthesis job, so it counts as kept when the later job
    // can be reached at all.
    for (const auto& [from, to] : shape.dependencies) {
      EXPECT_EQ(after[from].count(to), 1u) << from << " -> " << to << " lost: " << Text(graph);
    }
    // A job found among those that come after it lies on a cycle and could never start.
    for (const auto& [job, later] : after) {
      EXPECT_EQ(later.count(job), 0u) << job << " waits on itself: " << Text(graph);
    }
    // The document's branch mode is confirm, so the branch is confirmed before the start.
    Ok("branch.confirm", json::Obj({{"run_id", run_id}, {"branch", "up"}}));
    EXPECT_EQ(Str(Ok("run.start", json::Obj({{"run_id", run_id}})), {"state"}), "running");
  }
}

// The names the generator takes for a member of a specification, read from the daemon's refusal
// of one it does not know ("<key> must be one of [a b c]").
std::vector<std::string> AcceptedNames(const std::string& refusal) {
  std::vector<std::string> names;
  const size_t open = refusal.find('[');
  const size_t close = refusal.find(']', open);
  // A message without the list gives no names. The caller requires a minimum number, so this
  // cannot pass unnoticed.
  if (open == std::string::npos || close == std::string::npos) return names;
  std::string word;
  // The added space ends the last name as the others are ended: "[a b c]" is read as "a b c ".
  for (char c : refusal.substr(open + 1, close - open - 1) + " ") {
    if (c != ' ') {
      // Letters gather until a space; the test for an empty word keeps two spaces in a row from
      // yielding a nameless entry.
      word.push_back(c);
    } else if (!word.empty()) {
      names.push_back(word);
      word.clear();
    }
  }
  return names;
}

// Every workflow the daemon generates or starts, phased by add_phases, still prepares a run.
TEST_F(GenerationE2E, EveryGeneratedWorkflowPreparesOncePhased) {
  // Asks the daemon itself for its shapes and block kinds, then generates a workflow of each, so a
  // newly added one is covered without a change here.
  json::Value probe = Spec("flows/probe");
  // The question mark is no known shape, and the refusal lists those that are. The block kinds are
  // obtained in the same way from a custom plan.
  probe["shape"] = "?";
  const std::vector<std::string> shapes =
      AcceptedNames(Failure("workflow.generate.preview", json::Obj({{"spec", probe}})));
  probe["shape"] = "custom";
  probe["plan"] = json::Obj({{"schema_version", "corvanel.workflow_plan.v1"},
                             {"blocks", json::Arr({json::Obj({{"id", "a"}, {"kind", "?"}})})}});
  const std::vector<std::string> kinds =
      AcceptedNames(Failure("workflow.generate.preview", json::Obj({{"spec", probe}})));
  // Guards against a refusal that was not understood: with empty lists the loops below would check
  // next to nothing and still pass.
  ASSERT_GE(shapes.size(), 8u) << Text(probe);
  ASSERT_GE(kinds.size(), 9u);

  // A specification of each shape; the two that need more than the defaults get a phase of one
  // track of every fixed shape, and a plan of one block of every kind in a line.
  auto specOf = [&](const std::string& shape) {
    // Each shape has its own directory, workflow id and artifact root, so the generated files do
    // not meet and no write is refused as an overwrite.
    json::Value spec = Spec("flows/gen_" + shape);
    spec["shape"] = shape;
    spec["workflow_id"] = "gen-" + shape;
    spec["artifact_root"] = "docs/gen/" + shape;
    if (shape == "multi_phase") {
      json::Value tracks = json::Value::EmptyArray();
      for (const std::string& s : shapes) {
        // The two shapes that need options or a plan of their own are left out, since the tracks
        // here give just an id and a shape.
        if (s != "multi_phase" && s != "custom")
          tracks.push_back(json::Obj({{"id", s}, {"shape", s}}));
      }
      spec["options"] = json::Obj(
          {{"phases",
            json::Arr({json::Obj({{"id", "p1"}, {"name", "One"}, {"tracks", tracks}})})}});
    } else if (shape == "custom") {
      json::Value blocks = json::Value::EmptyArray();
      json::Value bindings = json::Value::EmptyObject();
      json::Value edges = json::Value::EmptyArray();
      for (size_t i = 0; i < kinds.size(); i++) {
        blocks.push_back(json::Obj({{"id", kinds[i]}, {"kind", kinds[i]}}));
        // Every block is bound to the lane "local", which belongs to the lane set named in Spec.
        bindings[kinds[i]] = "local";
        // Joins each block to the one before it, so n kinds give n - 1 edges and a single line.
        if (i > 0) edges.push_back(json::Obj({{"from", kinds[i - 1]}, {"to", kinds[i]}}));
      }
      spec["plan"] = json::Obj({{"schema_version", "corvanel.workflow_plan.v1"},
                                {"blocks", blocks},
                                {"job_lane_bindings", bindings},
                                {"edges", edges}});
    }
    return spec;
  };

  std::vector<std::string> workflows;  // repository-relative paths
  for (const std::string& shape : shapes) {
    Ok("workflow.generate", json::Obj({{"spec", specOf(shape)}, {"confirm_write", true}}));
    workflows.push_back("flows/gen_" + shape + "/workflow.json");
  }
  for (const char* style : {"minimal", "review", "code-change"}) {
    // The path init returns is relative to the repository, so it fits the list beside the paths
    // built by hand above.
    workflows.push_back(
        Str(Ok("workflow.init",
               json::Obj({{"path", std::string("flows/init_") + style}, {"style", style}})),
            {"workflow_path"}));
  }

  // Refusals are gathered rather than asserted one by one, so a failing test names every workflow
  // that could not be prepared.
  std::vector<std::string> refused;
  int phased = 0;
  for (const std::string& path : workflows) {
    SCOPED_TRACE(path);
    // The closing quote belongs to the search text; without it a v1.1 document would match too.
    const bool versioned_1 =
        ReadTestFile(repo_ + "/" + path).find(R"("schema_version": "corvanel.workflow.v1")") !=
        std::string::npos;
    // Raw is used because one of the workflows is expected to be refused.
    json::Value upgraded =
        Raw("workflow.upgrade", json::Obj({{"path", path}, {"add_phases", true}, {"apply", true}}));
    if (!versioned_1) {
      // Phased already: the upgrade takes version 1 documents only.
      EXPECT_EQ(Str(upgraded, {"data", "message"}),
                "workflow upgrade --add-phases only accepts corvanel.workflow.v1 inputs");
    } else {
      ASSERT_TRUE(IsOk(upgraded)) << CanonicalText(upgraded);
      EXPECT_EQ(Str(upgraded, {"data", "status"}), "updated");
      phased++;
    }
    // Prepared in either case: after its conversion, or as generated when it already had phases.
    json::Value prepared = Raw("run.prepare", json::Obj({{"workflow", path}}));
    if (!IsOk(prepared)) refused.push_back(path + ": " + Str(prepared, {"data", "message"}));
  }
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_EQ(phased, static_cast<int>(workflows.size()) - 1);  // all but the multi-phase one
}

// Covers a link in the place of the file and one in the place of a parent directory, each with
// both kinds of upgrade.
TEST_F(GenerationE2E, UpgradeNeverFollowsALink) {
  // The victim is a workflow the upgrade would accept and change, so the link is the one reason
  // left to refuse it.
  WriteTestFile(outside_ + "/victim.json", UpgradableWorkflow(""));
  const std::string victim = ReadTestFile(outside_ + "/victim.json");
  ASSERT_EQ(mkdir((repo_ + "/flows").c_str(), 0755), 0);
  ASSERT_EQ(symlink((outside_ + "/victim.json").c_str(), (repo_ + "/flows/up.json").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (repo_ + "/out").c_str()), 0);
  for (const char* rel : {"flows/up.json", "out/victim.json"}) {
    SCOPED_TRACE(rel);
    for (const json::Value& extra :
         {json::Obj({}), json::Obj({{"add_phases", true}, {"apply", true}})}) {
      // The list's values are constant, so each is copied before its path is added.
      json::Value params = extra;
      params["path"] = rel;
      // Both links give the same message, with the path as it was requested and not the place it
      // leads to.
      EXPECT_EQ(Failure("workflow.upgrade", params),
                "workflow_error: workflow upgrade target is not a regular file: " + repo_ + "/" +
                    rel + R"( {"field_path":"path"})");
    }
  }
  EXPECT_EQ(ReadTestFile(outside_ + "/victim.json"), victim);
  // The unchanged content alone would miss a temporary file or a second file written beside the
  // victim.
  EXPECT_EQ(Tree(outside_), std::vector<std::string>{"victim.json"});
  // The fixture's check of the outside directory expects it empty again.
  ASSERT_EQ(unlink((outside_ + "/victim.json").c_str()), 0);
}

}  // namespace
}  // namespace corvaneld::e2e
