// The run and job detail views and the listings over rows inserted directly: run.events paged
// by since_event_id with its limits and terminal flag, run.detail's eleven keys, job.detail's
// choice of job, artifact.show with and without its provenance trail, run.posture_verdicts, the
// listings' filters, limits and orders, and why matching its target literally.
#include <gtest/gtest.h>

#include <string>

#include "views/fixture_pgtest.h"

namespace corvaneld::views {
namespace {

using testfix::kRepo;
using testfix::kRun;

// Adds row builders to the shared views fixture. They write straight to the tables for kRepo and
// kRun, so a test can set timestamps and payloads freely and order its inserts unlike the expected
// result.
class DetailTest : public testfix::ViewsTest {
 protected:
  // Empty job and artifact ids are stored as NULL. The argument list follows the $ numbers, not
  // their place in the SQL: payload is $5 and artifact_id $6, though the columns come the other
  // way round. event_id is left to the database, and the tests rely on ids rising in the order of
  // the calls.
  void Event(const std::string& type, const std::string& job_id, const std::string& payload,
             const std::string& artifact_id = "") {
    Exec(
        "INSERT INTO corvaneld.events (repository_id, run_id, event_type, job_id, artifact_id, "
        "payload_json, created_at) VALUES ($1::text, $2::text, $3::text, $4::text, $6::text, "
        "$5::jsonb, now())",
        {kRepo, kRun, type, db::Arg::NullIfEmpty(job_id), payload,
         db::Arg::NullIfEmpty(artifact_id)});
  }
  // The database hands out event ids, so a test must ask for the lowest one instead of assuming 1.
  std::string FirstEventID() {
    return Scalar("SELECT min(event_id)::text FROM corvaneld.events WHERE repository_id = $1::text",
                  {kRepo});
  }
  // Name, path and hash are derived from the id: art_2 gets out/art_2 and sha_art_2. session_id is
  // not set, which is why list.artifacts shows it as null.
  void Artifact(const std::string& artifact_id, const std::string& job_id,
                const std::string& created_at, const std::string& kind = "handoff") {
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
        "created_at, author_line) VALUES ($1::text, $2::text, $3::text, $4::text, $2::text, "
        "$6::text, 'out/' || $2::text, 'sha_' || $2::text, 7, 'create', $5::timestamptz, "
        "'author: x')",
        {kRepo, artifact_id, kRun, job_id, created_at, kind});
  }
};

TEST_F(DetailTest, RunEventsPages) {
  // 120 events named e0 to e119 plus the array event exceed the default page of 100 but stay under
  // the maximum of 500, so the two limits give different counts.
  for (int i = 0; i < 120; ++i) Event("e" + std::to_string(i), "", "{}");
  Event("array", "", "[1,2]");
  const int64_t first = std::stoll(FirstEventID());

  json::Value page = Ok("run.events", json::Obj({{"run_id", kRun}}));
  EXPECT_EQ(F(page, "count"), "100");
  EXPECT_EQ(F(page, "since_event_id"), "0");
  EXPECT_EQ(F(page, "terminal"), "false");
  EXPECT_EQ(F(page, "run"), R"({"run_id":"run_sup","state":"running"})");
  const json::Array& events = page.find("events")->as_array();
  EXPECT_EQ(F(events[0], "type"), R"("e0")");
  std::string keys;
  for (const auto& [k, v] : events[0].as_object()) keys += k + " ";
  EXPECT_EQ(keys, "actor_session_id created_at event_id job_id payload run_id type ");

  // The last id received continues the list; the array payload shows as an empty object.
  const std::string last = F(events[99], "event_id");
  // last is a copy, so it outlives the page assigned over here. The cursor is e99's id, so the
  // page starts with e100 and holds 121 - 100 = 21 events; index 20 is the array event.
  page = Ok("run.events",
            json::Obj({{"run_id", kRun}, {"since_event_id", json::Value::NumberText(last)}}));
  EXPECT_EQ(F(page, "count"), "21");
  EXPECT_EQ(F(page.find("events")->as_array()[0], "type"), R"("e100")");
  EXPECT_EQ(F(page.find("events")->as_array()[20], "payload"), "{}");
  EXPECT_EQ(F(page, "since_event_id"), last);

  // 1000 is above the maximum yet accepted: all 121 events come back, more than the default 100
  // would give.
  EXPECT_EQ(F(Ok("run.events", json::Obj({{"run_id", kRun}, {"limit", 1000}})), "count"), "121");
  EXPECT_EQ(F(Ok("run.events", json::Obj({{"run_id", kRun}, {"limit", 2}})), "count"), "2");
  EXPECT_EQ(F(Ok("run.events", json::Obj({{"run_id", kRun}, {"since_event_id", json::Value()}})),
              "count"),
            "100");

  // Past the end, on a finished run: nothing, and terminal.
  Exec("UPDATE corvaneld.runs SET state = 'completed' WHERE run_id = $1::text", {kRun});
  // first + 500 lies beyond the 121 ids given out from first on, and the reply is an empty page,
  // not an error.
  page = Ok("run.events",
            json::Obj({{"run_id", kRun}, {"since_event_id", static_cast<long long>(first + 500)}}));
  EXPECT_EQ(F(page, "events"), "[]");
  EXPECT_EQ(F(page, "count"), "0");
  EXPECT_EQ(F(page, "terminal"), "true");

  EXPECT_EQ(Fail("run.events", json::Obj({})), "schema_invalid: run.events requires run_id");
  // A digit string, a fraction, a negative number and a boolean are all refused; none is converted
  // or rounded.
  for (json::Value bad : {json::Value("5"), json::Value::NumberText("2.5"),
                          json::Value::NumberText("-1"), json::Value(true)}) {
    EXPECT_EQ(Fail("run.events", json::Obj({{"run_id", kRun}, {"since_event_id", bad}})),
              "schema_invalid: since_event_id must be a non-negative integer");
  }
  EXPECT_EQ(Fail("run.events", json::Obj({{"run_id", "run_x"}})),
            "not_found: run not found: run_x");
}

TEST_F(DetailTest, RunAndJobDetail) {
  Workflow(R"({"workflow_id":"wf","phases":[]})");
  Session("sess_1");
  Session("sess_2");
  // Attempts go in as 1, 3, 2, so neither the insertion order nor the last row inserted can pass
  // for the highest attempt.
  Job({.job_id = "a_1", .state = "failed", .workflow_job_id = "a", .attempt = 1});
  Job({.job_id = "a_3", .state = "completed", .workflow_job_id = "a", .attempt = 3});
  Job({.job_id = "a_2", .state = "failed", .workflow_job_id = "a", .attempt = 2});
  // A job whose own id is another job's workflow job id.
  Job({.job_id = "a", .state = "queued", .workflow_job_id = "other"});
  // Both verdicts belong to a_3, an hour apart, so the newer is known by its time. They also make
  // the neutral counts of run.detail, one accept and one needs_revision.
  Verdict("v_old", "a_3", "sess_1", "needs_revision", "2026-05-01T10:00:00Z");
  Verdict("v_new", "a_3", "sess_2", "accept", "2026-05-01T11:00:00Z");
  Artifact("art_2", "a_3", "2026-05-01T11:00:00Z");
  Artifact("art_1", "a_3", "2026-05-01T10:00:00Z");

  const json::Value run = Ok("run.detail", json::Obj({{"run_id", kRun}}));
  EXPECT_EQ(run.as_object().size(), 11u);
  EXPECT_EQ(F(run, "workflow"), R"({"phases":[],"workflow_id":"wf"})");
  EXPECT_EQ(F(*run.find("run"), "workflow_snapshot_id"), R"("wfs_run_sup")");
  std::string jobs;
  for (const json::Value& j : run.find("jobs")->as_array()) jobs += Str(j, "job_id") + " ";
  // a comes last although its id sorts first: the jobs are ordered by workflow job id, and its is
  // other, after a.
  EXPECT_EQ(jobs, "a_1 a_2 a_3 a ");
  EXPECT_EQ(F(run, "next_actions"), R"(["revise_workflow_cycle","derive_expected_byline"])");
  EXPECT_EQ(F(run, "verdicts_by_posture"), R"({"neutral":{"accept":1,"needs_revision":1}})");
  EXPECT_EQ(run.find("sessions")->as_array().size(), 2u);
  for (const char* key : {"current_phase_id", "recovery_panel", "phase_progress",
                          "suggested_branch_name", "allow_dirty"}) {
    EXPECT_NE(F(run, key), "<absent>") << key;
  }
  EXPECT_EQ(F(run, "recovery_panel") + F(run, "phase_progress") + F(run, "suggested_branch_name") +
                F(run, "allow_dirty"),
            R"({}[]""false)");
  EXPECT_EQ(Fail("run.detail", json::Obj({{"run_id", "run_x"}})),
            "not_found: run not found: run_x");
  EXPECT_EQ(Fail("run.detail", json::Obj({})), "schema_invalid: run.detail requires run_id");

  // A workflow job id gives its highest attempt; an exact job id wins over it.
  json::Value job = Ok("job.detail", json::Obj({{"run_id", kRun}, {"job_id", "a"}}));
  // Four rows match a: one by job id and three attempts by workflow job id. The match on job id
  // sorts first.
  EXPECT_EQ(F(*job.find("job"), "job_id"), R"("a")");
  job = Ok("job.detail", json::Obj({{"run_id", kRun}, {"job_id", "other"}}));
  EXPECT_EQ(F(*job.find("job"), "job_id"), R"("a")");
  // With job a gone only the attempts match, and the highest, a_3, is chosen although a_2 was
  // inserted last.
  Exec("DELETE FROM corvaneld.jobs WHERE job_id = 'a'");
  job = Ok("job.detail", json::Obj({{"run_id", kRun}, {"job_id", "a"}}));
  EXPECT_EQ(F(*job.find("job"), "job_id"), R"("a_3")");
  std::string artifacts;
  for (const json::Value& a : job.find("artifacts")->as_array()) artifacts += Str(a, "artifact_id");
  // art_1 was inserted second but created an hour earlier, so it leads.
  EXPECT_EQ(artifacts, "art_1art_2");
  EXPECT_EQ(F(*job.find("latest_verdict"), "verdict_id"), R"("v_new")");
  EXPECT_EQ(job.find("verdicts")->as_array().size(), 2u);
  EXPECT_EQ(F(job, "expected_artifact_rows") + F(job, "process_evidence"), "[]{}");
  job = Ok("job.detail", json::Obj({{"run_id", kRun}, {"job_id", "a_1"}}));
  EXPECT_EQ(F(job, "latest_verdict"), "null");
  EXPECT_EQ(Fail("job.detail", json::Obj({{"run_id", kRun}})),
            "schema_invalid: job.detail requires run_id and job_id");
  EXPECT_EQ(Fail("job.detail", json::Obj({{"run_id", kRun}, {"job_id", "zz"}})),
            "not_found: not found");
  EXPECT_EQ(Fail("job.detail", json::Obj({{"run_id", "run_x"}, {"job_id", "a"}})),
            "not_found: not found");
}

TEST_F(DetailTest, ArtifactShowAndPostureVerdicts) {
  Session("sess_1");
  Job({.job_id = "j1", .state = "completed"});
  Artifact("art_1", "j1", "2026-05-01T10:00:00Z");
  Artifact("art%", "j1", "2026-05-01T10:00:00Z");
  // The first event qualifies by its artifact_id column, the second by its payload text. The third
  // names another artifact, and the fourth names art_1 but is of a type the trail leaves out.
  Event("recovery.auto_published", "j1", "{}", "art_1");
  Event("provenance.publish_without_process_execution", "j1", R"({"note":"art_1 again"})");
  Event("provenance.publish_without_process_execution", "j1", R"({"note":"artX"})");
  Event("job.completed", "j1", R"({"note":"art_1"})");

  json::Value shown = Ok("artifact.show", json::Obj({{"artifact_id", "art_1"}}));
  std::string keys;
  for (const auto& [k, v] : shown.find("artifact")->as_object()) keys += k + " ";
  EXPECT_EQ(keys,
            "artifact_id artifact_kind attestation_override_rationale author_line content_sha256 "
            "created_at job_id logical_name publish_mode repo_path run_id session_id size_bytes ");
  EXPECT_EQ(shown.as_object().size(), 1u);
  // Only a JSON true asks for the web context: the string "true" and the number 1 are treated like
  // false, without an error.
  for (json::Value flag : {json::Value("true"), json::Value(1), json::Value(false)}) {
    EXPECT_EQ(
        Ok("artifact.show", json::Obj({{"artifact_id", "art_1"}, {"include_web_context", flag}}))
            .as_object()
            .size(),
        1u);
  }
  shown =
      Ok("artifact.show",
         json::Obj({{"artifact_id", "art_1"}, {"run_id", kRun}, {"include_web_context", true}}));
  EXPECT_EQ(F(shown, "run"), R"({"branch_name":null,"run_id":"run_sup","state":"running"})");
  std::string trail;
  for (const json::Value& e : shown.find("provenance_trail")->as_array()) {
    trail += Str(e, "event_type") + " ";
  }
  EXPECT_EQ(trail, "recovery.auto_published provenance.publish_without_process_execution ");
  EXPECT_EQ(F(shown, "expected_author_line") + F(shown, "web_context_complete") +
                F(shown, "web_context_port_note"),
            R"(nullfalse"expected author line parity remains RFC 0068 work")");
  // "%" in an artifact id matches only itself.
  shown = Ok("artifact.show", json::Obj({{"artifact_id", "art%"}, {"include_web_context", true}}));
  // As a wildcard the % would also match the payloads with art_1 again and artX, and two events
  // would show up.
  EXPECT_EQ(F(shown, "provenance_trail"), "[]");

  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_2");
  EXPECT_EQ(Fail("artifact.show", json::Obj({{"artifact_id", "art_1"}, {"run_id", "run_2"}})),
            "not_found: artifact not found in run: art_1");
  EXPECT_EQ(Fail("artifact.show", json::Obj({{"artifact_id", "art_9"}})),
            "not_found: artifact not found: art_9");
  EXPECT_EQ(Fail("artifact.show", json::Obj({})),
            "schema_invalid: artifact.show requires artifact_id");

  // The last argument is the posture; the verdicts of the job detail test leave it out and count
  // as neutral.
  Verdict("v1", "j1", "sess_1", "accept", "2026-05-01T10:00:00Z", "security");
  json::Value pv =
      Ok("run.posture_verdicts", json::Obj({{"run_id", kRun}, {"posture", "security"}}));
  EXPECT_EQ(F(pv, "count"), "1");
  EXPECT_EQ(F(pv.find("verdicts")->as_array()[0], "session_slug"), R"("sess_1")");
  EXPECT_EQ(F(pv.find("verdicts")->as_array()[0], "source") +
                F(pv.find("verdicts")->as_array()[0], "override_rationale"),
            R"("natural"null)");
  pv = Ok("run.posture_verdicts", json::Obj({{"run_id", kRun}, {"posture", "neutral"}}));
  EXPECT_EQ(F(pv, "verdicts") + F(pv, "count"), "[]0");
  // run_x does not exist, so schema_invalid shows that the posture is checked before the run is
  // looked up. Two dots count anywhere, not only as a whole path part.
  for (const char* bad : {"a/b", "x..y", "custom:.."}) {
    EXPECT_EQ(Fail("run.posture_verdicts", json::Obj({{"run_id", "run_x"}, {"posture", bad}})),
              "schema_invalid: posture contains invalid path characters")
        << bad;
  }
  // The length 3 keeps the NUL and what follows; built from the literal alone, the string would
  // end after a and pass the check.
  EXPECT_EQ(Fail("run.posture_verdicts",
                 json::Obj({{"run_id", "run_x"}, {"posture", std::string("a\0b", 3)}})),
            "schema_invalid: posture contains invalid path characters");
  EXPECT_EQ(Fail("run.posture_verdicts", json::Obj({{"run_id", kRun}})),
            "schema_invalid: run.posture_verdicts requires run_id and posture");
  EXPECT_EQ(Fail("run.posture_verdicts", json::Obj({{"run_id", "run_x"}, {"posture", "p"}})),
            "not_found: run not found: run_x");
}

TEST_F(DetailTest, ListingsAndWhy) {
  EXPECT_EQ(J(Ok("list.runs", json::Obj({{"state", "failed"}}))),
            R"({"count":0,"items":[],"limit":200})");
  // Creates j0 to j4, one minute apart: the odd ones are queued, j0 and j1 share workflow job w,
  // and the rest get w2, w3 and w4.
  for (int i = 0; i < 5; ++i) {
    Job({.job_id = "j" + std::to_string(i),
         .state = i % 2 ? "queued" : "running",
         .workflow_job_id = i < 2 ? "w" : "w" + std::to_string(i),
         .attempt = i + 1,
         .created_at = "2026-05-01T10:0" + std::to_string(i) + ":00Z"});
  }
  // Newest first; filters bound in order; the limit answered.
  json::Value jobs = Ok("list.jobs", json::Obj({{"limit", "2"}}));
  // Count and limit are joined as text, so 22 means 2 and 2. The limit came in as the string "2"
  // and was accepted.
  EXPECT_EQ(F(jobs, "count") + F(jobs, "limit"), "22");
  EXPECT_EQ(Str(jobs.find("items")->as_array()[0], "job_id"), "j4");
  // State queued leaves j1 and j3, workflow job w leaves j0 and j1; only j1 meets both.
  jobs =
      Ok("list.jobs", json::Obj({{"run_id", kRun}, {"state", "queued"}, {"workflow_job_id", "w"}}));
  EXPECT_EQ(F(jobs, "count"), "1");
  EXPECT_EQ(Str(jobs.find("items")->as_array()[0], "job_id"), "j1");
  jobs = Ok("list.jobs", json::Obj({{"workflow_job_id", "w"}, {"limit", 1001}}));
  EXPECT_EQ(F(jobs, "count") + F(jobs, "limit"), "2500");
  std::string keys;
  for (const auto& [k, v] : jobs.find("items")->as_array()[0].as_object()) keys += k + " ";
  EXPECT_EQ(keys,
            "attempt completed_at current_lease_id current_message_id job_id job_type max_attempts "
            "ready_at role_id run_id started_at state title workflow_job_id ");

  Session("sess_a");
  Session("sess_b");
  // close_reason is set without closing the session, so the reply shows closed_reason done next to
  // closed_at null and state active.
  Exec(
      "UPDATE corvaneld.sessions SET registered_at = '2026-05-01T09:30:00Z', role_id = "
      "'reviewer', close_reason = 'done' WHERE session_id = 'sess_b'");
  // No process has the pid -1, so sess_a reports pid_gone, while sess_b has no supervisor at all
  // and reports that instead.
  Supervisor({.supervisor_id = "sup_a", .session_id = "sess_a", .pid = "-1"});
  json::Value sessions = Ok("list.sessions", json::Obj({{"role", 7}}));
  EXPECT_EQ(F(sessions, "count"), "2");
  EXPECT_EQ(J(sessions.find("items")->as_array()[0]),
            R"({"capabilities_json":[],"closed_at":null,"closed_reason":"done",)"
            R"("lane_attestation":"unattested","lane_attestation_reason":)"
            R"("no_attached_supervisor","lane_id":"main","registered_at":)"
            R"("2026-05-01T09:30:00Z","role_id":"reviewer","run_id":"run_sup",)"
            R"("session_id":"sess_b","slug":"sess_b","state":"active"})");
  EXPECT_EQ(F(sessions.find("items")->as_array()[1], "lane_attestation_reason"), R"("pid_gone")");
  EXPECT_EQ(F(Ok("list.sessions", json::Obj({{"role", "reviewer"}})), "count"), "1");

  Artifact("art_1", "j0", "2026-05-01T10:00:00Z", "handoff");
  Artifact("art_2", "j0", "2026-05-01T11:00:00Z", "decision");
  json::Value artifacts = Ok("list.artifacts", json::Obj({{"kind", "decision"}}));
  EXPECT_EQ(J(artifacts),
            R"({"count":1,"items":[{"artifact_id":"art_2","byline":"author: x",)"
            R"("content_sha256":"sha_art_2","job_id":"j0","kind":"decision","logical_name":)"
            R"("art_2","path":"out/art_2","published_at":"2026-05-01T11:00:00Z",)"
            R"("run_id":"run_sup","session_id":null}],"limit":500})");
  // A negative limit is not an error but gives the same 500 as no limit.
  EXPECT_EQ(F(Ok("list.artifacts", json::Obj({{"limit", -5}})), "limit"), "500");

  corvaneld::testing::SeedRun(ctx(), runner(), kRepo, "run_new", "completed",
                              "2026-05-02T10:00:00Z");
  // All snapshots get the same older time first, then one gets a later time, so the order does not
  // hang on when the rows were made.
  Exec("UPDATE corvaneld.workflow_snapshots SET loaded_at = '2026-05-01T10:00:00Z'");
  Exec(
      "UPDATE corvaneld.workflow_snapshots SET loaded_at = '2026-05-02T10:00:00Z', "
      "content_sha256 = 'abc' WHERE workflow_snapshot_id = 'wfs_run_new'");
  // A fraction is cut, not rounded: 2.9 becomes 2.
  json::Value runs = Ok("list.runs", json::Obj({{"limit", 2.9}}));
  EXPECT_EQ(F(runs, "limit"), "2");
  EXPECT_EQ(Str(runs.find("items")->as_array()[0], "run_id"), "run_new");
  json::Value workflows = Ok("list.workflows", json::Obj({{"limit", "1"}}));
  EXPECT_EQ(J(workflows.find("items")->as_array()[0]),
            R"({"captured_at":"2026-05-02T10:00:00Z","snapshot_sha256":"abc",)"
            R"("workflow_id":"wf","workflow_snapshot_id":"wfs_run_new","workflow_version":null})");
  EXPECT_EQ(Fail("list.runs", json::Obj({}), ""),
            "repo_not_registered: daemon RPC route requires repository_id");

  // why: the job's own events and every payload that names it; "%" only where it stands.
  Event("job.claimed", "j1", "{}");
  // Matches j1 despite the capital J, because why ignores case in payloads.
  Event("note", "", R"({"about":"J1 is late"})");
  Event("note", "", R"({"about":"50% done"})");
  Event("note", "", R"({"about":"nothing"})");
  json::Value why = Ok("why", json::Obj({{"target_id", "j1"}}));
  EXPECT_EQ(F(why, "target_id"), R"("j1")");
  std::string found;
  for (const json::Value& e : why.find("events")->as_array()) found += Str(e, "event_type") + " ";
  EXPECT_EQ(found, "note job.claimed ");
  why = Ok("why", json::Obj({{"target_id", "%"}}));
  // ASSERT and not EXPECT, since the next line reads element 0, which an empty list does not have.
  // Taken as a wildcard, % would have matched all four events.
  ASSERT_EQ(why.find("events")->as_array().size(), 1u);
  EXPECT_EQ(F(why.find("events")->as_array()[0], "payload_json"), R"({"about":"50% done"})");
  // No payload holds an underscore; as a wildcard it would match any character and so every event.
  EXPECT_EQ(F(Ok("why", json::Obj({{"target_id", "_"}})), "events"), "[]");
  EXPECT_EQ(Fail("why", json::Obj({})), "schema_invalid: why requires target_id");
  // With job.claimed and the J1 note 62 events now match, and the reply stops at 50.
  for (int i = 0; i < 60; ++i) Event("spam", "j1", "{}");
  EXPECT_EQ(Ok("why", json::Obj({{"target_id", "j1"}})).find("events")->as_array().size(), 50u);
}

}  // namespace
}  // namespace corvaneld::views
