// Supervision through the built daemon's socket: supervise.report from each batch source and as
// a single event, a batch with a bad third event recording nothing, events files outside the
// scratch directory, through a link or naming a FIFO refused, agent_exited stopping all three
// rows, and supervise.status of a supervised live process; the event chain verified afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/probes.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "seed.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// Runs a real child process as the agent and writes the rows that describe it straight into the
// database, so supervision can be tested without the daemon launching anything. SetUp starts the
// daemon, forks the child, waits for its start token, and only then seeds the repository, run,
// session and three supervisor rows that carry that pid and token. Tests send requests through
// Call, compare answers as canonical JSON text, and read the tables through the fixture's own
// runner to see what was stored. The seeded state carries through a test, so the order of its
// steps matters. TearDown kills and reaps the child.
class SupervisionE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again here before anything is started.
    if (IsSkipped() || HasFatalFailure()) return;
    StartWithAdminToken();

    agent_ = ::fork();
    if (agent_ == 0) {
      // The child must never return from here, or it would go on running the test program as a
      // second copy. The loop covers pause returning after a handled signal.
      for (;;) ::pause();
    }
    ASSERT_GT(agent_, 0);
    // The child's stat file may take a moment to show its start token; poll generously.
    for (int i = 0; i < 2000 && token_text_.empty(); ++i) {
      // An absent token leaves the text empty and so keeps the loop going. With 2000 tries 10 ms
      // apart, it waits about 20 seconds at most.
      token_text_ = base::processStartToken(agent_).value_or("");
      if (token_text_.empty()) ::usleep(10000);
    }
    ASSERT_FALSE(token_text_.empty());

    ASSERT_EQ(::mkdir((repo_.path() + "/.corvanel").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((repo_.path() + "/.corvanel/scratch").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(AddRepository("repo_e2e", repo_.path(), "identity:sup-e2e", "e2e"));
    corvaneld::testing::SeedRun(ctx(), runner(), "repo_e2e", "run_e2e");
    Exec(
        "INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, "
        "slug, ordinal, state, registered_at, last_heartbeat_at) VALUES ('repo_e2e', 'sess_e2e', "
        "'run_e2e', 'builder', 'main', 'b', 1, 'active', now(), now())");
    const std::string pid = std::to_string(agent_);
    // The pid and start token are those of the live child, which lets the status test expect
    // "alive" and "attested". Parameters travel as text, hence the casts, and $1 fills both cwd
    // and scratch_path.
    Exec(
        "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id, "
        "session_id, adapter, command_json, cwd, scratch_path, pid, pid_start_time, state, "
        "started_at) VALUES ('repo_e2e', 'sup_e2e', 'run_e2e', 'sess_e2e', 'process', "
        "'[\"agent\"]', $1::text, $1::text, $2::integer, $3::text, 'attached', now())",
        {repo_.path(), pid, token_text_});
    Exec(
        "INSERT INTO corvaneld.process_supervisor_pointers (repository_id, supervisor_id, "
        "daemon_supervisor_id, run_id, session_id, pid, pid_start_time, state, updated_at, "
        "metadata_json) VALUES ('repo_e2e', 'sup_e2e', 'dsup_e2e', 'run_e2e', 'sess_e2e', "
        "$1::integer, $2::text, 'attached', now(), '{\"transport\":\"pipe\"}')",
        {pid, token_text_});
    // The ids link in both directions: the pointer row names dsup_e2e, and this row names sup_e2e
    // as its repo_supervisor_id. Keep them in step, because one agent_exited is expected to stop
    // all three rows.
    Exec(
        "INSERT INTO corvaneld.daemon_supervisors (daemon_supervisor_id, repository_id, run_id, "
        "session_id, repo_supervisor_id, daemon_instance_id, adapter, command_json, "
        "command_sha256, cwd, pid, pid_start_time, state, started_at) VALUES ('dsup_e2e', "
        "'repo_e2e', 'run_e2e', 'sess_e2e', 'sup_e2e', 'zelo-pg-handler', 'process', "
        "'[\"agent\"]', 'sha', $1::text, $2::integer, $3::text, 'attached', now())",
        {repo_.path(), pid, token_text_});

    ASSERT_NO_FATAL_FAILURE(Connect());
  }
  void TearDown() override {
    // When SetUp stops early agent_ is still -1, and kill with -1 would signal every process this
    // user may signal.
    if (agent_ > 0) {
      ::kill(agent_, SIGKILL);
      // Waiting for the killed child reaps it, so that it does not linger as a zombie.
      int status = 0;
      ::waitpid(agent_, &status, 0);
    }
    DaemonTest::TearDown();
  }

  std::string Scalar(const std::string& sql) {
    auto v = runner().QueryScalar(ctx(), sql);
    EXPECT_TRUE(v.ok());
    return v.ok() ? v.value() : "";
  }
  // Seeding adds no events, so counts start at zero and tests can compare absolute numbers.
  int64_t Events() {
    return std::stoll(
        Scalar("SELECT count(*) FROM corvaneld.events WHERE repository_id = 'repo_e2e'"));
  }

  // The answer's data, or "<code>: <message>" for a refusal.
  json::Value Call(const std::string& method, const std::string& params_json) {
    json::Value params = json::Parse(params_json).value();
    // Filled in here, so the parameter texts in the tests leave it out.
    params["repository_id"] = "repo_e2e";
    json::Value r = client_->Call(method, params, token_);
    // Checked before looking at the outcome: refusals must carry an audit id too.
    EXPECT_NE(r.find("audit_id"), nullptr) << method;
    const json::Value* data = r.find("data");
    if (r.find("ok")->as_bool()) return *data;
    // The refusal is a JSON string, so its canonical text has surrounding quotes and escaped inner
    // ones, as the expected messages show.
    return json::Value(data->find("code")->as_string() + ": " + data->find("message")->as_string());
  }
  // Strings come back with their JSON quotes and numbers without, so a state compares with
  // "attached" in quotes but a count with plain 2. The absent marker is not valid JSON and cannot
  // be mistaken for a value.
  static std::string F(const json::Value& v, const char* key) {
    const json::Value* f = v.find(key);
    return f == nullptr ? "<absent>" : CanonicalText(*f);
  }

  TempDir repo_;
  pid_t agent_ = -1;
  std::string token_text_;
};

TEST_F(SupervisionE2E, ReportsFromEverySourceAndStatus) {
  // A single event, an inline list and JSON-lines text.
  EXPECT_EQ(
      F(Call("supervise.report",
             R"({"event_type":"agent_started","supervisor_id":"sup_e2e","payload":{"pid":1}})"),
        "state"),
      R"("attached")");
  // From here the supervisor is found through its session instead of its own id.
  EXPECT_EQ(F(Call("supervise.report", R"({"session_id":"sess_e2e","events":[
      {"event_type":"packet_accepted","packet_id":"wp_1"},{"event_type":"progress"}]})"),
              "events_recorded"),
            "2");
  EXPECT_EQ(F(Call("supervise.report", R"({"session_id":"sess_e2e",
      "events_jsonl":"{\"event_type\":\"artifact_observed\"}\n"})"),
              "events_recorded"),
            "1");
  // One single event, two from the list and one from the text.
  EXPECT_EQ(Events(), 4);

  json::Value status = Call("supervise.status", R"({"session_id":"sess_e2e"})");
  EXPECT_EQ(F(status, "liveness"), R"("alive")");
  EXPECT_EQ(F(status, "lane_attestation"), R"("attested")");
  EXPECT_EQ(F(status, "pid"), std::to_string(agent_));
  // The three rows describe one supervisor, so the total is 1.
  json::Value reattach = Call("supervise.reattach_status", R"({"run_id":"run_e2e"})");
  EXPECT_EQ(F(reattach, "summary"),
            R"({"lost_candidate":0,"needs_repair":0,"needs_verification":0,"reattachable":1,)"
            R"("terminal":0,"total":1})");

  // A batch whose third event is bad records nothing.
  const std::string scratch = repo_.path() + "/.corvanel/scratch";
  // The first two events are valid, so recording line by line would leave two behind. The refusal
  // counts events from 1.
  WriteTestFile(scratch + "/bad.jsonl",
                "{\"event_type\":\"progress\"}\n{\"event_type\":\"progress\"}\n"
                "{\"event_type\":\"agent_exited\",\"schema_version\":\"v9\"}\n");
  EXPECT_EQ(CanonicalText(
                Call("supervise.report",
                     R"({"supervisor_id":"sup_e2e","events_path":".corvanel/scratch/bad.jsonl"})")),
            R"("schema_invalid: helper event 3 has unsupported schema_version \"v9\"")");
  // Outside the scratch directory, through a link, or a FIFO: refused, nothing read.
  WriteTestFile(repo_.path() + "/secret.jsonl", "{\"event_type\":\"progress\"}\n");
  // The link itself lies inside scratch and its target holds a valid event, so following it would
  // raise the count.
  ASSERT_EQ(::symlink((repo_.path() + "/secret.jsonl").c_str(), (scratch + "/link.jsonl").c_str()),
            0);
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang instead of
  // answering.
  ASSERT_EQ(::mkfifo((scratch + "/stdin.pipe").c_str(), 0600), 0);
  EXPECT_EQ(CanonicalText(Call("supervise.report",
                               R"({"supervisor_id":"sup_e2e","events_path":"secret.jsonl"})")),
            R"("path_outside_scope: events_path must lie inside the repository's )"
            R"(.corvanel/scratch directory")");
  EXPECT_EQ(CanonicalText(Call(
                "supervise.report",
                R"({"supervisor_id":"sup_e2e","events_path":".corvanel/scratch/link.jsonl"})")),
            R"("symlink_refused: events_path must not be a symbolic link")");
  EXPECT_EQ(CanonicalText(Call(
                "supervise.report",
                R"({"supervisor_id":"sup_e2e","events_path":".corvanel/scratch/stdin.pipe"})")),
            R"("schema_invalid: events_path must be a regular file")");
  EXPECT_EQ(Events(), 4);

  // The events file: agent_exited stops all three rows.
  WriteTestFile(scratch + "/helper-events.jsonl",
                "{\"event_type\":\"progress\"}\n\n"
                "{\"event_type\":\"agent_exited\",\"payload\":{\"exit_code\":137}}\n");
  json::Value stopped =
      Call("supervise.report",
           R"({"supervisor_id":"sup_e2e","events_path":".corvanel/scratch/helper-events.jsonl"})");
  // The blank line in the file is not counted as an event.
  EXPECT_EQ(F(stopped, "events_recorded"), "2");
  EXPECT_EQ(F(stopped, "state"), R"("stopped")");
  // The pointer branch supplies NULL as its reason. Without coalesce the concatenation would be
  // NULL and string_agg would drop that row.
  EXPECT_EQ(Scalar("SELECT string_agg(state || ':' || coalesce(stop_reason, '-'), ',') FROM ("
                   "SELECT state, stop_reason FROM corvaneld.process_supervisors UNION ALL "
                   "SELECT state, NULL FROM corvaneld.process_supervisor_pointers UNION ALL "
                   "SELECT state, stop_reason FROM corvaneld.daemon_supervisors) s"),
            "stopped:agent exited with code 137,stopped:-,stopped:agent exited with code 137");
  // The child is still running at this point, so the lost attestation comes from the recorded stop
  // and not from a dead process.
  json::Value after = Call("supervise.status", R"({"session_id":"sess_e2e"})");
  EXPECT_EQ(F(after, "state"), R"("stopped")");
  EXPECT_EQ(F(after, "lane_attestation"), R"("unattested")");
  EXPECT_EQ(
      CanonicalText(
          Call("supervise.report", R"({"event_type":"progress","supervisor_id":"sup_e2e"})")),
      R"x("invalid_transition: supervise report requires an active supervisor (state=stopped)")x");

  // Four events from the first reports plus two from the file; the refused requests add none.
  EXPECT_EQ(corvaneld::testing::VerifyEventChain(ctx(), runner(), "repo_e2e"), 6u);
}

TEST_F(SupervisionE2E, AReportTakesABoundedBatch) {
  std::string jsonl;
  json::Value list = json::Value::EmptyArray();
  for (int i = 0; i < 501; ++i) {
    jsonl += "{\"event_type\":\"progress\"}\n";
    // The last pass extends only the text, giving 501 lines there and exactly 500 entries in the
    // list: one over the limit and one at it.
    if (i < 500) list.push_back(json::Obj({{"event_type", "progress"}}));
  }
  json::Value too_many = json::Obj({{"session_id", "sess_e2e"}, {"events_jsonl", jsonl}});
  EXPECT_EQ(
      CanonicalText(Call("supervise.report", *json::Write(too_many))),
      R"x("schema_invalid: supervise.report takes at most 500 events per request (got 501)")x");
  // The oversized batch is refused whole, not cut to its first 500 events.
  EXPECT_EQ(Events(), 0);
  json::Value bounded = json::Obj({{"session_id", "sess_e2e"}, {"events", list}});
  EXPECT_EQ(F(Call("supervise.report", *json::Write(bounded)), "events_recorded"), "500");
  EXPECT_EQ(corvaneld::testing::VerifyEventChain(ctx(), runner(), "repo_e2e"), 500u);
}

}  // namespace
}  // namespace corvaneld::e2e
