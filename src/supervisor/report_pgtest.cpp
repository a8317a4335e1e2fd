// supervise.report against real rows: single events, batches from inline objects, JSON-lines
// text and an events file, the failure table (each failure recording nothing), and the refusals
// of events files outside the scratch directory, through a link or naming a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "supervisor/fixture_pgtest.h"
#include "supervisor/report.h"

namespace corvaneld::supervisor {
namespace {

using corvaneld::testing::CanonicalText;
using corvaneld::testing::WriteTestFile;
using testfix::kRepo;
using testfix::SupRow;

// Gives each test the same starting rows: sess_a with a running supervisor, and sess_b whose
// single supervisor is already stopped. Requests go straight to the handler, and the helpers
// flatten replies and logged events into plain strings, so a test compares whole texts instead of
// picking out fields.
class ReportTest : public testfix::SupervisionTest {
 protected:
  // The base SetUp runs first because the inserts below need what it prepares. A skip or fatal
  // failure in it returns from that function alone, so this one has to test for both itself before
  // it touches the rows.
  void SetUp() override {
    SupervisionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Session("sess_a");
    Session("sess_b");
    // The old heartbeat of 10:30 lies well before the 12:00 the tests run at, so a refreshed row
    // can be told from an untouched one.
    Supervisor({.supervisor_id = "sup_a", .session_id = "sess_a", .pid = "4242",
                .pid_start_time = "777", .heartbeat_at = "2026-05-01T10:30:00Z"});
    // As the one supervisor of sess_b, it serves two different refusals: looked up by session
    // there is no active supervisor, looked up by id there is one in the wrong state.
    Supervisor({.supervisor_id = "sup_old", .session_id = "sess_b", .state = "stopped",
                .started_at = "2026-05-01T09:00:00Z"});
  }

  // Calls the handler with a hand-built envelope. Since the function returns a value, it can use
  // EXPECT but not ASSERT; malformed test JSON is therefore flagged, and the call goes on with an
  // empty object.
  Result<json::Value> Report(const std::string& params_json) {
    auto params = json::Parse(params_json);
    EXPECT_TRUE(params.ok()) << params_json;
    rpc::Envelope env;
    env.schema_version = 1;
    env.request_id = "req";
    env.method = "supervise.report";
    env.params = params.ok() ? params.value() : json::Value::EmptyObject();
    return HandleSuperviseReport(ctx(), runner(), env);
  }

  // Reduces a reply to "code: text". A success becomes "ok: " plus its canonical JSON, so a
  // request that should have failed shows its full answer in the mismatch, and the empty batches
  // can be checked through the same helper.
  std::string Failure(const std::string& params_json) {
    auto got = Report(params_json);
    if (got.ok()) return "ok: " + CanonicalText(got.value());
    return got.error().code() + ": " + got.error().text();
  }

  // Lists the repository's events as "type run session payload", ordered by event_id. The payload
  // is parsed again and printed in canonical form, so the expected strings do not depend on the
  // key order or spacing the column's text happens to have.
  std::vector<std::string> EventLines() {
    std::vector<std::string> out;
    auto rows = runner().Query(ctx(),
                               "SELECT event_type, run_id, actor_session_id, payload_json::text "
                               "AS p FROM corvaneld.events WHERE repository_id = $1::text "
                               "ORDER BY event_id",
                               {kRepo});
    // A failed query marks the test as failed and yields an empty list; the early return keeps the
    // loop from reading a result that is not there.
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const db::Row& r : *rows) {
      out.push_back(r.at("event_type").TextForm() + " " + r.at("run_id").TextForm() + " " +
                    r.at("actor_session_id").TextForm() + " " +
                    CanonicalText(json::Parse(r.at("p").as_text()).value()));
    }
    return out;
  }
};

// One event must move the heartbeat in the supervisor's row, its pointer and its daemon row alike,
// and leave pid, start time and metadata as they were.
TEST_F(ReportTest, SingleEventRefreshesTheHeartbeatOfAllThreeRows) {
  // The fraction of .900 shows that the time is cut and not rounded: the expected second is 07,
  // where rounding would give 08.
  clock_.Set(NowAt("2026-05-01T12:00:07.900Z"));
  // The empty reported_at gives way to timestamp, and "not a time" has to reach the log unchanged,
  // which shows that the value is stored without being parsed.
  auto got = Report(R"({"repository_id":"repo_sup","event_type":"progress","session_id":"sess_a",
      "packet_id":"wp_1","reported_at":"","timestamp":"not a time","payload":{"step":3}})");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(CanonicalText(*got),
            R"({"event_type":"progress","recorded_at":"2026-05-01T12:00:07Z",)"
            R"("session_id":"sess_a","state":"attached","supervisor_id":"sup_a"})");
  // The three groups between slashes are the supervisor row, the pointer with its metadata, and
  // the daemon row.
  EXPECT_EQ(Rows("sup_a"),
            "attached|2026-05-01 12:00:07+00|4242|777 / attached|2026-05-01 12:00:07+00|4242|777|"
            "{\"transport\": \"pipe\", \"helper_pid\": 12} / "
            "attached|2026-05-01 12:00:07+00|4242|777");
  // Asks for the column by name, because the text from Rows does not say which timestamp it
  // prints.
  EXPECT_EQ(Scalar("SELECT heartbeat_at FROM corvaneld.process_supervisors WHERE "
                   "supervisor_id = 'sup_a'"),
            "2026-05-01 12:00:07+00");
  // The request named just the session; the supervisor and daemon ids in the logged payload come
  // from the rows found through it.
  EXPECT_EQ(EventLines(), std::vector<std::string>{
                              "supervisor.progress run_sup sess_a "
                              R"({"control_event_type":"progress",)"
                              R"("daemon_supervisor_id":"dsup_sup_a","packet_id":"wp_1",)"
                              R"("payload":{"step":3},"reported_at":"not a time",)"
                              R"("session_id":"sess_a","supervisor_id":"sup_a"})"});
  // The expected number equals the events logged so far, so the check covers both the links of the
  // chain and its length.
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), 1u);
}

// Neither event names a session or supervisor, so both take the supervisor_id given beside the
// list. The first also carries the accepted schema_version, the second leaves it out.
TEST_F(ReportTest, InlineBatchStopsTheSupervisorWithTheExitCodeAsSent) {
  auto got = Report(R"({"repository_id":"repo_sup","supervisor_id":"sup_a","events":[
      {"event_type":"agent_started","schema_version":"corvanel.supervisor_helper.event.v1"},
      {"event_type":"agent_exited","payload":{"exit_code":137}}]})");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(CanonicalText(*got->find("events_recorded")), "2");
  // The batch's state is the one after its last event, here the exit.
  EXPECT_EQ(CanonicalText(*got->find("state")), R"("stopped")");
  // Results keep the order of the events, and each holds the state right after its own event: the
  // first still says attached although the batch as a whole ends stopped.
  EXPECT_EQ(CanonicalText(got->find("results")->as_array()[0]),
            R"({"event_type":"agent_started","recorded_at":"2026-05-01T12:00:00Z",)"
            R"("session_id":"sess_a","state":"attached","supervisor_id":"sup_a"})");
  // The end time and stop reason appear in the supervisor row and the daemon row; the pointer
  // changes just its state and time.
  EXPECT_EQ(Rows("sup_a"),
            "stopped|2026-05-01 12:00:00+00|agent exited with code 137|2026-05-01 "
            "12:00:00+00|4242|777 / stopped|2026-05-01 12:00:00+00|4242|777|"
            "{\"transport\": \"pipe\", \"helper_pid\": 12} / stopped|2026-05-01 "
            "12:00:00+00|agent exited with code 137|2026-05-01 12:00:00+00|4242|777");
  const auto events = EventLines();
  ASSERT_EQ(events.size(), 2u);
  // Without a packet_id or reported_at in the event, the logged payload omits these keys and does
  // not write them as null.
  EXPECT_EQ(events[1],
            "supervisor.agent_exited run_sup sess_a "
            R"({"control_event_type":"agent_exited","daemon_supervisor_id":"dsup_sup_a",)"
            R"("payload":{"exit_code":137},"session_id":"sess_a","supervisor_id":"sup_a"})");
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), 2u);
}

TEST_F(ReportTest, JSONLinesTextAndFileSources) {
  // Text: numbers are doubles, so 137.0 prints as 137; the session default finds the supervisor.
  auto text = Report(R"({"repository_id":"repo_sup","session_id":"sess_a","events_jsonl":
      "\n  {\"event_type\":\"packet_accepted\",\"packet_id\":\"wp_9\"}  \n\n"})");
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(CanonicalText(*text->find("events_recorded")), "1");

  // A file in the scratch directory, named relative to the repository root.
  ::mkdir((ScratchPath() + "/sup_a").c_str(), 0700);
  // Neither line names a supervisor, so both depend on the supervisor_id of the request. The exit
  // code is written as 137.0 to check that the stop reason still prints it as 137.
  WriteTestFile(ScratchPath() + "/sup_a/helper-events.jsonl",
                "{\"event_type\":\"progress\"}\n"
                "{\"event_type\":\"agent_exited\",\"payload\":{\"exit_code\":137.0}}\n");
  // The path contains ".." but ends up inside the scratch directory, so it is accepted. The events
  // value is not valid event text; the request succeeds because events_path takes precedence and
  // events is not read.
  auto file = Report(R"({"repository_id":"repo_sup","supervisor_id":"sup_a",
      "events_path":".corvanel/scratch/sup_a/../sup_a/helper-events.jsonl","events":"ignored"})");
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(CanonicalText(*file->find("events_recorded")), "2");
  EXPECT_EQ(Scalar("SELECT stop_reason FROM corvaneld.process_supervisors WHERE "
                   "supervisor_id = 'sup_a'"),
            "agent exited with code 137");
  // One event from the text request and two from the file make three, in a single chain.
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), 3u);

  // Empty sources answer without touching the database.
  EXPECT_EQ(Failure(R"({"repository_id":"repo_sup","session_id":"x","events":[]})"),
            R"(ok: {"events_recorded":0,"results":[],"state":null})");
  // The JSON escapes turn into lines of nothing but whitespace, which are skipped and leave an
  // empty batch. Session "x" does not exist, so success also shows that no supervisor was looked
  // up.
  EXPECT_EQ(Failure(R"({"repository_id":"repo_sup","session_id":"x","events_jsonl":" \n\t\n"})"),
            R"(ok: {"events_recorded":0,"results":[],"state":null})");
}

// Every file that exists here holds a valid event, so a refusal can come from its place or kind
// and not from its content.
TEST_F(ReportTest, EventsFileRefusalsReadNothing) {
  const std::string outside = root_.path() + "/outside.jsonl";
  WriteTestFile(outside, "{\"event_type\":\"progress\"}\n");
  // This file sits in .corvanel but beside scratch, which catches a check that merely tests for
  // the outer directory.
  WriteTestFile(root_.path() + "/.corvanel/state.jsonl", "{\"event_type\":\"progress\"}\n");
  // The link itself lies in scratch while its target does not, so comparing the path's text alone
  // would let it through.
  ASSERT_EQ(::symlink(outside.c_str(), (ScratchPath() + "/link.jsonl").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. No writer exists here, so a
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ScratchPath() + "/stdin.pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((ScratchPath() + "/dir").c_str(), 0700), 0);

  // The request is cut off right before the path's value. Each case supplies that value as raw
  // JSON with its own quotes, which is how the number 7 can stand in the same table as the
  // strings.
  const std::string base = R"({"repository_id":"repo_sup","supervisor_id":"sup_a","events_path":)";
  const std::string outside_msg =
      "path_outside_scope: events_path must lie inside the repository's .corvanel/scratch "
      "directory";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"\"outside.jsonl\"", outside_msg},
      {"\"" + outside + "\"", outside_msg},
      {"\".corvanel/state.jsonl\"", outside_msg},
      {"\".corvanel/scratch/../state.jsonl\"", outside_msg},
      {"\".corvanel/scratch\"", outside_msg},
      {"\"/etc/passwd\"", outside_msg},
      {"\".corvanel/scratch/link.jsonl\"",
       "symlink_refused: events_path must not be a symbolic link"},
      {"\".corvanel/scratch/stdin.pipe\"", "schema_invalid: events_path must be a regular file"},
      {"\".corvanel/scratch/dir\"", "schema_invalid: events_path must be a regular file"},
      {"\"\"", "schema_invalid: events_path must be a string path"},
      {"7", "schema_invalid: events_path must be a string path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Failure(base + c.path + "}"), c.want) << c.path;
  }
  // A missing file is a read failure, answered as such.
  auto missing = Report(base + "\".corvanel/scratch/none.jsonl\"}");
  ASSERT_FALSE(missing.ok());
  // A null AsRpc means that the error carries no RPC code, which sets a failed read apart from the
  // coded refusals above.
  EXPECT_EQ(missing.error().AsRpc(), nullptr) << missing.error().text();
  // A link at .corvanel itself is refused too.
  testing::TempDir other;
  // Builds a root whose .corvanel is a link to a directory with a real scratch/e.jsonl in it. The
  // path would resolve to a readable file, so the refusal must come from the link in the middle of
  // the path, not the last part.
  ASSERT_EQ(::mkdir((other.path() + "/scratch").c_str(), 0700), 0);
  WriteTestFile(other.path() + "/scratch/e.jsonl", "{\"event_type\":\"progress\"}\n");
  Exec("UPDATE corvaneld.repositories SET repo_root = $1::text", {other.path() + "/r"});
  ASSERT_EQ(::mkdir((other.path() + "/r").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.path().c_str(), (other.path() + "/r/.corvanel").c_str()), 0);
  EXPECT_EQ(Failure(base + "\".corvanel/scratch/e.jsonl\"}"),
            "symlink_refused: events_path must not be a symbolic link");
  // Counted once at the end, so it covers every refusal in this test.
  EXPECT_EQ(EventCount(), 0);
}

// All cases run against the same rows, so one that left a change behind would show in the final
// comparison. The batches that begin with valid events matter most: their earlier events have to
// be undone when a later one fails.
TEST_F(ReportTest, FailureTableRecordsNothing) {
  const std::string before = Rows("sup_a");
  const std::string r = R"("repository_id":"repo_sup")";
  const std::string types =
      "event_type must be one of: agent_exited, agent_started, artifact_observed, helper_error, "
      "packet_accepted, progress";
  // Params is the whole request. A want that ends in a space is compared as a prefix. Note the
  // case with event_type null beside a valid events list: the mere presence of event_type selects
  // the single form, so the list does not rescue it.
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {R"({"event_type":"progress","supervisor_id":"sup_a"})",
       "repo_not_registered: daemon RPC route requires repository_id"},
      {"{" + r + R"(,"session_id":"sess_a"})", "schema_invalid: event_type is required"},
      {"{" + r + R"(,"session_id":5,"events":[]})", "schema_invalid: session_id must be a string"},
      {"{" + r + R"(,"supervisor_id":[],"events":[]})",
       "schema_invalid: supervisor_id must be a string"},
      {"{" + r + R"(,"session_id":"","events":[]})",
       "schema_invalid: session_id or supervisor_id is required"},
      {"{" + r + R"(,"session_id":"sess_a","events":[{"event_type":"progress"},3]})",
       "schema_invalid: helper event 2 must be an object"},
      {"{" + r + R"(,"session_id":"sess_a","events":{"event_type":"progress"}})",
       "schema_invalid: helper events must be provided as JSONL text, a path, or a list of "
       "objects"},
      {"{" + r + R"(,"session_id":"sess_a","events":null})",
       "schema_invalid: helper events must be provided as JSONL text, a path, or a list of "
       "objects"},
      {"{" + r + R"(,"session_id":"sess_a","events_jsonl":"{}\n\nnot json"})",
       "schema_invalid: invalid helper event JSON on line 3: "},
      {"{" + r + R"(,"session_id":"sess_a","events_jsonl":"[1]"})",
       "schema_invalid: invalid helper event JSON on line 1: the line is not a JSON object"},
      {"{" + r + R"(,"event_type":"progress","session_id":"sess_a","schema_version":"v2"})",
       "schema_invalid: has unsupported schema_version \"v2\""},
      {"{" + r + R"(,"event_type":null,"events":[{"event_type":"progress"}]})",
       "schema_invalid: requires event_type"},
      {"{" + r + R"(,"event_type":"","session_id":"sess_a"})", "schema_invalid: requires event_type"},
      {"{" + r + R"(,"session_id":"sess_a","events":[{"event_type":"progress"},)"
                 R"({"event_type":"progress"},{"event_type":"started"}]})",
       "schema_invalid: helper event 3 " + types},
      {"{" + r + R"(,"event_type":"started","session_id":"sess_a"})", "schema_invalid: " + types},
      {"{" + r + R"(,"event_type":"progress","session_id":"sess_a","supervisor_id":1})",
       "schema_invalid: supervisor_id must be a string"},
      {"{" + r + R"(,"event_type":"progress","session_id":false})",
       "schema_invalid: session_id must be a string"},
      {"{" + r + R"(,"event_type":"progress","session_id":"sess_a","packet_id":1})",
       "schema_invalid: packet_id must be a string"},
      {"{" + r + R"(,"event_type":"progress","session_id":"sess_a","reported_at":1})",
       "schema_invalid: reported_at must be a string"},
      {"{" + r + R"(,"event_type":"progress","session_id":"sess_a","timestamp":{}})",
       "schema_invalid: timestamp must be a string"},
      {"{" + r + R"(,"event_type":"progress","session_id":""})",
       "schema_invalid: requires supervisor_id or session_id"},
      {"{" + r + R"(,"event_type":"progress","session_id":"sess_a","payload":[]})",
       "schema_invalid: payload must be an object when provided"},
      {"{" + r + R"(,"session_id":"sess_a","events":[{"event_type":"progress","payload":"x"}]})",
       "schema_invalid: helper event 1 payload must be an object"},
      {"{" + r + R"(,"event_type":"progress","supervisor_id":"sup_none"})",
       "not_found: no supervisor recorded for supervisor_id=\"sup_none\""},
      {"{" + r + R"(,"event_type":"progress","session_id":"sess_b"})",
       "invalid_transition: no active supervisor for session_id=\"sess_b\""},
      {"{" + r + R"(,"event_type":"progress","supervisor_id":"sup_a","session_id":"sess_b"})",
       "invalid_transition: session_id does not match supervisor_id"},
      {"{" + r + R"(,"event_type":"progress","supervisor_id":"sup_old"})",
       "invalid_transition: supervise report requires an active supervisor (state=stopped)"},
      // The supervisor is read again for every event: after agent_exited it is stopped.
      {"{" + r + R"(,"supervisor_id":"sup_a","events":[{"event_type":"agent_started"},)"
                 R"({"event_type":"agent_exited"},{"event_type":"progress"}]})",
       "invalid_transition: supervise report requires an active supervisor (state=stopped)"},
      {"{" + r + R"(,"session_id":"sess_a","events":[{"event_type":"agent_exited"},)"
                 R"({"event_type":"progress"}]})",
       "invalid_transition: no active supervisor for session_id=\"sess_a\""},
      {R"({"repository_id":"repo_none","supervisor_id":"s","events_path":"x"})",
       "repo_not_registered: daemon RPC repository is not registered"},
  };
  for (const Case& c : cases) {
    const std::string got = Failure(c.params);
    // The JSON reader's own wording of a fault is not fixed; only the prefix is.
    if (c.want.back() == ' ') {
      // Cuts the answer to the length of the expected prefix, leaving the reader's own text out of
      // the comparison.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.params;
    } else {
      EXPECT_EQ(got, c.want) << c.params;
    }
  }
  // The batch that stops sup_a before failing would show up here as "stopped" if its transaction
  // had not been rolled back.
  EXPECT_EQ(Rows("sup_a"), before);
  EXPECT_EQ(EventCount(), 0);
}

// Covers the three stop reason inputs that are easy to confuse: a null exit code gives no number,
// zero is a real code and is printed, and a supervisor without a pointer can still be stopped.
TEST_F(ReportTest, StopReasonsAndASupervisorWithoutPointer) {
  Session("sess_c");
  Supervisor({.supervisor_id = "sup_c", .session_id = "sess_c", .pointer = false});
  auto got = Report(R"({"repository_id":"repo_sup","event_type":"agent_exited",
      "supervisor_id":"sup_c","payload":{"exit_code":null}})");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Without a pointer the daemon row is not found either: only process_supervisors changes.
  EXPECT_EQ(Rows("sup_c"), "stopped|2026-05-01 12:00:00+00|agent exited / attached");
  // Events come in event_id order, so the last line belongs to the call just made. With no pointer
  // to follow, daemon_supervisor_id is logged as null and the key stays present.
  EXPECT_EQ(EventLines().back(),
            "supervisor.agent_exited run_sup sess_c "
            R"({"control_event_type":"agent_exited","daemon_supervisor_id":null,)"
            R"("payload":{"exit_code":null},"session_id":"sess_c","supervisor_id":"sup_c"})");

  // Zero has to be kept apart from a missing code; a test for truth instead of presence would
  // print "agent exited" here.
  auto zero = Report(R"({"repository_id":"repo_sup","event_type":"agent_exited",
      "session_id":"sess_a","payload":{"exit_code":0}})");
  ASSERT_TRUE(zero.ok()) << zero.error().text();
  EXPECT_EQ(Scalar("SELECT stop_reason FROM corvaneld.process_supervisors WHERE "
                   "supervisor_id = 'sup_a'"),
            "agent exited with code 0");
  EXPECT_EQ(testing::VerifyEventChain(ctx(), runner(), kRepo), 2u);
}

}  // namespace
}  // namespace corvaneld::supervisor
