// The read views through the built daemon's socket: dashboard.all with an all-repositories read
// token over three repositories, one of which cannot be read (a stored workflow nested deeper
// than the daemon reads) and alone shows degraded; run.events paged by since_event_id up to a
// terminal run; listings honouring their limits and orders; why by job id and by a literal "%";
// list.sessions with the lane attestation.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "seed.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// One scenario builds up a repository through the daemon's own calls, then checks each read view
// against it. Stages depend on what earlier ones left: a finished, a held and an unclaimed job
// feed the survey, the events they wrote are paged, and cancelling the run ends that paging before
// the listings count runs. Expected totals are taken from the database by SQL, so the views are
// compared with the stored rows and not with fixed numbers.
constexpr char kRepo[] = "repo_a";

class ViewsE2E : public DaemonTest {
 protected:
  // Holds workflow.json and serves as the registered repository path; the file is needed again
  // when the second run is prepared, so it has to last for the whole test.
  corvaneld::testing::TempDir repo_;
};

TEST_F(ViewsE2E, SurveyPagesListsAndWhy) {
  // Three jobs for one role let a single session leave one completed, one running and one still
  // queued.
  WriteTestFile(
      repo_.Join("workflow.json"),
      WorkflowText("wf-views", "Views", "feat/views", json::Obj({{"main", json::Obj({})}}),
                   json::Arr({json::Obj({{"id", "one"}, {"role_id", "writer"}}),
                              json::Obj({{"id", "two"}, {"role_id", "writer"}}),
                              json::Obj({{"id", "three"}, {"role_id", "writer"}})})));
  // A fatal assertion inside a helper only returns from that helper; this wrapper stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(StartForRepository(kRepo, repo_.path(), "identity:views", "views"));
  const std::string run = StartRun("workflow.json");
  ASSERT_FALSE(run.empty());
  const std::string session = RegisterSession(run, "writer", "main");
  Claimed done = Claim(session);
  Ack(session, done);
  json::Value complete = Held(session, done);
  // The percent sign is planted for the last lookup, which expects exactly one event to contain
  // it.
  complete["summary"] = "50% done";
  Ok("work.complete", complete);
  // Acknowledged but never completed, so this job counts as running in the survey.
  Claimed busy = Claim(session);
  Ack(session, busy);

  // Two more repositories: one whose stored workflow nests deeper than the daemon reads.
  AddRepository("repo_b", "/srv/views-b", "identity:views-b", "b");
  corvaneld::testing::SeedRun(ctx(), runner(), "repo_b", "run_b");
  // The 600 opening and 600 closing brackets balance, so PostgreSQL stores the value as valid
  // jsonb and the failure comes only when the daemon reads it.
  Exec(
      "UPDATE corvaneld.workflow_snapshots SET workflow_json = $1::jsonb WHERE repository_id = "
      "'repo_b'",
      {"{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}"});
  AddRepository("repo_c", "/srv/views-c", "identity:views-c", "c");
  corvaneld::testing::SeedRun(ctx(), runner(), "repo_c", "run_c");

  json::Value created =
      client_->Call("daemon.token.create", json::Obj({{"capability", "read"}}), token_);
  ASSERT_TRUE(IsOk(created)) << CanonicalText(created);
  const std::string reader = Str(created, {"data", "token"});
  json::Value survey = client_->Call("dashboard.all", json::Value::EmptyObject(), reader);
  ASSERT_TRUE(IsOk(survey)) << CanonicalText(survey);
  const json::Array& repos = At(survey, {"data", "repositories"}).as_array();
  // Fatal, because the checks below index all three entries.
  ASSERT_EQ(repos.size(), 3u);
  EXPECT_EQ(Str(repos[0], {"repository_id"}), "repo_a");
  EXPECT_EQ(Str(repos[0], {"state"}), "active");
  EXPECT_EQ(Text(At(repos[0], {"status", "jobs"})), R"({"completed":1,"queued":1,"running":1})");
  EXPECT_EQ(Text(At(repos[0], {"status", "next_actions"})),
            R"(["claim_available_work","inspect_packet_with_inbox"])");
  EXPECT_EQ(Str(At(repos[0], {"run_progress"}).as_array().at(0), {"run_id"}), run);
  // The held lease is still live: an entry is expected with a count of zero, not an empty list.
  EXPECT_EQ(Text(At(repos[0], {"stale_leases"}).as_array().at(0).find("stale_count")), "0");
  EXPECT_EQ(Str(repos[1], {"state"}), "degraded");
  EXPECT_NE(Str(repos[1], {"error"}).find("workflow_json"), std::string::npos)
      << Str(repos[1], {"error"});
  // A degraded entry leaves the status out altogether instead of giving a partial one.
  EXPECT_EQ(repos[1].find("status"), nullptr);
  EXPECT_EQ(Str(repos[2], {"state"}), "active");
  EXPECT_EQ(Text(At(repos[2], {"status", "runs"})),
            R"([{"branch_name":null,"run_id":"run_c","state":"running"}])");
  EXPECT_EQ(Str(At(repos[2], {"run_progress"}).as_array().at(0), {"run_id"}), "run_c");

  // run.events: pages of two, each after the last id received, until the list ends.
  const std::string total = Scalar(
      "SELECT count(*) FROM corvaneld.events WHERE repository_id = $1::text AND "
      "run_id = $2::text",
      {kRepo, run});
  // The cursor stays text and is sent as a JSON number, starting below the first event id.
  std::string since = "0";
  size_t seen = 0;
  std::set<std::string> ids;
  // The bound stops a cursor that never advances from looping forever; it leaves room for up to
  // 100 events. With seven events the pages hold 2, 2, 2 and 1, and a fifth, empty one ends the
  // loop.
  for (int page = 0; page < 50; ++page) {
    json::Value p = Ok("run.events", json::Obj({{"run_id", run},
                                                {"since_event_id", json::Value::NumberText(since)},
                                                {"limit", 2}}));
    EXPECT_EQ(Text(p.find("terminal")), "false");
    EXPECT_EQ(Text(p.find("since_event_id")), since);
    const json::Array& events = p.find("events")->as_array();
    if (events.empty()) break;
    EXPECT_LE(events.size(), 2u);
    for (const json::Value& e : events) ids.insert(Text(e.find("event_id")));
    seen += events.size();
    since = Text(events.back().find("event_id"));
  }
  // Both counts are needed: an event served twice raises seen but not ids, and a skipped one
  // leaves both short of the total.
  EXPECT_EQ(std::to_string(seen), total);
  EXPECT_EQ(std::to_string(ids.size()), total);
  // Cancelled only after paging is done, so the next read, starting at the last id seen, has to
  // bring the cancellation itself.
  Ok("run.cancel", json::Obj({{"run_id", run}}));
  json::Value last =
      Ok("run.events",
         json::Obj({{"run_id", run}, {"since_event_id", json::Value::NumberText(since)}}));
  EXPECT_EQ(Text(last.find("terminal")), "true");
  EXPECT_NE(Text(last.find("events")).find("run.canceled"), std::string::npos);

  // Listings: newest first, the limit applied and answered.
  const std::string second =
      Str(Ok("run.prepare", json::Obj({{"workflow", "workflow.json"}})), {"run_id"});
  // Creation times are whole seconds: keep the two runs apart.
  Exec(
      "UPDATE corvaneld.runs SET created_at = created_at - interval '1 hour' WHERE run_id = "
      "$1::text",
      {run});
  json::Value runs = Ok("list.runs", json::Obj({{"limit", 1}}));
  // Count 1 followed by limit 1, joined as text; not eleven.
  EXPECT_EQ(Text(runs.find("count")) + Text(runs.find("limit")), "11");
  EXPECT_EQ(Str(runs.find("items")->as_array().at(0), {"run_id"}), second);
  // A limit of 1001 is answered as 200, and both runs fit within it.
  runs = Ok("list.runs", json::Obj({{"limit", 1001}}));
  EXPECT_EQ(Text(runs.find("count")) + "/" + Text(runs.find("limit")), "2/200");
  EXPECT_EQ(Str(runs.find("items")->as_array().at(1), {"run_id"}), run);
  // The limit is given as a string here and still applies: two of the run's three jobs come back.
  json::Value jobs = Ok("list.jobs", json::Obj({{"run_id", run}, {"limit", "2"}}));
  EXPECT_EQ(Text(jobs.find("count")) + Text(jobs.find("limit")), "22");
  // Cancelling the run must leave the finished job completed.
  json::Value completed_jobs =
      Ok("list.jobs", json::Obj({{"run_id", run}, {"state", "completed"}}));
  EXPECT_EQ(Str(completed_jobs.find("items")->as_array().at(0), {"job_id"}), done.job_id);

  json::Value sessions = Ok("list.sessions", json::Obj({{"run_id", run}}));
  ASSERT_EQ(sessions.find("items")->as_array().size(), 1u);
  // Refers into sessions, so that value must not be reassigned while this is in use.
  const json::Value& listed = sessions.find("items")->as_array()[0];
  EXPECT_EQ(Str(listed, {"session_id"}), session);
  EXPECT_EQ(Str(listed, {"lane_attestation"}), "unattested");
  EXPECT_EQ(Str(listed, {"lane_attestation_reason"}), "no_attached_supervisor");

  // why: the events naming the job, and "%" only where it literally stands.
  json::Value why = Ok("why", json::Obj({{"target_id", done.job_id}}));
  const std::string naming = Scalar(
      "SELECT count(*) FROM corvaneld.events WHERE repository_id = $1::text AND (job_id "
      "= $2::text OR payload_json::text LIKE '%' || $2::text || '%')",
      {kRepo, done.job_id});
  EXPECT_EQ(std::to_string(why.find("events")->as_array().size()), naming);
  // Keeps the comparison above from passing with zero on both sides.
  EXPECT_NE(naming, "0");
  // Taken as a LIKE wildcard, this would match every event; taken literally, it finds only the
  // completion whose summary is "50% done".
  why = Ok("why", json::Obj({{"target_id", "%"}}));
  ASSERT_EQ(why.find("events")->as_array().size(), 1u) << Text(why);
  EXPECT_EQ(Str(why.find("events")->as_array()[0], {"event_type"}), "job.completed");
  EXPECT_EQ(Text(At(why.find("events")->as_array()[0], {"payload_json"})),
            R"({"summary":"50% done"})");
  // Checked last, so the chain also covers the events written by the cancellation and the second
  // prepare.
  ExpectChainHolds(kRepo);
}

}  // namespace
}  // namespace corvaneld::e2e
