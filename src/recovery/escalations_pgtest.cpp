/*
 * Exercises the three escalation methods against a real database. Each test plants blockers by
 * plain SQL, sends requests through the fixture or straight to the handler, and compares the
 * answer, the stored row and the appended events with expected values. JSON is mostly compared as
 * compact text with sorted keys, so the expected strings must be written that way. The last two
 * tests run writers on threads of their own and check that the event chain stays whole whichever
 * of them comes first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "recovery/escalations.h"
#include "recovery/register.h"
#include "reviews/review_fixture_pgtest.h"
#include "seed.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::runtest {
namespace {

// Registers the recovery methods during static initialization, before the tests run, so that the
// fixture can find "escalation.list" and its siblings by name.
inline const bool kRecoveryTable = addFixtureTable(recovery::Bindings());

// Adds to ReviewTest the means to plant blockers and to read escalation answers. Since rows are
// inserted directly, a test can pick any mix of severity, kind and state, and even a payload that
// is not an object.
class EscalationTest : public ReviewTest {
 protected:
  // A blocker of the run, opened `second` seconds after 09:00 (so the list order is known).
  void Blocker(const std::string& id, const std::string& severity, const std::string& kind,
               int second, const std::string& payload = "{}", const std::string& job_id = "",
               const std::string& session_id = "", const std::string& state = "open",
               const std::string& run_id = "") {
    // Empty job and session ids are stored as null, and an empty run_id means the fixture's run.
    // The description is built from the id, as in 'why blk_hc', and second 3 gives a created_at of
    // 09:00:03.
    Exec(
        "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, session_id, "
        "severity, blocker_kind, description, state, created_at, payload_json) VALUES ($1::text, "
        "$2::text, $3::text, $4::text, $5::text, $6::text, $7::text, 'why ' || $2::text, "
        "$8::text, '2026-05-01T09:00:00Z'::timestamptz + make_interval(secs => $9::int), "
        "$10::jsonb)",
        {kRepo, id, run_id.empty() ? run_ : run_id, db::Arg::NullIfEmpty(job_id),
         db::Arg::NullIfEmpty(session_id), severity, kind, state, second, payload});
  }

  // Keeps the order of the answer, so a comparison with a list of ids checks the sorting too. The
  // answer must hold an `escalations` array, as the pointer from find is not tested.
  std::vector<std::string> ListedIDs(const json::Value& result) {
    std::vector<std::string> ids;
    for (const json::Value& e : result.find("escalations")->as_array()) {
      ids.push_back(e.find("escalation_id")->as_string());
    }
    return ids;
  }

  // Compact JSON as the daemon writes it (jsonb numbers come back as doubles).
  static std::string Json(const json::Value& v) {
    // A value that cannot be written gives the error text, so the reason appears in the message of
    // the failed comparison.
    auto text = json::Write(v);
    return text.ok() ? text.value() : text.error().text();
  }

  std::string BlockerColumn(const std::string& id, const std::string& column) {
    return Column("blockers", "blocker_id", id, column);
  }
};

// Checks one object in full, with every join matched, then only the keys that differ for blockers
// whose joins find nothing.
TEST_F(EscalationTest, EscalationObjectsHaveTheirSeventeenKeys) {
  SeedSession(run_, "sess_a", "2026-05-01T10:00:00Z", "main");
  Exec(
      "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
      "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
      "created_at) VALUES ($1::text, 'art_x', $2::text, $3::text, 'q', 'finding', 'docs/q.md', "
      "'abc', 1, 'create', now())",
      {kRepo, run_, Job("review")});
  // Qualifies by severity alone, since revision_routing is not one of the listed kinds. Job,
  // session and artifact all exist, so each joined column has a value.
  Blocker("blk_hc", "human_checkpoint", "revision_routing", 1,
          R"({"escalation_artifact": {"artifact_id": "art_x"}, "n": 1.5})", Job("review"),
          "sess_a");
  // Names an artifact that has no row: the reference is in the payload, but the join finds nothing
  // and the summary must be null.
  Blocker("blk_ai", "warning", "ai_self_declared", 2,
          R"({"escalation_artifact": {"artifact_id": "art_missing"}})");
  // Neither the severity nor the kind qualifies, and the same holds for blk_plain below. Both must
  // be missing from the list, which leaves a count of 3 out of five blockers.
  Blocker("blk_lost", "blocked", "process_lost_with_outputs_missing", 3);
  // The kind is enough even at severity info. The payload is valid jsonb but no object, so it must
  // be answered as {}.
  Blocker("blk_info", "info", "missing_authority", 4, "[1, 2]");
  Blocker("blk_plain", "blocked", "needs_input", 5);

  const json::Value list = Ok("escalation.list", json::Obj({}));
  EXPECT_EQ(ListedIDs(list), (Strings{"blk_hc", "blk_ai", "blk_info"}));
  EXPECT_EQ(Field(list, "count"), "3");
  EXPECT_EQ(Field(list, "state"), "open");
  EXPECT_EQ(Field(list, "run_id"), "");
  EXPECT_EQ(Field(list, "repository_id"), kRepo);

  const json::Value& hc = list.find("escalations")->as_array()[0];
  // Comparing the whole text also catches a key too many, which checks key by key would miss.
  EXPECT_EQ(
      Json(hc),
      Json(json::Obj({
          {"escalation_id", "blk_hc"},
          {"blocker_id", "blk_hc"},
          {"run_id", run_},
          {"job_id", Job("review")},
          {"workflow_job_id", "review"},
          {"session_id", "sess_a"},
          {"session_role_id", "writer"},
          {"session_lane_id", "main"},
          {"source", "human_checkpoint"},
          {"class", "revision_routing"},
          {"severity", "human_checkpoint"},
          {"description", "why blk_hc"},
          {"state", "open"},
          {"created_at", "2026-05-01T09:00:01Z"},
          {"resolved_at", json::Value()},
          {"escalation_artifact", json::Obj({{"artifact_id", "art_x"},
                                             {"repo_path", "docs/q.md"},
                                             {"content_sha256", "abc"},
                                             {"linked_at", json::Value()},
                                             {"link_source", json::Value()},
                                             {"summary_partial", true}})},
          {"payload",
           json::Obj({{"escalation_artifact", json::Obj({{"artifact_id", "art_x"}})}, {"n", 1.5}})},
      })));

  const json::Value& ai = list.find("escalations")->as_array()[1];
  EXPECT_EQ(ai.as_object().size(), 17u);
  EXPECT_EQ(Field(ai, "source"), "blocker");
  EXPECT_EQ(Field(ai, "class"), "ai_self_declared");
  EXPECT_EQ(Field(ai, "escalation_artifact"), "null");
  // Without a job or a session, the ids and the columns joined through them must be there as null;
  // the size of 17 above shows that no key was dropped.
  for (const char* key :
       {"job_id", "workflow_job_id", "session_id", "session_role_id", "session_lane_id"}) {
    EXPECT_EQ(Field(ai, key), "null") << key;
  }
  const json::Value& info = list.find("escalations")->as_array()[2];
  EXPECT_EQ(Field(info, "payload"), "{}");
  EXPECT_EQ(Field(info, "severity"), "info");

  // show: escalation_id wins over blocker_id; an empty escalation_id falls back to blocker_id.
  EXPECT_EQ(Json(Ok("escalation.show",
                    json::Obj({{"escalation_id", "blk_hc"}, {"blocker_id", "blk_ai"}}))),
            Json(json::Obj({{"escalation", hc}})));
  EXPECT_EQ(
      Field(*Ok("escalation.show", json::Obj({{"escalation_id", ""}, {"blocker_id", "blk_ai"}}))
                 .find("escalation"),
            "escalation_id"),
      "blk_ai");
  // blk_lost exists but is no escalation. It must be refused in the same words as blk_none, which
  // does not exist at all.
  EXPECT_EQ(Refusal("escalation.show", json::Obj({{"escalation_id", "blk_lost"}})),
            "not_found: escalation not found: blk_lost");
  EXPECT_EQ(Refusal("escalation.show", json::Obj({{"escalation_id", "blk_none"}})),
            "not_found: escalation not found: blk_none");
  // A number is not turned into text: 7 counts as no id, and there is no blocker_id to fall back
  // on.
  EXPECT_EQ(Refusal("escalation.show", json::Obj({{"escalation_id", 7}})),
            "schema_invalid: escalation_id must be a non-empty string");
  // The escalation id is missing here as well, yet the refusal speaks of the repository, because
  // that is checked first.
  EXPECT_EQ(Refusal("escalation.show", json::Obj({{"repository_id", ""}})),
            "repo_not_registered: daemon RPC route requires repository_id");
  EXPECT_EQ(Refusal("escalation.list", json::Obj({{"repository_id", 3}})),
            "repo_not_registered: daemon RPC route requires repository_id");
}

TEST_F(EscalationTest, ListFiltersByStateRunAndBoundedLimit) {
  // Copies the fixture's run under a second id, so that the run filter has another run of the same
  // repository to tell apart.
  Exec(
      "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, "
      "state, created_at) SELECT repository_id, 'run_other', workflow_snapshot_id, repo_root, "
      "state, created_at FROM corvaneld.runs WHERE run_id = $1::text",
      {run_});
  // 1100 open escalations, then one resolved, one canceled and one open of another run.
  Exec(
      "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, severity, blocker_kind, "
      "description, state, created_at) SELECT $1::text, 'blk_' || lpad(g::text, 5, '0'), "
      "$2::text, 'warning', 'ambiguous_goal', 'd', 'open', '2026-05-01T08:00:00Z' FROM "
      "generate_series(1, 1100) g",
      {kRepo, run_});
  // These three open from 09:00:01 on, after the 08:00:00 shared by the 1100, so a list that
  // includes those begins with blk_00001. Among the 1100 the time is equal and the blocker id
  // decides; padding to five digits makes text order match number order, with blk_00002 before
  // blk_00010. The kind x is in no list, so blk_resolved qualifies by its severity.
  Blocker("blk_resolved", "human_checkpoint", "x", 1, "{}", "", "", "resolved");
  Blocker("blk_canceled", "warning", "override_required", 2, "{}", "", "", "canceled");
  Blocker("blk_other", "warning", "committee_stalemate", 3, "{}", "", "", "open", "run_other");

  // `count` is the number of rows after the limit. `state` is the one the answer names, which is
  // "open" wherever the request's value is not usable text.
  struct Case {
    const char* name;
    json::Value params;
    size_t count;
    std::string state;
    std::string first;
  };
  // A limit that is zero, negative, fractional or text falls back to 100 without an error, while
  // 5000 is cut to 1000. "state all" matches 1103 rows (1100 + 3) and still stops at 1000. In "run
  // as number" the 5 is not text, so no run filter applies and the cap is reached again.
  const std::vector<Case> cases = {
      {"defaults", json::Obj({}), 100, "open", "blk_00001"},
      {"limit honoured", json::Obj({{"limit", json::Value::NumberText("7")}}), 7, "open",
       "blk_00001"},
      {"limit 1000", json::Obj({{"limit", json::Value::NumberText("1000")}}), 1000, "open",
       "blk_00001"},
      {"limit capped", json::Obj({{"limit", json::Value::NumberText("5000")}}), 1000, "open",
       "blk_00001"},
      {"limit zero", json::Obj({{"limit", json::Value::NumberText("0")}}), 100, "open",
       "blk_00001"},
      {"limit negative", json::Obj({{"limit", json::Value::NumberText("-3")}}), 100, "open",
       "blk_00001"},
      {"limit fraction", json::Obj({{"limit", json::Value::NumberText("2.5")}}), 100, "open",
       "blk_00001"},
      {"limit text", json::Obj({{"limit", "5"}}), 100, "open", "blk_00001"},
      {"state resolved", json::Obj({{"state", "resolved"}}), 1, "resolved", "blk_resolved"},
      {"state canceled", json::Obj({{"state", "canceled"}}), 1, "canceled", "blk_canceled"},
      {"state number", json::Obj({{"state", 3}}), 100, "open", "blk_00001"},
      {"state bool", json::Obj({{"state", true}}), 100, "open", "blk_00001"},
      {"state null", json::Obj({{"state", json::Value()}}), 100, "open", "blk_00001"},
      {"state empty", json::Obj({{"state", ""}}), 100, "open", "blk_00001"},
      {"state all", json::Obj({{"state", "all"}, {"limit", json::Value::NumberText("1000")}}), 1000,
       "all", "blk_00001"},
      {"other run", json::Obj({{"run_id", "run_other"}, {"state", "all"}}), 1, "all", "blk_other"},
      {"run as number", json::Obj({{"run_id", 5}, {"limit", json::Value::NumberText("1000")}}),
       1000, "open", "blk_00001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value got = Ok("escalation.list", c.params);
    const Strings ids = ListedIDs(got);
    EXPECT_EQ(ids.size(), c.count);
    EXPECT_EQ(Field(got, "count"), std::to_string(c.count));
    EXPECT_EQ(Field(got, "state"), c.state);
    // front() on an empty vector is undefined behavior. A wrong size has already been reported by
    // the checks above, so skipping it hides nothing.
    if (!ids.empty()) {
      EXPECT_EQ(ids.front(), c.first);
    }
  }
  // The run filter is answered as given: the fixture run's newest escalations never include the
  // other run's.
  const json::Value mine = Ok("escalation.list", json::Obj({{"run_id", run_}, {"state", "all"}}));
  EXPECT_EQ(Field(mine, "run_id"), run_);
  // A run id that is not text is answered as "", the value the filter really used. A run that does
  // not exist is no error but an empty list.
  EXPECT_EQ(Field(Ok("escalation.list", json::Obj({{"run_id", 5}})), "run_id"), "");
  EXPECT_EQ(Field(Ok("escalation.list", json::Obj({{"run_id", "run_none"}})), "count"), "0");

  // Text outside the four words is refused, in contrast to the number, the bool and the null
  // above, which fall back to open.
  for (const char* bad : {"OPEN", "closed", "any"}) {
    EXPECT_EQ(Refusal("escalation.list", json::Obj({{"state", bad}})),
              "schema_invalid: state must be open, resolved, canceled, or all")
        << bad;
  }
}

TEST_F(EscalationTest, ResolveKeepsTheRecordAndAppendsOneEvent) {
  // Gives the job a state that the check after the resolution can find unchanged.
  SetJobState(Job("review"), "waiting_human");
  // `keep` must survive the resolution. The older record holds a decision_id and an x that must
  // not leak into the new one.
  Blocker("blk_hc", "human_checkpoint", "revision_routing", 1,
          R"({"keep": "me", "escalation_resolution": {"decision_id": "old", "x": 1}})",
          Job("review"));
  // Counted after the setup, so events the fixture has already appended do not matter and exactly
  // one more can be demanded.
  const size_t before = Events().size();

  // The null decision_id counts as absent: it is not refused, and neither the record nor the event
  // gets such a key.
  const json::Value got = Ok("escalation.resolve", json::Obj({{"escalation_id", "blk_hc"},
                                                              {"resolution_note", "fine"},
                                                              {"decision_id", json::Value()}}));
  EXPECT_EQ(Field(got, "status"), "resolved");
  const json::Value& esc = *got.find("escalation");
  EXPECT_EQ(Field(esc, "state"), "resolved");
  EXPECT_EQ(Field(esc, "resolved_at"), "2026-05-01T10:00:00Z");
  EXPECT_EQ(Field(esc, "payload"),
            R"({"escalation_resolution":{"resolution_note":"fine"},"keep":"me"})");
  EXPECT_EQ(BlockerColumn("blk_hc", "state"), "resolved");
  // Nothing else moves: the checkpoint's job still waits for its human.
  EXPECT_EQ(JobColumn(Job("review"), "state"), "waiting_human");

  EXPECT_EQ(Events().size(), before + 1);
  EXPECT_EQ(Events().back(), "escalation.resolved");
  EXPECT_EQ(LastPayload("escalation.resolved"),
            R"({"escalation_id":"blk_hc","resolution_note":"fine"})");
  // The event holds run and job in columns of their own; its payload has only the escalation id
  // and the note.
  EXPECT_EQ(Scalar("SELECT run_id || ' ' || job_id AS v FROM corvaneld.events WHERE event_type = "
                   "'escalation.resolved'"),
            run_ + " " + Job("review"));
  VerifyChain();

  // The second attempt fails on the state and must not append an event either.
  EXPECT_EQ(Refusal("escalation.resolve", json::Obj({{"escalation_id", "blk_hc"}})),
            "invalid_transition: escalation is not open");
  EXPECT_EQ(Events().size(), before + 1);
}

TEST_F(EscalationTest, ResolutionRecordTable) {
  // `stored` is the payload before the resolution and `payload` the one expected after it. The %s
  // in `event` is replaced by the blocker id, which is known only once the loop has numbered the
  // case.
  struct Case {
    const char* name;
    std::string stored;
    json::Value params;
    std::string payload;
    std::string event;
  };
  // The first and the fourth case both send no decision and no note: an object keeps its old
  // record, whereas an array is reduced to {}.
  const std::vector<Case> cases = {
      {"neither keeps the old record", R"({"escalation_resolution": {"decision_id": "old"}})",
       json::Obj({}), R"({"escalation_resolution":{"decision_id":"old"}})",
       R"({"escalation_id":"%s"})"},
      {"both", "{}", json::Obj({{"decision_id", "dec_1"}, {"resolution_note", "n"}}),
       R"({"escalation_resolution":{"decision_id":"dec_1","resolution_note":"n"}})",
       R"({"decision_id":"dec_1","escalation_id":"%s","resolution_note":"n"})"},
      {"decision only", R"({"a": [1]})", json::Obj({{"decision_id", "dec_2"}}),
       R"({"a":[1],"escalation_resolution":{"decision_id":"dec_2"}})",
       R"({"decision_id":"dec_2","escalation_id":"%s"})"},
      {"array payload becomes an object", "[1, 2]", json::Obj({}), "{}",
       R"({"escalation_id":"%s"})"},
      {"string payload with a note", R"("text")", json::Obj({{"resolution_note", "n"}}),
       R"({"escalation_resolution":{"resolution_note":"n"}})",
       R"({"escalation_id":"%s","resolution_note":"n"})"},
  };
  int second = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A resolved blocker cannot be resolved again, so each case gets its own, blk_1 to blk_5.
    const std::string id = "blk_" + std::to_string(++second);
    Blocker(id, "warning", "contradicting_decisions", second, c.stored);
    json::Value params = c.params;
    params["blocker_id"] = id;  // escalation_id absent: blocker_id is taken
    const json::Value got = Ok("escalation.resolve", params);
    EXPECT_EQ(Json(*got.find("escalation")->find("payload")), c.payload);
    // Looks at the stored column itself, compared as jsonb so that key order and spacing do not
    // count. The answer alone would not do for the array case: shapeEscalation shows {} for a
    // stored [1, 2] as well, and only this check proves that the array was replaced.
    EXPECT_EQ(Scalar("SELECT (payload_json = $2::jsonb)::text AS v FROM corvaneld.blockers WHERE "
                     "repository_id = $1::text AND blocker_id = $3::text",
                     {kRepo, c.payload, id}),
              "true");
    std::string event = c.event;
    // Each `event` must contain %s; without it find returns npos and replace throws
    // std::out_of_range.
    event.replace(event.find("%s"), 2, id);
    EXPECT_EQ(LastPayload("escalation.resolved"), event);
    // No job on the blocker: the event carries none.
    EXPECT_EQ(Scalar("SELECT coalesce(job_id, '<null>') AS v FROM corvaneld.events WHERE "
                     "event_type = 'escalation.resolved' ORDER BY event_id DESC LIMIT 1"),
              "<null>");
  }
  // A single pass at the end covers the events of all five resolutions.
  VerifyChain();
}

TEST_F(EscalationTest, ResolveRefusalsWriteNothing) {
  Blocker("blk_lost", "blocked", "process_lost_with_outputs_missing", 1);
  Blocker("blk_open", "warning", "missing_authority", 2);
  Blocker("blk_canceled", "warning", "missing_authority", 3, "{}", "", "", "canceled");
  // Taken once the blockers are in place and compared after the last refusal, so a write by any of
  // the cases would show.
  const std::string snapshot = Snapshot();
  struct Case {
    json::Value params;
    std::string refusal;
  };
  // The first five are refused before the transaction opens, the last three inside it, after the
  // locking read. Where blk_open is named it is a valid target, so the bad parameter beside it
  // must be the reason for the refusal.
  const std::vector<Case> cases = {
      {json::Obj({{"repository_id", ""}, {"escalation_id", "blk_open"}}),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {json::Obj({{"escalation_id", ""}, {"blocker_id", ""}}),
       "schema_invalid: escalation_id must be a non-empty string"},
      {json::Obj({{"escalation_id", "blk_open"}, {"decision_id", ""}}),
       "schema_invalid: decision_id must be a non-empty string when present"},
      {json::Obj({{"escalation_id", "blk_open"}, {"decision_id", 42}}),
       "schema_invalid: decision_id must be a non-empty string when present"},
      {json::Obj({{"escalation_id", "blk_open"}, {"resolution_note", false}}),
       "schema_invalid: resolution_note must be a non-empty string when present"},
      {json::Obj({{"escalation_id", "blk_lost"}}), "not_found: escalation not found: blk_lost"},
      {json::Obj({{"escalation_id", "blk_nope"}}), "not_found: escalation not found: blk_nope"},
      {json::Obj({{"escalation_id", "blk_canceled"}}),
       "invalid_transition: escalation is not open"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("escalation.resolve", c.params), c.refusal) << CanonicalText(c.params);
  }
  EXPECT_EQ(Snapshot(), snapshot);
}

// Both threads aim at one open blocker. If the state were tested without the lock, both could find
// it open and append an event each.
TEST_F(EscalationTest, ConcurrentResolutionsOneWins) {
  Blocker("blk_race", "human_checkpoint", "revision_routing", 1);
  const size_t before = Events().size();
  // Sized before the threads start and never grown, so each thread writes an element of its own
  // and no mutex is needed.
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      Context ctx;
      rpc::Envelope env;
      env.method = "escalation.resolve";
      env.params = json::Obj({{"repository_id", kRepo},
                              {"escalation_id", "blk_race"},
                              {"resolution_note", "by " + std::to_string(i)}});
      // Calls the handler directly with a Context and an envelope local to the thread, so no
      // request state is shared between the two.
      auto got = recovery::HandleEscalationResolve(ctx, runner(), env);
      outcomes[i] = got.ok() ? "resolved" : got.error().code() + ": " + got.error().text();
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win. Sorting puts "invalid_transition" before "resolved", which gives one
  // expected list for both outcomes.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (Strings{"invalid_transition: escalation is not open", "resolved"}));
  // One event for two attempts: the loser must leave no trace.
  EXPECT_EQ(Events().size(), before + 1);
  VerifyChain();
}

// A repository whose very first event is the resolution, appended while another writer appends
// its own first event: the chain must not fork.
TEST_F(EscalationTest, FirstEventOfARepositoryUnderAConcurrentWriter) {
  constexpr char kFresh[] = "repo_fresh";
  // A repository has a first event only once, so each round seeds a new one (repo_fresh0 to
  // repo_fresh4). Repeating gives the two threads more chances to overlap.
  for (int round = 0; round < 5; ++round) {
    const std::string repo = std::string(kFresh) + std::to_string(round);
    testing::SeedRepository(ctx(), runner(), repo);
    testing::SeedRun(ctx(), runner(), repo, "run_f");
    Exec(
        "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, severity, "
        "blocker_kind, description, state, created_at) VALUES ($1::text, 'blk_f', 'run_f', "
        "'human_checkpoint', 'k', 'd', 'open', now())",
        {repo});
    // Each string is written by one thread and read only after both joins, so the plain variables
    // need no lock.
    std::string resolve_outcome, other_outcome;
    std::thread resolver([&] {
      Context ctx;
      rpc::Envelope env;
      env.method = "escalation.resolve";
      env.params = json::Obj({{"repository_id", repo}, {"escalation_id", "blk_f"}});
      auto got = recovery::HandleEscalationResolve(ctx, runner(), env);
      resolve_outcome = got.ok() ? "ok" : got.error().text();
    });
    std::thread other([&] {
      Context ctx;
      // Goes through withTx for the same repository, as the handler does, so both compete for the
      // repository lock. An empty chain has no earlier event whose row could serve as a lock; the
      // order of the two appends rests on that lock alone.
      auto got = toolkit::withTx(ctx, runner(), repo, [&](db::TxRunner& tx) -> Result<json::Value> {
        TRY(toolkit::appendEvent(ctx, tx, repo, {.run_id = "run_f", .type = "run.noted"}));
        return json::Value::EmptyObject();
      });
      other_outcome = got.ok() ? "ok" : got.error().text();
    });
    resolver.join();
    other.join();
    EXPECT_EQ(resolve_outcome, "ok");
    EXPECT_EQ(other_outcome, "ok");
    // Two events, one from each thread, so the seeding above must append none. Whichever is first,
    // the other has to link to it.
    EXPECT_EQ(VerifyChain(repo), 2u);
  }
}

}  // namespace
}  // namespace corvaneld::runtest
