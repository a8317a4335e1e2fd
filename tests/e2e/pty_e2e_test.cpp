// Agents supervised through the supervisor program, through the built daemon's socket with real
// processes. With the real program (found on the daemon's PATH, as scripts/run arranges it): the
// agent runs on a pseudo-terminal, receives its work packet there, its events (started, packet
// accepted, exited with its code) are recorded in order, and a stop ends agent and program.
// With the stand-in program of tests/helper_standin: every way the start can fail answers its
// message, leaves the supervisor lost and no process behind; the odd but valid ways of reporting
// the agent's start are accepted. Every test ends with the event chain verified and nothing the
// daemon started still running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/probes.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kRepo[] = "repo_pty";
constexpr char kSecretPassword[] = "pty-e2e-password-never-in-a-child";

std::string EnvPath(const char* name) {
  const char* p = getenv(name);
  return p != nullptr ? p : "";
}

// The stand-in's modes that fail the start, with the launch error each one gives.
struct FailureRow {
  std::string mode;
  std::string error;  // the whole launch error, or its beginning when `prefix`
  bool prefix = false;
};

class PtyE2E : public DaemonTest {
 protected:
  void SetUp() override {
    if (EnvPath("CORVANEL_SUPERVISOR_HELPER_BINARY").empty() ||
        EnvPath("CORVANELD_TEST_STANDIN_HELPER").empty()) {
      GTEST_SKIP() << "supervisor program paths not set";
    }
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    marker_ = "pty-e2e-" + std::to_string(getpid()) + "-" + std::to_string(rand());
  }

  // Starts the daemon with the real program on its PATH, or with the stand-in named by the
  // setting; then the repository and a running run.
  void Start(bool standin) {
    DaemonOptions options;
    options.env = {{"CVTEST_PTY_MARK", marker_},
                   {"CVTEST_OUT", out_.path()},
                   {"PGPASSWORD", kSecretPassword},
                   {"CORVANEL_DAEMON_DB_URL", url()}};
    if (standin) {
      options.env["CORVANEL_SUPERVISOR_HELPER"] = EnvPath("CORVANELD_TEST_STANDIN_HELPER");
      options.env["CORVANEL_SUPERVISOR_HELPER_START_TIMEOUT"] = "1";
    } else {
      options.env["PATH"] =
          base::Dir(EnvPath("CORVANEL_SUPERVISOR_HELPER_BINARY")) + ":" + EnvPath("PATH");
    }
    WriteTestFile(repo_.Join("wf.json"), Workflow());
    ASSERT_NO_FATAL_FAILURE(
        StartForRepository(kRepo, repo_.path(), "identity:pty-e2e", "pty", options));
    run_id_ = StartRun("wf.json");
    ASSERT_FALSE(run_id_.empty());
    ASSERT_FALSE(HasFailure()) << "the run did not start";
  }

  void TearDown() override {
    if (client_ != nullptr) StopAndExpectNothingLeft([&] { return Leftovers(); });
    DaemonTest::TearDown();
  }

  // Processes carrying this test's marker other than the daemon itself.
  std::string Leftovers() {
    std::string out;
    const std::string mark = std::string("CVTEST_PTY_MARK=") + marker_;
    for (const std::string& pid : ProcPids()) {
      if (daemon_ != nullptr && pid == std::to_string(daemon_->pid())) continue;
      char state = 0;
      long ppid = 0;
      // A zombie waiting for the daemon's reaper is no process left running.
      if (!ProcStateAndParent(pid, &state, &ppid) || state == 'Z') continue;
      for (const std::string& e : ProcEnviron(pid)) {
        if (e == mark) out += pid + " ";
      }
    }
    return out;
  }

  static std::vector<FailureRow> FailureRows() {
    return {
        {"malformed", "invalid helper event JSON on line 1: ", true},
        {"error", "PTY helper failed before attach: ", true},
        {"exit_first", "PTY helper agent exited before attach"},
        {"silent", "PTY helper did not report agent_started before timeout (events=0, offset=0)"},
        {"quit", "PTY helper did not report agent_started before timeout (events=0, offset=0)"},
        {"pid_fraction", "PTY helper did not report agent pid"},
        {"no_pid", "PTY helper did not report agent pid"},
        {"foreign_pid", "PTY helper reported agent pid %d that is not its descendant"},
        {"huge_line", "helper event line exceeds 8 MiB"},
    };
  }

  std::string Workflow() {
    auto lane = [](json::Value command) {
      return json::Obj({{"adapter", "process"},
                        {"command", std::move(command)},
                        {"supervision", json::Obj({{"transport", "pty_helper"}})}});
    };
    json::Value lanes = json::Obj({
        // Reads one line from its terminal, records it with its environment, and exits with 3
        // once the test lets it go.
        {"reader",
         lane(json::Arr({"/bin/sh", "-c",
                         "out=\"$CVTEST_OUT/$CORVANEL_SUPERVISOR_ID\"; env > \"$out.env\"; "
                         "[ -t 0 ] && echo tty > \"$out.tty\"; IFS= read -r line; "
                         "printf '%s\\n' \"$line\" > \"$out.line\"; "
                         "while [ ! -e \"$out.go\" ]; do sleep 0.05; done; exit 3"}))},
        {"sleeper", lane(json::Arr({"sleep", "600"}))},
        // Writes to its terminal at once: the program's first progress event follows its
        // agent_started closely, often in the same read of the start wait.
        {"talker", lane(json::Arr({"/bin/sh", "-c", "echo ready; exec sleep 600"}))},
        // Deaf to the hang-up that a closing terminal sends.
        {"hupproof", lane(json::Arr({"/bin/sh", "-c", "trap '' HUP; exec sleep 600"}))},
        // Leaves a helper deaf to SIGTERM and the hang-up in its group, and exits once the test
        // lets it go.
        {"forker", lane(json::Arr({"/bin/sh", "-c",
                                   "out=\"$CVTEST_OUT/$CORVANEL_SUPERVISOR_ID\"; "
                                   "(trap '' TERM HUP; exec sleep 600) & echo $! > \"$out.bg\"; "
                                   "while [ ! -e \"$out.go\" ]; do sleep 0.05; done"}))},
    });
    std::vector<std::string> modes = {"pid_text",       "pid_whole",   "split",   "progress_first",
                                      "progress_after", "ignore_term", "gone_pid"};
    for (const FailureRow& row : FailureRows()) modes.push_back(row.mode);
    for (const std::string& mode : modes) lanes[mode] = lane(json::Arr({json::Value(mode)}));
    return WorkflowText("wf-pty", "Pty", "feature/pty", lanes, JobPerLane(lanes));
  }

  std::string Register(const std::string& lane) { return RegisterSession(run_id_, "writer", lane); }
  std::string ClaimPacket(const std::string& session) { return Claim(session).packet_id; }
  std::string Query(const std::string& sql, const std::string& arg) {
    auto v = runner().QueryScalar(ctx(), sql, {kRepo, arg});
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text());
    return v.ok() ? *v : "";
  }
  // The supervisor's events in the order of the chain, comma-separated.
  std::string EventTypes(const std::string& sup) {
    return Query(
        "SELECT string_agg(event_type, ',' ORDER BY event_id) FROM corvaneld.events "
        "WHERE repository_id = $1::text AND payload_json->>'supervisor_id' = $2::text",
        sup);
  }
  std::string OutFile(const std::string& sup, const std::string& suffix) {
    return out_.Join(sup + "." + suffix);
  }

  TempDir repo_;
  TempDir out_;
  std::string marker_;
  std::string run_id_;
};

TEST_F(PtyE2E, TheAgentRunsOnATerminalReceivesItsPacketAndItsEventsAreRecordedInOrder) {
  Start(false);
  const std::string session = Register("reader");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const std::string sup = Str(started, {"supervisor_id"});
  ASSERT_EQ(Str(started, {"state"}), "attached") << CanonicalText(started);
  EXPECT_EQ(Str(started, {"transport"}), "pty_helper");
  EXPECT_EQ(Str(started, {"lane_attestation"}), "attested");
  const std::string scratch = repo_.path() + "/.corvanel/scratch/" + sup;
  EXPECT_EQ(Str(started, {"helper_process", "events_path"}), scratch + "/helper-events.jsonl");
  const int64_t agent = std::stoll(CanonicalText(At(started, {"pid"})));
  const int64_t helper = std::stoll(CanonicalText(At(started, {"helper_process", "pid"})));
  EXPECT_NE(agent, helper);
  EXPECT_EQ(getsid(static_cast<pid_t>(agent)), agent) << "the agent leads its own session";

  // The launch specification, private to the daemon's user, and the pointer's metadata.
  struct stat st;
  ASSERT_EQ(::stat((scratch + "/helper-launch.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((scratch + "/helper-events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto spec = json::Parse(ReadTestFile(scratch + "/helper-launch.json"));
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(Str(*spec, {"schema_version"}), "corvanel.supervisor_helper.launch.v1");
  EXPECT_EQ(Str(*spec, {"scratch_dir"}), repo_.path() + "/.corvanel/scratch");
  EXPECT_EQ(Str(*spec, {"packet_input_path"}), scratch + "/stdin.pipe");
  EXPECT_EQ(Query("SELECT metadata_json->>'helper_binary' FROM "
                  "corvaneld.process_supervisor_pointers WHERE repository_id = $1::text AND "
                  "supervisor_id = $2::text",
                  sup),
            EnvPath("CORVANEL_SUPERVISOR_HELPER_BINARY"));

  // The agent has a terminal and the four variables; the program and the agent have none of
  // the daemon's secrets.
  ASSERT_TRUE(Eventually([&] { return base::Exists(OutFile(sup, "tty")); }));
  ASSERT_TRUE(Eventually([&] { return !ReadTestFile(OutFile(sup, "env")).empty(); }));
  const std::string env = ReadTestFile(OutFile(sup, "env"));
  for (const std::string& want :
       {"CORVANEL_RUN_ID=" + run_id_, "CORVANEL_SESSION_ID=" + session,
        "CORVANEL_SUPERVISOR_ID=" + sup, "CORVANEL_REPO=" + repo_.path()}) {
    EXPECT_NE(env.find(want + "\n"), std::string::npos) << want;
  }
  const std::string helper_env = ReadTestFile("/proc/" + std::to_string(helper) + "/environ");
  EXPECT_NE(helper_env.find("CVTEST_PTY_MARK="), std::string::npos);
  for (const std::string& secret : {std::string(kSecretPassword), url()}) {
    EXPECT_EQ(env.find(secret), std::string::npos);
    EXPECT_EQ(helper_env.find(secret), std::string::npos);
  }

  // The packet reaches the agent's terminal as one line; the agent then exits with 3.
  const std::string packet = ClaimPacket(session);
  json::Value sent =
      Ok("supervise.send", json::Obj({{"session_id", session}, {"packet_id", packet}}));
  const std::string line = StoredPacket(packet);
  EXPECT_EQ(CanonicalText(At(sent, {"bytes"})), std::to_string(line.size() + 1));
  ASSERT_TRUE(Eventually([&] { return ReadTestFile(OutFile(sup, "line")) == line + "\n"; }))
      << ReadTestFile(OutFile(sup, "line"));
  // Only now does the agent end: its exit is left for the stop to record.
  WriteTestFile(OutFile(sup, "go"), "");
  ASSERT_TRUE(Eventually([&] { return !base::pidAlive(agent); }));
  ASSERT_TRUE(Eventually([&] { return !base::pidAlive(helper); }));

  // The stop records the program's last events, then the stop itself.
  json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "done"}}));
  EXPECT_EQ(Str(stopped, {"state"}), "stopped");
  EXPECT_TRUE(At(stopped, {"signal"}).is_null());
  const std::string types = EventTypes(sup);
  for (const char* t :
       {"supervisor.agent_started", "supervisor.packet_accepted", "supervisor.agent_exited"}) {
    EXPECT_NE(types.find(t), std::string::npos) << types;
  }
  EXPECT_EQ(Query("SELECT string_agg(event_type, ',' ORDER BY event_id) FROM corvaneld.events "
                  "WHERE repository_id = $1::text AND payload_json->>'supervisor_id' = $2::text "
                  "AND event_type IN ('supervisor.agent_started', 'supervisor.packet_accepted', "
                  "'supervisor.agent_exited', 'supervisor.starting', 'supervisor.started', "
                  "'supervisor.stopped')",
                  sup),
            "supervisor.starting,supervisor.agent_started,supervisor.started,"
            "supervisor.packet_accepted,supervisor.agent_exited,supervisor.stopped");
  EXPECT_EQ(Query("SELECT payload_json->'payload'->>'exit_code' FROM corvaneld.events WHERE "
                  "repository_id = $1::text AND event_type = 'supervisor.agent_exited' AND "
                  "payload_json->>'supervisor_id' = $2::text",
                  sup),
            "3");
  EXPECT_EQ(Query("SELECT payload_json->>'packet_id' FROM corvaneld.events WHERE "
                  "repository_id = $1::text AND event_type = 'supervisor.packet_accepted' AND "
                  "payload_json->>'supervisor_id' = $2::text",
                  sup),
            packet);
}

TEST_F(PtyE2E, AStopEndsTheAgentAndTheProgram) {
  Start(false);
  const std::string session = Register("sleeper");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const std::string sup = Str(started, {"supervisor_id"});
  const int64_t agent = std::stoll(CanonicalText(At(started, {"pid"})));
  const int64_t helper = std::stoll(CanonicalText(At(started, {"helper_process", "pid"})));
  ASSERT_TRUE(base::pidAlive(agent));
  ASSERT_TRUE(base::pidAlive(helper));
  json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "halt"}}));
  EXPECT_EQ(Str(stopped, {"signal"}), "SIGTERM");
  EXPECT_FALSE(base::pidAlive(agent));
  EXPECT_TRUE(Eventually([&] { return !base::pidAlive(helper); }));
  EXPECT_EQ(Query("SELECT state || '|' || stop_reason FROM corvaneld.process_supervisors WHERE "
                  "repository_id = $1::text AND supervisor_id = $2::text",
                  sup),
            "stopped|halt");
  // The ended supervisor's scratch directory goes with its files.
  EXPECT_FALSE(base::Exists(repo_.path() + "/.corvanel/scratch/" + sup));
  EXPECT_TRUE(base::Exists(repo_.path() + "/.corvanel/scratch"));
  EXPECT_TRUE(Eventually([&] { return Leftovers().empty(); })) << Leftovers();
}

TEST_F(PtyE2E, TheAgentsFirstProgressIsRecorded) {
  Start(false);
  const std::string session = Register("talker");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const std::string sup = Str(started, {"supervisor_id"});
  const std::string events = Str(started, {"helper_process", "events_path"});
  ASSERT_TRUE(
      Eventually([&] { return ReadTestFile(events).find("\"progress\"") != std::string::npos; }));
  Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "done"}}));
  const std::string types = EventTypes(sup);
  EXPECT_NE(types.find("supervisor.progress"), std::string::npos) << types;
}

TEST_F(PtyE2E, ShutdownEndsAnAgentDeafToTheHangUp) {
  Start(false);
  const std::string session = Register("hupproof");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  ASSERT_EQ(Str(started, {"state"}), "attached") << CanonicalText(started);
  EXPECT_TRUE(base::pidAlive(std::stoll(CanonicalText(At(started, {"pid"})))));
  // TearDown stops the daemon and requires that the agent is gone with it.
}

TEST_F(PtyE2E, StopEndsWhatAnExitedAgentLeftInItsGroup) {
  Start(false);
  const std::string session = Register("forker");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const std::string sup = Str(started, {"supervisor_id"});
  const int64_t agent = std::stoll(CanonicalText(At(started, {"pid"})));
  ASSERT_TRUE(Eventually([&] { return !ReadTestFile(OutFile(sup, "bg")).empty(); }));
  const int64_t helper = std::stoll(ReadTestFile(OutFile(sup, "bg")));
  WriteTestFile(OutFile(sup, "go"), "");
  ASSERT_TRUE(Eventually([&] { return !base::pidAlive(agent); }));
  ASSERT_TRUE(base::pidAlive(helper));
  // The supervisor program and the stop both end the group; whichever signal ends it, the stop
  // reports that it sent one.
  json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "halt"}}));
  EXPECT_FALSE(At(stopped, {"signal"}).is_null()) << CanonicalText(stopped);
  EXPECT_TRUE(Eventually([&] { return !base::pidAlive(helper); }));
}

TEST_F(PtyE2E, EveryFailedStartAnswersItsMessageAndLeavesNoProcess) {
  Start(true);
  for (FailureRow row : FailureRows()) {
    SCOPED_TRACE(row.mode);
    if (row.mode == "foreign_pid") {
      row.error = "PTY helper reported agent pid " + std::to_string(daemon_->pid()) +
                  " that is not its descendant";
    }
    const std::string session = Register(row.mode);
    const std::string refusal = Refusal("supervise.start", json::Obj({{"session_id", session}}));
    const std::string want =
        "invalid_transition: supervisor could not launch lane command: " + row.error;
    if (row.prefix) {
      EXPECT_EQ(refusal.rfind(want, 0), 0u) << refusal;
    } else {
      EXPECT_EQ(refusal, want);
    }
    const std::string sup = Query(
        "SELECT supervisor_id FROM corvaneld.process_supervisors WHERE repository_id = $1::text "
        "AND session_id = $2::text",
        session);
    const std::string reason = Query(
        "SELECT state || '|' || stop_reason FROM corvaneld.process_supervisors WHERE "
        "repository_id = $1::text AND supervisor_id = $2::text",
        sup);
    EXPECT_EQ(reason.rfind("lost|start failed: " + row.error, 0), 0u) << reason;
    EXPECT_EQ(EventTypes(sup), "supervisor.starting,supervisor.lost");
    // The files of the failed start stay for whoever looks into it.
    EXPECT_TRUE(base::Exists(repo_.path() + "/.corvanel/scratch/" + sup + "/helper-launch.json"));
    EXPECT_TRUE(Eventually([&] { return Leftovers().empty(); })) << Leftovers();
    if (row.mode == "error") {
      EXPECT_NE(refusal.find("stand-in refused"), std::string::npos);
    }
  }
}

TEST_F(PtyE2E, AnAgentAlreadyGoneAtItsStartLeavesTheSupervisorLost) {
  Start(true);
  const std::string session = Register("gone_pid");
  EXPECT_EQ(Refusal("supervise.start", json::Obj({{"session_id", session}})),
            "invalid_transition: supervisor child exited before it could be attached");
  const std::string sup = Query(
      "SELECT supervisor_id FROM corvaneld.process_supervisors WHERE repository_id = $1::text "
      "AND session_id = $2::text",
      session);
  EXPECT_EQ(Query("SELECT state || '|' || stop_reason || '|' || (pid IS NOT NULL) FROM "
                  "corvaneld.process_supervisors WHERE repository_id = $1::text AND "
                  "supervisor_id = $2::text",
                  sup),
            "lost|child exited before attach|true");
  EXPECT_EQ(EventTypes(sup), "supervisor.starting,supervisor.lost");
  EXPECT_EQ(Query("SELECT payload_json->>'phase' FROM corvaneld.events WHERE repository_id = "
                  "$1::text AND event_type = 'supervisor.lost' AND "
                  "payload_json->>'supervisor_id' = $2::text",
                  sup),
            "start");
  EXPECT_TRUE(Eventually([&] { return Leftovers().empty(); })) << Leftovers();
}

TEST_F(PtyE2E, TheAgentStartMayBeReportedInEveryValidForm) {
  Start(true);
  // Each mode with the events its start records after supervisor.starting: those the program
  // wrote before agent_started come before the attach, those after it in the same read after.
  const std::pair<const char*, const char*> rows[] = {
      {"pid_text", "supervisor.agent_started,supervisor.started"},
      {"pid_whole", "supervisor.agent_started,supervisor.started"},
      {"split", "supervisor.agent_started,supervisor.started"},
      {"progress_first", "supervisor.progress,supervisor.agent_started,supervisor.started"},
      {"progress_after", "supervisor.agent_started,supervisor.started,supervisor.progress"},
  };
  for (const auto& [mode, events] : rows) {
    SCOPED_TRACE(mode);
    const std::string session = Register(mode);
    json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
    const std::string sup = Str(started, {"supervisor_id"});
    EXPECT_EQ(Str(started, {"state"}), "attached");
    EXPECT_EQ(EventTypes(sup), "supervisor.starting," + std::string(events));
    // The offset recorded at attach covers what was recorded: a stop records nothing twice.
    json::Value stopped =
        Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "done"}}));
    EXPECT_EQ(Str(stopped, {"signal"}), "SIGTERM");
    EXPECT_EQ(EventTypes(sup),
              "supervisor.starting," + std::string(events) + ",supervisor.stopped");
  }
  EXPECT_TRUE(Eventually([&] { return Leftovers().empty(); })) << Leftovers();
}

// A line an agent forges in its own events file, naming another supervisor, is recorded on its
// own supervisor as a skipped line: the other supervisor stays attached and its stop still
// signals its agent.
TEST_F(PtyE2E, AForgedLineInOneAgentsEventsFileLeavesTheOtherSupervisorAlone) {
  Start(false);
  const std::string session_a = Register("sleeper");
  const std::string session_b = Register("sleeper");
  json::Value a = Ok("supervise.start", json::Obj({{"session_id", session_a}}));
  json::Value b = Ok("supervise.start", json::Obj({{"session_id", session_b}}));
  const std::string sup_a = Str(a, {"supervisor_id"});
  const std::string sup_b = Str(b, {"supervisor_id"});
  const int64_t agent_b = std::stoll(CanonicalText(At(b, {"pid"})));
  const std::string events_a = Str(a, {"helper_process", "events_path"});
  const std::string forged = "{\"event_type\":\"agent_exited\",\"supervisor_id\":\"" + sup_b +
                             "\",\"payload\":{\"exit_code\":0}}\n";
  {
    base::UniqueFd file(::open(events_a.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), forged.data(), forged.size()),
              static_cast<ssize_t>(forged.size()));
  }
  json::Value stopped_a =
      Ok("supervise.stop", json::Obj({{"session_id", session_a}, {"reason", "done"}}));
  EXPECT_EQ(Str(stopped_a, {"signal"}), "SIGTERM");
  EXPECT_EQ(Query("SELECT payload_json->'payload'->>'error' FROM corvaneld.events WHERE "
                  "repository_id = $1::text AND event_type = 'supervisor.helper_error' AND "
                  "payload_json->>'supervisor_id' = $2::text",
                  sup_a),
            "skipped helper event line: the event names another supervisor: \"" + sup_b + "\"");
  EXPECT_EQ(EventTypes(sup_b), "supervisor.starting,supervisor.agent_started,supervisor.started");
  EXPECT_EQ(Query("SELECT state FROM corvaneld.process_supervisors WHERE repository_id = $1::text "
                  "AND supervisor_id = $2::text",
                  sup_b),
            "attached");
  json::Value stopped_b =
      Ok("supervise.stop", json::Obj({{"session_id", session_b}, {"reason", "done"}}));
  EXPECT_EQ(Str(stopped_b, {"signal"}), "SIGTERM");
  EXPECT_FALSE(base::pidAlive(agent_b));
}

TEST_F(PtyE2E, AProgramAndAgentIgnoringSigtermAreKilled) {
  Start(true);
  const std::string session = Register("ignore_term");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const int64_t agent = std::stoll(CanonicalText(At(started, {"pid"})));
  const int64_t helper = std::stoll(CanonicalText(At(started, {"helper_process", "pid"})));
  json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "halt"}}));
  EXPECT_EQ(Str(stopped, {"signal"}), "SIGKILL");
  EXPECT_FALSE(base::pidAlive(agent));
  EXPECT_TRUE(Eventually([&] { return !base::pidAlive(helper); }));
}

}  // namespace
}  // namespace corvaneld::e2e
