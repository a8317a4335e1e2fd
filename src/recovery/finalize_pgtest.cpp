/*
 * Runs recovery.auto_finalize against a real database, with dry runs for the policy, parameter,
 * candidate and artifact rules and live calls for publishing and settling. The fixture supplies a
 * started run; the tests claim its jobs, change declarations and states directly with SQL, and
 * write the files to be judged into the repository directory. Answers are reduced to short strings
 * before they are compared, often with several values joined into one. The live tests add an
 * object store on top and are skipped where it cannot be had, so the dry-run tests must not depend
 * on it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "artifacts/register.h"
#include "base/format.h"
#include "blob/client.h"
#include "blob/moto_testing.h"
#include "recovery/recovery_fixture_pgtest.h"

namespace corvaneld::runtest {
namespace {

using Strings = std::vector<std::string>;

// Running claims jobs for session ses_alice, so a file passes the author check when it carries
// Byline("alice"). Tests name jobs by their short workflow ids such as "a"; Job() and MessageOf()
// turn these into row ids.
class FinalizeTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    // A skip or a fatal failure in the base SetUp does not stop this function by itself, and the
    // session insert needs a working database.
    if (IsSkipped() || HasFatalFailure()) return;
    Session("ses_alice", "alice");
  }
  json::Value Params(json::Value extra = json::Value()) {
    json::Value params = extra.is_null() ? json::Value::EmptyObject() : std::move(extra);
    params["run_id"] = run_;
    // A file just written has age 0, which the handler's default grace of 30 seconds would refuse,
    // so tests that do not care about age use 0.
    if (params.find("mtime_grace_seconds") == nullptr) params["mtime_grace_seconds"] = 0;
    return params;
  }
  // Claimed under a live lease and acknowledged.
  void Running(const std::string& job) {
    // The lease id takes six characters of the run id after its first four, so a test that
    // prepares several runs gets a lease id per run.
    Claim(job, "ses_alice", "lease_" + job + "_" + run_.substr(4, 6), "2026-05-01T13:00:00Z");
    // Set by SQL and not by a request, so finalization finds the message already acked and skips
    // its own acknowledgement.
    Exec("UPDATE corvaneld.queue_messages SET state = 'acked' WHERE message_id = $1::text",
         {MessageOf(job)});
    SetJobState(Job(job), "running");
  }
  // Replaces the job's whole declaration, so a case sees nothing of the one before.
  void Declare(const std::string& job, const std::string& expected) {
    Exec("UPDATE corvaneld.jobs SET expected_artifacts_json = $2::jsonb WHERE job_id = $1::text",
         {Job(job), expected});
  }
  void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(repo_.Join(path)).parent_path());
    corvaneld::testing::WriteTestFile(repo_.Join(path), content);
  }
  // Sets the file's modification time `ago` before the fake clock's now.
  void Age(const std::string& path, std::chrono::nanoseconds ago) {
    const auto at = clock_.Now() - ago;
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    struct timespec times[2];
    // timespec wants whole seconds and a remainder below one second: 1500000000 ns becomes 1 s and
    // 500000000 ns. Both entries, access and modification time, get the same value.
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, repo_.Join(path).c_str(), times, 0), 0);
  }
  // With a valid verdict this text passes the finding checks; the author line stands in the body,
  // not in the front matter.
  std::string Finding(const std::string& verdict) {
    return "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\nverdict_intent: " +
           verdict + "\n---\n\n# Review\n\n" + Byline("alice") + "\n";
  }
  // "workflow_job_id:reason" of each skip and of each refused artifact.
  static Strings Refusals(const json::Value& r) {
    Strings out;
    for (const json::Value& s : toolkit::member(r, "skipped").as_array()) {
      std::string line =
          toolkit::textMember(s, "workflow_job_id") + ":" + toolkit::textMember(s, "reason");
      // Skips without an artifact list fall back to an empty array and keep the plain form
      // "c:reason"; a refused artifact appends " | " and its own reason.
      for (const json::Value& a : toolkit::member(s, "artifacts").is_array()
                                      ? toolkit::member(s, "artifacts").as_array()
                                      : json::Array{}) {
        line += " | " + toolkit::textMember(a, "reason");
      }
      out.push_back(line);
    }
    return out;
  }
  // Keeps the order of the answer, so a comparison also pins the order of the candidates.
  static Strings Eligible(const json::Value& r) {
    Strings out;
    for (const json::Value& e : toolkit::member(r, "eligible").as_array()) {
      out.push_back(toolkit::textMember(e, "workflow_job_id"));
    }
    return out;
  }
};

// The patches show the rule: recovery.auto_finalize wins when it is present and not null,
// otherwise the top-level auto_finalize is read. The setting counts when it is the JSON boolean
// true, bare or under enabled. So "yes" under recovery disables live mode although the top level
// says true.
TEST_F(FinalizeTest, PolicyReadings) {
  struct Case {
    const char* workflow_patch;  // merged into the snapshot's workflow
    bool enabled;
  };
  const std::vector<Case> cases = {
      {R"({})", false},
      {R"({"recovery": {"auto_finalize": true}})", true},
      {R"({"recovery": {"other": 1}, "auto_finalize": {"enabled": true}})", true},
      {R"({"recovery": {}, "auto_finalize": true})", true},
      {R"({"recovery": {"auto_finalize": null}, "auto_finalize": true})", true},
      {R"({"recovery": {"auto_finalize": "yes"}, "auto_finalize": true})", false},
      {R"({"recovery": {"auto_finalize": {"enabled": "true"}}})", false},
      {R"({"auto_finalize": {"enabled": false}})", false},
  };
  const std::string snapshot = RunColumn(run_, "workflow_snapshot_id");
  // Kept so that patches start from the unpatched text and do not pile up.
  const std::string original = Scalar(
      "SELECT workflow_json::text FROM corvaneld.workflow_snapshots WHERE "
      "workflow_snapshot_id = $1::text",
      {snapshot});
  for (const Case& c : cases) {
    // jsonb || replaces top-level keys without merging deeper, so a patch with "recovery" replaces
    // the whole object of that name.
    Exec(
        "UPDATE corvaneld.workflow_snapshots SET workflow_json = $2::jsonb || $3::jsonb WHERE "
        "workflow_snapshot_id = $1::text",
        {snapshot, original, c.workflow_patch});
    const json::Value r = Ok("recovery.auto_finalize", Params());
    // The dry run answers even when live mode is disabled, and both flags carry the same value
    // because force is not given.
    EXPECT_EQ(Path(r, {"policy"}),
              Sprintf("{\"allow_no_process_execution\":false,\"force\":false,\"live_allowed\":%s,"
                      "\"mtime_grace_seconds\":0,\"workflow_enabled\":%s}",
                      c.enabled ? "true" : "false", c.enabled ? "true" : "false"))
        << c.workflow_patch;
    // The live call is made for the disabled cases, where it is refused before it reaches a job.
    if (!c.enabled) {
      EXPECT_EQ(Refusal("recovery.auto_finalize", Params(json::Obj({{"dry_run", false}}))),
                "invalid_transition: recovery.auto_finalize live mode requires workflow "
                "recovery.auto_finalize.enabled=true or --force");
    }
  }
  // force allows live mode whatever the workflow says, which the policy still reports.
  const json::Value forced =
      Ok("recovery.auto_finalize", Params(json::Obj({{"dry_run", false}, {"force", true}})));
  // The last patch left the workflow disabled, so the two flags must differ: workflow_enabled
  // false, live_allowed true.
  EXPECT_EQ(Path(forced, {"policy", "workflow_enabled"}) + Path(forced, {"policy", "live_allowed"}),
            "falsetrue");
}

TEST_F(FinalizeTest, ParametersAndARunThatIsNotRunning) {
  // Built without Params, which would overwrite run_id.
  EXPECT_EQ(Refusal("recovery.auto_finalize", json::Obj({{"run_id", ""}})),
            "schema_invalid: recovery.auto_finalize requires run_id");
  EXPECT_EQ(Refusal("recovery.auto_finalize", Params(json::Obj({{"dry_run", "false"}}))),
            "schema_invalid: dry_run must be a boolean when present");
  EXPECT_EQ(Refusal("recovery.auto_finalize", Params(json::Obj({{"mtime_grace_seconds", -1}}))),
            "invalid_transition: mtime_grace_seconds must be non-negative");
  // An unknown run surfaces as the row lookup's own error, not as a schema error.
  EXPECT_EQ(Refusal("recovery.auto_finalize", json::Obj({{"run_id", "run_none"}})),
            "internal_error: no rows in result set");
  EXPECT_EQ(
      Path(Ok("recovery.auto_finalize", Params(json::Obj({{"dry_run", nullptr}}))), {"dry_run"}),
      "true");
  // Force passes the policy gate, so the call below reaches the run's state. The result is an
  // ordinary answer with one skip and dry_run false, not an error.
  Exec("UPDATE corvaneld.runs SET state = 'completed' WHERE run_id = $1::text", {run_});
  const json::Value r =
      Ok("recovery.auto_finalize", Params(json::Obj({{"dry_run", false}, {"force", true}})));
  EXPECT_EQ(Path(r, {"dry_run"}) + Path(r, {"skipped"}) + Path(r, {"eligible_count"}) +
                Path(r, {"finalized"}),
            "false[{\"reason\":\"run is not running: completed\"}]0[]");
}

TEST_F(FinalizeTest, CandidatesAndTheirSkips) {
  Running("a");
  Running("c");
  Running("d");  // declares nothing
  Running("e");
  Running("s");
  Running("b");
  // The fixture already declares docs/a.md for job a, so the file alone makes it eligible.
  Write("docs/a.md", "# A\n\n" + Byline("alice") + "\n");
  // A single optional artifact is treated like no declaration.
  Declare("c", R"([{"logical_name": "c", "kind": "handoff", "path": "docs/c.md",
                    "required": false}])");
  // The job stays a candidate without its message and is reported as a skip, unlike the three set
  // up further down.
  Exec("UPDATE corvaneld.jobs SET current_message_id = NULL WHERE job_id = $1::text", {Job("e")});
  // Not candidates at all: an expired lease, a closed session, a message in another state.
  Exec(
      "UPDATE corvaneld.leases SET expires_at = '2026-05-01T09:59:59Z' WHERE resource_id = "
      "$1::text",
      {Job("s")});
  // The lease moves to this second session, which is then closed; job b itself stays running.
  Session("ses_closed", "closed");
  Exec("UPDATE corvaneld.leases SET owner_session_id = 'ses_closed' WHERE resource_id = $1::text",
       {Job("b")});
  Exec("UPDATE corvaneld.sessions SET state = 'closed' WHERE session_id = 'ses_closed'");
  Running("r");
  Exec("UPDATE corvaneld.queue_messages SET state = 'blocked' WHERE message_id = $1::text",
       {MessageOf("r")});
  const json::Value r = Ok("recovery.auto_finalize", Params());
  // s, b and r must show up in neither list.
  EXPECT_EQ(Eligible(r), (Strings{"a"}));
  EXPECT_EQ(Refusals(r), (Strings{"c:no required expected_artifacts declared",
                                  "d:no required expected_artifacts declared",
                                  "e:no active queue message is attached"}));
  // A dry run publishes nothing, so artifact_id is null and the status says would_publish;
  // front_matter is null because the file has none. Hash and size are computed here from the same
  // text that was written.
  const json::Value& a = toolkit::member(r, "eligible").as_array().at(0);
  EXPECT_EQ(Path(a, {"expected_byline"}) + Path(a, {"job_state"}) + Path(a, {"message_state"}) +
                Path(a, {"artifacts"}),
            "\"" + Byline("alice") +
                "\"\"running\"\"acked\"[{\"artifact_id\":null,\"disk_path\":\"" +
                repo_.Join("docs/a.md") +
                "\",\"front_matter\":null,\"kind\":\"handoff\",\"logical_name\":\"a\","
                "\"mtime_age_seconds\":0,\"path\":\"docs/a.md\",\"publish_status\":"
                "\"would_publish\",\"sha256\":\"" +
                toolkit::sha256Hex("# A\n\n" + Byline("alice") + "\n") + "\",\"size_bytes\":" +
                std::to_string(("# A\n\n" + Byline("alice") + "\n").size()) + "}]");
  // job_id narrows the query: one skip remains of the three above.
  EXPECT_EQ(Path(Ok("recovery.auto_finalize", Params(json::Obj({{"job_id", Job("c")}}))),
                 {"skipped_count"}),
            "1");
}

// Each artifact check, in its order: the first failing one gives the reason.
TEST_F(FinalizeTest, EachArtifactCheck) {
  // The cases share this one job and the same directory, so files and rows of earlier cases are
  // still there for later ones.
  Running("a");
  const std::string signed_md = "# A\n\n" + Byline("alice") + "\n";
  struct Case {
    const char* name;
    std::string expected;  // the job's expected artifacts
    // Runs after the declaration is in place and before the call.
    std::function<void()> files;
    std::string reason;  // "" when the artifact passes
  };
  // Lies beside the repository and is correctly signed, so the symbolic link is the reason for the
  // refusal and not the content.
  const std::string outside = repo_.path() + "-outside.md";
  corvaneld::testing::WriteTestFile(outside, signed_md);
  const std::vector<Case> cases = {
      {"no path", R"([{"kind": "handoff", "logical_name": "x"}])", [] {},
       "expected_artifact path is missing"},
      {"transcript", R"([{"kind": "transcript", "logical_name": "x", "path": "docs/x.md"}])", [] {},
       "expected_artifact kind is invalid"},
      {"no name", R"([{"kind": "handoff", "path": "docs/x.md"}])", [] {},
       "expected_artifact logical_name is missing"},
      {"scope", R"([{"kind": "handoff", "logical_name": "x", "path": "notes/x.md"}])", [] {},
       "artifact path is outside the job write scope"},
      {"missing", R"([{"kind": "handoff", "logical_name": "x", "path": "docs/none.md"}])", [] {},
       "expected artifact file does not exist"},
      {"link", R"([{"kind": "handoff", "logical_name": "x", "path": "docs/link.md"}])",
       [&] { ASSERT_EQ(symlink(outside.c_str(), repo_.Join("docs/link.md").c_str()), 0); },
       "could not read expected artifact: artifact path must not pass through a symbolic link"},
      {"fifo", R"([{"kind": "handoff", "logical_name": "x", "path": "docs/fifo.md"}])",
       [&] { ASSERT_EQ(mkfifo(repo_.Join("docs/fifo.md").c_str(), 0644), 0); },
       "could not read expected artifact: artifact file is not a regular file"},
      {"over cap", R"([{"kind": "handoff", "logical_name": "x", "path": "docs/big.md"}])",
       [&] {
         // truncate extends the small file to 256 * 1048576 + 1 = 268435457 bytes, one over the
         // cap, without writing that much data.
         Write("docs/big.md", signed_md);
         ASSERT_EQ(truncate(repo_.Join("docs/big.md").c_str(), (off_t{256} << 20) + 1), 0);
       },
       "could not read expected artifact: file exceeds 268435456 bytes"},
      {"decision without front matter",
       R"([{"kind": "decision", "logical_name": "x", "path": "docs/d.md"}])",
       [&] { Write("docs/d.md", signed_md); },
       "decision artifact front matter is required for auto-finalize"},
      {"finding not Markdown",
       R"([{"kind": "finding", "logical_name": "x", "path": "docs/f.txt"}])",
       [&] { Write("docs/f.txt", signed_md); },
       "finding artifact must be Markdown to auto-finalize front matter"},
      {"finding not UTF-8", R"([{"kind": "finding", "logical_name": "x", "path": "docs/f.md"}])",
       [&] { Write("docs/f.md", "---\nverdict_intent: accept\n---\n\xff\n"); },
       "finding artifact must be UTF-8 to validate front matter"},
      {"finding without intent",
       R"([{"kind": "finding", "logical_name": "x", "path": "docs/f.md"}])",
       [&] { Write("docs/f.md", "---\nseverity: low\n" + Byline("alice") + "\n---\n"); },
       "finding artifact front matter missing required field 'verdict_intent'"},
      {"finding bad intent", R"([{"kind": "finding", "logical_name": "x", "path": "docs/f.md"}])",
       [&] { Write("docs/f.md", Finding("maybe")); },
       "finding artifact front matter field \"verdict_intent\" is invalid"},
      {"no byline", R"([{"kind": "test_report", "logical_name": "x", "path": "docs/t.json"}])",
       [&] { Write("docs/t.json", "{\"passed\": 3}\n"); },
       "markdown artifact author line is required for auto-finalize"},
      {"not UTF-8", R"([{"kind": "handoff", "logical_name": "x", "path": "docs/u.md"}])",
       [&] { Write("docs/u.md", signed_md + "\xff"); }, "markdown artifact must be UTF-8"},
      {"other byline", R"([{"kind": "handoff", "logical_name": "x", "path": "docs/o.md"}])",
       [&] { Write("docs/o.md", "# O\n\n" + Byline("bob") + "\n"); },
       "markdown artifact author line must match expected work packet author line"},
      {"other content", R"([{"kind": "handoff", "logical_name": "x", "path": "docs/a.md"}])",
       [&] {
         // The file itself would pass. The artifact recorded under the name x with other content
         // makes it fail, and from here on x is taken, which is why the remaining cases use y and
         // z.
         Write("docs/a.md", signed_md);
         Published("a", "x", "handoff", "docs/a.md");
       },
       "artifact logical name already exists with different content"},
      {"signed JSON", R"([{"kind": "test_report", "logical_name": "y", "path": "docs/t2.json"}])",
       [&] { Write("docs/t2.json", Byline("alice") + "\n{}\n"); }, ""},
      {"finding", R"([{"kind": "finding", "logical_name": "z", "path": "docs/g.md"}])",
       [&] { Write("docs/g.md", Finding("accept")); }, ""},
  };
  // symlink and mkfifo do not create missing parent directories the way Write does.
  std::filesystem::create_directories(repo_.Join("docs"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Declare("a", c.expected);
    c.files();
    // Limited to job a, so the comparison below sees one skip.
    const json::Value r = Ok("recovery.auto_finalize", Params(json::Obj({{"job_id", Job("a")}})));
    if (c.reason.empty()) {
      EXPECT_EQ(Eligible(r), (Strings{"a"})) << CanonicalText(r);
    } else {
      EXPECT_EQ(Refusals(r), (Strings{"a:expected_artifact validation refused | " + c.reason}));
    }
  }
  // It is not inside the repository directory, so the test removes it itself.
  std::filesystem::remove(outside);
  // Two refused artifacts give one skip with both refusals, each with its own fields.
  Declare("a", R"([{"kind": "handoff", "logical_name": "m1", "path": "docs/none1.md"},
                   {"kind": "handoff", "logical_name": "ok", "path": "docs/o.md", "required": false},
                   {"kind": "nope", "path": "docs/none2.md"}])");
  // docs/o.md still carries bob's author line from an earlier case, but its artifact is optional
  // and does not appear. The third entry has neither a valid kind nor a name; the kind is checked
  // first, and the missing name comes back as null.
  const json::Value r = Ok("recovery.auto_finalize", Params());
  EXPECT_EQ(Path(toolkit::member(r, "skipped").as_array().at(0), {"artifacts"}),
            "[{\"kind\":\"handoff\",\"logical_name\":\"m1\",\"path\":\"docs/none1.md\",\"reason\":"
            "\"expected artifact file does not exist\"},{\"kind\":\"nope\",\"logical_name\":null,"
            "\"path\":\"docs/none2.md\",\"reason\":\"expected_artifact kind is invalid\"}]");
}

TEST_F(FinalizeTest, ModificationTimeGraceInMilliseconds) {
  Running("a");
  Write("docs/a.md", "# A\n\n" + Byline("alice") + "\n");
  // The age is cut to milliseconds, not rounded: rounding would give 12.346, while the answers
  // below show 12.345.
  Age("docs/a.md", std::chrono::nanoseconds(12345678901));  // 12.345678901 s
  const json::Value fresh =
      Ok("recovery.auto_finalize", Params(json::Obj({{"mtime_grace_seconds", 30}})));
  EXPECT_EQ(Path(toolkit::member(fresh, "skipped").as_array().at(0), {"artifacts"}),
            "[{\"age_seconds\":12.345,\"kind\":\"handoff\",\"logical_name\":\"a\",\"path\":"
            "\"docs/a.md\",\"reason\":\"expected artifact file mtime is inside the grace "
            "period\"}]");
  // The same file, refused with a grace of 30, passes with 12 because 12.345 is past it.
  const json::Value stable =
      Ok("recovery.auto_finalize", Params(json::Obj({{"mtime_grace_seconds", 12}})));
  EXPECT_NE(Path(toolkit::member(stable, "eligible").as_array().at(0), {"artifacts"})
                .find("\"mtime_age_seconds\":12.345,"),
            std::string::npos)
      << CanonicalText(stable);
  // The default grace is 30 seconds.
  EXPECT_EQ(Path(Ok("recovery.auto_finalize", json::Obj({{"run_id", run_}})), {"eligible_count"}),
            "0");
  // An age of exactly the grace period counts as stable, so the comparison must refuse younger
  // files and let 30 seconds pass.
  Age("docs/a.md", std::chrono::seconds(30));
  EXPECT_EQ(Path(Ok("recovery.auto_finalize", json::Obj({{"run_id", run_}})), {"eligible_count"}),
            "1");
}

// A session under an attached supervisor signs with its role, model and ordinal, and its files
// count only with lane evidence: an exited process of the session with exit code 0.
TEST_F(FinalizeTest, LaneEvidenceForAttestedSessions) {
  Running("a");
  // The attached supervisor row is what makes the evidence necessary; the other tests insert none
  // and pass without it.
  Exec(
      "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, "
      "session_id, adapter, command_json, cwd, scratch_path, state, started_at) VALUES "
      "($1::text, 'sup_1', $2::text, 'ses_alice', 'pipe', '[]'::jsonb, '/tmp', '/tmp', "
      "'attached', now())",
      {kRepo, run_});
  // The ordinal is padded to three digits, so 7 gives 007.
  const std::string byline = Scalar(
      "SELECT 'author: writer-unknown-model-' || lpad(ordinal::text, 3, '0') FROM "
      "corvaneld.sessions WHERE session_id = 'ses_alice'");
  Write("docs/a.md", "# A\n\n" + byline + "\n");
  const std::string missing =
      "a:expected_artifact validation refused | lane_evidence_missing: no clean "
      "process_executions row for the session";
  EXPECT_EQ(Refusals(Ok("recovery.auto_finalize", Params())), (Strings{missing}));
  EXPECT_EQ(Eligible(Ok("recovery.auto_finalize",
                        Params(json::Obj({{"allow_no_process_execution", true}})))),
            (Strings{"a"}));
  // An exited process with code 1 is no evidence, so the refusal stays the same.
  Execution("p_failed", "a", "ses_alice", JobColumn(Job("a"), "current_lease_id"), 4242, "exited",
            1);
  EXPECT_EQ(Refusals(Ok("recovery.auto_finalize", Params())), (Strings{missing}));
  // The failed row remains in the table; one row with exit code 0 beside it is enough.
  Execution("p_clean", "a", "ses_alice", JobColumn(Job("a"), "current_lease_id"), 4243, "exited",
            0);
  EXPECT_EQ(Eligible(Ok("recovery.auto_finalize", Params())), (Strings{"a"}));
}

// Live mode against the test object store: each job in a transaction of its own.
class FinalizeLiveTest : public FinalizeTest {
 protected:
  void SetUp() override {
    FinalizeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    server_ = blob::testing::SharedMotoServer(&why);
    if (server_ == nullptr) GTEST_SKIP() << why;
    config_ = server_->config();
    // The client gets the config's address, so the config is a member, declared before client_ and
    // therefore destroyed after it.
    client_ = *blob::Client::New(&config_);
    static int counter = 0;
    // The server is shared, so process id and counter keep the buckets of different tests apart,
    // and a listing shows one test's objects.
    bucket_ = Sprintf("corvanel-finalize-%d-%d", getpid(), ++counter);
    ASSERT_TRUE(client_->CreateBucket(ctx(), bucket_).ok());
    Exec("UPDATE corvaneld.repositories SET blob_bucket = $2::text WHERE repository_id = $1::text",
         {kRepo, bucket_});
    // Set outside the fixture object, so TearDown must clear it again before another test runs.
    artifacts::setPackageBlobClient(client_);
  }
  void TearDown() override {
    artifacts::setPackageBlobClient(nullptr);
    FinalizeTest::TearDown();
  }
  json::Value Live(json::Value extra = json::Value()) {
    json::Value params = Params(std::move(extra));
    // Written after the caller's parameters, so these two win over whatever was passed.
    params["dry_run"] = false;
    params["force"] = true;
    return Ok("recovery.auto_finalize", std::move(params));
  }
  // Not owned: the server is shared between tests.
  blob::testing::MotoServer* server_ = nullptr;
  blob::Config config_;
  std::shared_ptr<blob::Client> client_;
  std::string bucket_;
};

TEST_F(FinalizeLiveTest, OneJobFailsAloneAndTheOthersAreFinalized) {
  Claim("a", "ses_alice", "lease_a", "2026-05-01T13:00:00Z");  // claimed: acknowledged first
  Running("e");
  Running("s");
  Write("docs/a.md", "# A\n\n" + Byline("alice") + "\n");
  Write("docs/s.md",
        "---\nschema_version: corvanel.synthesis.v1\nartifact_kind: synthesis\n---\n\n# S\n\n" +
            Byline("alice") + "\n");
  const std::string e1 = "# E1\n\n" + Byline("alice") + "\n";
  Write("docs/e1.md", e1);
  Write("docs/e2.md", "# E2\n\n" + Byline("alice") + "\n");
  // Another job of the run already holds e1's path and content.
  Published("d", "elsewhere", "handoff", "docs/e1.md", toolkit::sha256Hex(e1));
  const std::string e_message_before = MessageColumn(MessageOf("e"), "state");
  // Serves below as the event_id above which a's events are read.
  const std::string events_before = Scalar("SELECT count(*) FROM corvaneld.events");

  const json::Value r = Live(json::Obj({{"allow_no_process_execution", true}}));
  // Three joined values: eligible is empty in live mode, its count is 0, and a and s give a
  // finalized count of 2.
  EXPECT_EQ(Path(r, {"eligible"}) + Path(r, {"eligible_count"}) + Path(r, {"finalized_count"}),
            "[]02");
  ASSERT_EQ(Refusals(r).size(), 1u) << ::testing::PrintToString(Refusals(r));
  // 28 is the length of the fixed prefix "e:live auto-finalize failed:"; the text after it comes
  // from the database and is searched for one phrase.
  EXPECT_EQ(Refusals(r)[0].substr(0, 28), "e:live auto-finalize failed:");
  EXPECT_NE(Refusals(r)[0].find("duplicate key"), std::string::npos) << Refusals(r)[0];

  // a and s are completed from their files; s went to the bucket.
  EXPECT_EQ(State("a") + " " + State("s") + " " + State("b"), "completed completed queued");
  EXPECT_EQ(LeaseColumn("lease_a", "state || ' ' || release_reason"), "released auto_finalized");
  // "-" stands for a null blob_key: the handoff a has no object, while the synthesis s has one,
  // keyed by run, job and logical name.
  EXPECT_EQ(Scalar("SELECT string_agg(logical_name || '=' || COALESCE(blob_key, '-'), ' ' "
                   "ORDER BY logical_name) FROM corvaneld.artifacts WHERE job_id IN ($1, $2)",
                   {Job("a"), Job("s")}),
            "a=- s=runs/" + run_ + "/jobs/" + Job("s") + "/artifacts/s");
  EXPECT_NE(std::string::npos, CanonicalText(r).find("\"status\":\"published\""));
  auto listed = client_->ListByPrefix(ctx(), bucket_, "runs/");
  ASSERT_TRUE(listed.ok());
  // The bucket must agree with the blob_key column: s is the single object under this prefix.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Key, "runs/" + run_ + "/jobs/" + Job("s") + "/artifacts/s");
  // e kept nothing: no artifact, its acknowledgement and events rolled back.
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.artifacts WHERE job_id = $1::text", {Job("e")}),
            "0");
  EXPECT_EQ(State("e") + " " + MessageColumn(MessageOf("e"), "state"),
            "running " + e_message_before);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE job_id = $1::text AND "
                   "event_id > 0 AND event_type LIKE '%auto_finalized'",
                   {Job("e")}),
            "0");
  // a's events in order.
  auto rows = runner().Query(ctx(),
                             "SELECT event_type FROM corvaneld.events WHERE job_id = $1::text AND "
                             "event_id > $2::bigint ORDER BY event_id",
                             {Job("a"), events_before});
  ASSERT_TRUE(rows.ok());
  Strings a_events;
  for (const auto& row : *rows) a_events.push_back(row.at("event_type").as_text());
  // The acknowledgement comes first because the job was still claimed. The artifact is published
  // before its auto_finalized event, which carries the new artifact_id, and completion closes the
  // list.
  EXPECT_EQ(a_events, (Strings{"queue.acked", "artifact.published", "artifact.auto_finalized",
                               "job.auto_finalized", "job.completed"}));
  // The override text is there because the call passed allow_no_process_execution; no supervisor
  // is attached in this test, so the flag alone adds it.
  const json::Value payload = Payload("artifact.auto_finalized");
  EXPECT_EQ(Path(payload, {"override_rationale"}),
            "\"auto-finalized from stable expected artifact front matter; no terminal output or "
            "transcript was used as evidence\"");
  EXPECT_EQ(Path(payload, {"validation"}),
            "{\"byline\":\"" + Byline("alice") +
                "\",\"mtime_age_seconds\":0,\"source\":\"expected_artifact_file\"}");
  EXPECT_EQ(LastPayload("job.auto_finalized"),
            "{\"artifact_count\":1,\"lane_finalization\":\"auto_from_artifact\",\"rationale\":"
            "\"auto-finalized from stable expected artifact files\",\"validation\":{\"byline\":\"" +
                Byline("alice") + "\",\"source\":\"expected_artifact_file\"}}");
  VerifyChain();

  // A second call finds nothing left to finalize but e, which fails again.
  const json::Value again = Live();
  // Finalized 0, skipped 1: the completed jobs are no longer candidates, and e is still running
  // with its clash in place.
  EXPECT_EQ(Path(again, {"finalized_count"}) + Path(again, {"skipped_count"}), "01");
}

TEST_F(FinalizeLiveTest, AReviewIsSettledByItsFindingsVerdictIntent) {
  struct Case {
    const char* verdict;
    const char* status;
    const char* job_state;
  };
  for (const Case& c : {Case{"accept", "completed", "completed"},
                        Case{"needs_revision", "waiting_human", "waiting_human"},
                        Case{"reject", "failed", "failed"}}) {
    SCOPED_TRACE(c.verdict);
    // Claims r in the run that run_ names at this point, which changes at the end of the round.
    Running("r");
    Write("docs/r.md", Finding(c.verdict));
    const json::Value r = Live(json::Obj({{"job_id", Job("r")}}));
    ASSERT_EQ(Path(r, {"finalized_count"}), "1") << CanonicalText(r);
    const json::Value& entry = toolkit::member(r, "finalized").as_array().at(0);
    // For a review, complete holds what recording the verdict returned, and its status equals the
    // state the job ends in.
    EXPECT_EQ(Path(entry, {"complete", "status"}), std::string("\"") + c.status + "\"");
    EXPECT_EQ(Path(entry, {"complete", "verdict"}), std::string("\"") + c.verdict + "\"");
    EXPECT_EQ(State("r"), c.job_state);
    // The verdict must point at the finding published in the same transaction, not merely exist.
    EXPECT_EQ(Scalar("SELECT v.findings_artifact_id = a.artifact_id FROM corvaneld.verdicts v "
                     "JOIN corvaneld.artifacts a ON a.job_id = v.job_id WHERE v.job_id = $1::text",
                     {Job("r")}),
              "true");
    VerifyChain();
    // r is settled now and can't be finalized again, so the next verdict gets a new run. The
    // helpers go by run_, which is why it is replaced here.
    run_ = Prepare("recovery.json");
    Ok("run.start", json::Obj({{"run_id", run_}}));
  }
}

TEST_F(FinalizeLiveTest, LiveFailuresOfOneJob) {
  // A review whose artifacts hold no finding is eligible in a dry run but fails live.
  Running("r");
  // Replaces the fixture's finding with a handoff, which passes the artifact checks but offers no
  // verdict_intent.
  Declare("r", R"([{"kind": "handoff", "logical_name": "r", "path": "docs/r.md"}])");
  Write("docs/r.md", "# R\n\n" + Byline("alice") + "\n");
  EXPECT_EQ(Eligible(Ok("recovery.auto_finalize", Params())), (Strings{"r"}));
  EXPECT_EQ(Refusals(Live()),
            (Strings{"r:live auto-finalize failed: review auto-finalize requires a finding "
                     "expected_artifact with verdict_intent front matter"}));
  // The handoff was published before the verdict lookup failed, so a count of zero shows the
  // rollback.
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.artifacts"), "0");
  // A claimed job whose message is already acked is not acknowledged again, and its completion
  // fails.
  Claim("a", "ses_alice", "lease_a", "2026-05-01T13:00:00Z");
  // The job stays claimed while its message says acked. Finalization therefore skips the
  // acknowledgement, the step that would have set the job running.
  Exec("UPDATE corvaneld.queue_messages SET state = 'acked' WHERE message_id = $1::text",
       {MessageOf("a")});
  Write("docs/a.md", "# A\n\n" + Byline("alice") + "\n");
  EXPECT_EQ(Refusals(Live(json::Obj({{"job_id", Job("a")}}))),
            (Strings{"a:live auto-finalize failed: job must be running before auto-finalize "
                     "completion"}));
  // The rolled-back attempt leaves the job in the state it had before the call.
  EXPECT_EQ(State("a"), "claimed");
  VerifyChain();
}

}  // namespace
}  // namespace corvaneld::runtest
