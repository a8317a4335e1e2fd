// Supervised agents over a named pipe, through the built daemon's socket with real processes:
// a session's lane command is started, gets its work packets as lines on standard input (and the
// end of its input after a one-shot packet), sees the four supervision variables and none of the
// daemon's secrets, and is stopped with SIGTERM or, when it ignores that, SIGKILL with the helper
// it started. A send to an agent that closed its input answers within the bound; a program that
// cannot be found leaves the supervisor lost. Every test ends with the daemon stopped, no process
// it started still running and no zombie left, and the event chain verified.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/probes.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kRepo[] = "repo_pipe";
constexpr char kSecretPassword[] = "pipe-e2e-password-never-in-a-child";

class PipeE2E : public DaemonTest {
 protected:
  void SetUp() override {
    if (TestAgentPath().empty()) GTEST_SKIP() << "CORVANELD_TEST_AGENT not set";
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    marker_ = "pipe-e2e-" + std::to_string(getpid()) + "-" + std::to_string(rand());
    DaemonOptions options;
    options.env = {{"CVTEST_PIPE_MARK", marker_},
                   {"PGPASSWORD", kSecretPassword},
                   {"CORVANEL_DAEMON_DB_URL", url()},
                   {"CORVANEL_RUN_ID", "inherited-run"}};
    ASSERT_EQ(::mkdir(out_.Join("agents").c_str(), 0700), 0);
    WriteTestFile(repo_.Join("wf.json"), Workflow());
    ASSERT_NO_FATAL_FAILURE(
        StartForRepository(kRepo, repo_.path(), "identity:pipe-e2e", "pipe", options));
    run_id_ = StartRun("wf.json");
    ASSERT_FALSE(run_id_.empty());
    ASSERT_FALSE(HasFailure()) << "the run did not start";
  }

  // After each test: the daemon stops, and with it every process it started; none of them is
  // left running or unreaped, and the event chain holds.
  void TearDown() override {
    if (daemon_ != nullptr && !marker_.empty()) {
      StopAndExpectNothingLeft([&] { return Leftovers(); });
    }
    DaemonTest::TearDown();
  }

  // Processes that carry this test's marker (the daemon's children and theirs), and zombies
  // whose parent is this test process.
  std::string Leftovers() {
    std::string out;
    const std::string mark = "CVTEST_PIPE_MARK=" + marker_;
    for (const std::string& pid : ProcPids()) {
      char state = 0;
      long ppid = 0;
      if (!ProcStateAndParent(pid, &state, &ppid)) continue;
      if (state == 'Z' && ppid == getpid()) out += pid + "(zombie) ";
      for (const std::string& e : ProcEnviron(pid)) {
        if (e == mark) out += pid + " ";
      }
    }
    return out;
  }

  std::string Workflow() {
    const std::string dir = out_.Join("agents");
    auto lane = [&](std::vector<std::string> extra, json::Value supervision = json::Value()) {
      json::Value command = json::Arr({json::Value(TestAgentPath()), "--dir", json::Value(dir)});
      for (const auto& a : extra) command.push_back(json::Value(a));
      json::Value l = json::Obj({{"adapter", "process"}, {"command", command}});
      if (!supervision.is_null()) l["supervision"] = supervision;
      return l;
    };
    json::Value lanes = json::Obj({
        {"persistent", lane({})},
        {"oneshot", lane({"--linger"},
                         json::Obj({{"transport", "pipe"}, {"stdin_delivery", "one_shot_eof"}}))},
        {"stubborn", lane({"--ignore-term", "--grandchild"})},
        {"closer", lane({"--close-stdin"})},
        {"holder", lane({"--hold"})},
        {"crasher", lane({"--exit-on-go"},
                         json::Obj({{"transport", "pipe"}, {"stdin_delivery", "one_shot_eof"}}))},
        {"missing", json::Obj({{"adapter", "process"},
                               {"command", json::Arr({"corvaneld-no-such-agent-program"})}})},
        // Starts a helper in its own process group that outlives it, then exits once the test
        // lets it go.
        {"forker",
         json::Obj(
             {{"adapter", "process"},
              {"command", json::Arr({"/bin/sh", "-c",
                                     "out=\"" + dir +
                                         "/$CORVANEL_SUPERVISOR_ID\"; "
                                         "sleep 600 & echo $! > \"$out.bg\"; "
                                         "while [ ! -e \"$out.go\" ]; do sleep 0.05; done"})}})},
    });
    return WorkflowText("wf-pipe", "Pipe", "feature/pipe", lanes, JobPerLane(lanes));
  }

  std::string Register(const std::string& lane) { return RegisterSession(run_id_, "writer", lane); }
  // The packet id of the session's claim.
  std::string ClaimPacket(const std::string& session) { return Claim(session).packet_id; }
  std::string AgentFile(const std::string& supervisor_id, const std::string& suffix) {
    return out_.Join("agents/" + supervisor_id + "." + suffix);
  }
  // Waits until the agent has written its pid file; its pid.
  int64_t AgentPid(const std::string& supervisor_id) {
    EXPECT_TRUE(Eventually([&] { return !ReadTestFile(AgentFile(supervisor_id, "pid")).empty(); }));
    const std::string text = ReadTestFile(AgentFile(supervisor_id, "pid"));
    return text.empty() ? -1 : std::stoll(text);
  }

  TempDir repo_;
  TempDir out_;
  std::string marker_;
  std::string run_id_;
};

TEST_F(PipeE2E, PersistentPipeDeliversLinesWithACleanEnvironmentAndStopsWithSigterm) {
  const std::string session = Register("persistent");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const std::string sup = Str(started, {"supervisor_id"});
  EXPECT_EQ(Str(started, {"state"}), "attached");
  EXPECT_EQ(Str(started, {"transport"}), "pipe");
  EXPECT_EQ(Str(started, {"stdin_delivery"}), "persistent_fifo");
  EXPECT_EQ(Str(started, {"lane_attestation"}), "attested");
  EXPECT_EQ(Str(started, {"stdin_pipe_path"}),
            repo_.path() + "/.corvanel/scratch/" + sup + "/stdin.pipe");
  EXPECT_TRUE(At(started, {"helper_process"}).is_null());
  const int64_t pid = AgentPid(sup);
  EXPECT_EQ(CanonicalText(At(started, {"pid"})), std::to_string(pid));
  EXPECT_EQ(getsid(static_cast<pid_t>(pid)), pid) << "the agent leads a session of its own";

  // The four variables, each once and last-set; none of the daemon's secrets.
  const std::string env = ReadTestFile(AgentFile(sup, "env"));
  for (const std::string& want :
       {"CORVANEL_RUN_ID=" + run_id_, "CORVANEL_SESSION_ID=" + session,
        "CORVANEL_SUPERVISOR_ID=" + sup, "CORVANEL_REPO=" + repo_.path()}) {
    EXPECT_NE(env.find("\n" + want + "\n"), std::string::npos) << want << "\n" << env;
  }
  EXPECT_EQ(env.find("inherited-run"), std::string::npos);
  for (const char* secret : {"PGPASSWORD", "CORVANEL_DAEMON_DB_URL", kSecretPassword}) {
    EXPECT_EQ(env.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(env.find(url()), std::string::npos);

  // Two packets, one line each, exactly as stored.
  const std::string packet = ClaimPacket(session);
  json::Value sent =
      Ok("supervise.send", json::Obj({{"session_id", session}, {"packet_id", packet}}));
  const std::string line = StoredPacket(packet);
  EXPECT_EQ(CanonicalText(At(sent, {"bytes"})), std::to_string(line.size() + 1));
  EXPECT_EQ(CanonicalText(At(sent, {"stdin_closed_after_write"})), "false");
  EXPECT_EQ(Str(sent, {"delivery_state"}), "delivered_unacknowledged");
  ASSERT_TRUE(Eventually([&] { return ReadTestFile(AgentFile(sup, "stdin")) == line + "\n"; }))
      << ReadTestFile(AgentFile(sup, "stdin"));
  Ok("supervise.send", json::Obj({{"session_id", session}, {"packet_id", packet}}));
  ASSERT_TRUE(Eventually(
      [&] { return ReadTestFile(AgentFile(sup, "stdin")) == line + "\n" + line + "\n"; }));
  EXPECT_FALSE(base::Exists(AgentFile(sup, "eof")));

  // Stopped with SIGTERM, then only reported.
  json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "done"}}));
  EXPECT_EQ(Str(stopped, {"signal"}), "SIGTERM");
  EXPECT_EQ(Str(stopped, {"state"}), "stopped");
  EXPECT_FALSE(base::pidAlive(pid));
  EXPECT_FALSE(base::Exists(Str(started, {"stdin_pipe_path"})));
  EXPECT_FALSE(base::Exists(repo_.path() + "/.corvanel/scratch/" + sup));
  json::Value again = Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "x"}}));
  EXPECT_EQ(Str(again, {"note"}), "supervisor was already stopped");
  EXPECT_EQ(Str(again, {"stop_reason"}), "done");
  EXPECT_TRUE(At(again, {"signal"}).is_null());
  EXPECT_EQ(Refusal("supervise.send", json::Obj({{"session_id", session}, {"packet_id", packet}})),
            "invalid_transition: no active supervisor for session_id=\"" + session + "\"");
}

TEST_F(PipeE2E, OneShotPacketIsFollowedByTheEndOfInput) {
  const std::string session = Register("oneshot");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const std::string sup = Str(started, {"supervisor_id"});
  const std::string pipe = Str(started, {"stdin_pipe_path"});
  EXPECT_EQ(Str(started, {"stdin_delivery"}), "one_shot_eof");
  const int64_t pid = AgentPid(sup);
  // Before the packet the agent waits: its input has not ended.
  EXPECT_FALSE(base::Exists(AgentFile(sup, "eof")));

  const std::string packet = ClaimPacket(session);
  json::Value sent =
      Ok("supervise.send", json::Obj({{"session_id", session}, {"packet_id", packet}}));
  EXPECT_EQ(CanonicalText(At(sent, {"stdin_closed_after_write"})), "true");
  EXPECT_EQ(Str(sent, {"stdin_delivery"}), "one_shot_eof");
  ASSERT_TRUE(Eventually([&] { return base::Exists(AgentFile(sup, "eof")); }));
  EXPECT_EQ(ReadTestFile(AgentFile(sup, "stdin")), StoredPacket(packet) + "\n");
  EXPECT_FALSE(base::Exists(pipe));
  EXPECT_EQ(Refusal("supervise.send", json::Obj({{"session_id", session}, {"packet_id", packet}})),
            "invalid_transition: supervisor stdin pipe is missing: " + pipe);

  json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "done"}}));
  EXPECT_EQ(Str(stopped, {"signal"}), "SIGTERM");
  EXPECT_FALSE(base::pidAlive(pid));
}

TEST_F(PipeE2E, AnAgentIgnoringSigtermIsKilledWithTheHelperItStarted) {
  const std::string session = Register("stubborn");
  const std::string sup =
      Str(Ok("supervise.start", json::Obj({{"session_id", session}})), {"supervisor_id"});
  const int64_t pid = AgentPid(sup);
  const int64_t helper = std::stoll(ReadTestFile(AgentFile(sup, "grandchild")));
  ASSERT_TRUE(base::pidAlive(helper));
  json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "halt"}}));
  EXPECT_EQ(Str(stopped, {"signal"}), "SIGKILL");
  EXPECT_FALSE(base::pidAlive(pid));
  EXPECT_TRUE(Eventually([&] { return !base::pidAlive(helper); }));
  auto events = runner().QueryScalar(
      ctx(),
      "SELECT payload_json->>'signal' FROM corvaneld.events WHERE repository_id = $1::text AND "
      "event_type = 'supervisor.stopped'",
      {kRepo});
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, "SIGKILL");
}

// The stop waits about five seconds for an agent that ignores SIGTERM, and holds no lock of the
// repository meanwhile: a heartbeat of another session in the same repository, sent while the
// stop still waits, answers at once; the stop then records its end as usual. A packet sent to
// the agent meanwhile waits for the stop and is refused, never written to the dying agent.
TEST_F(PipeE2E, AStopWaitingForAStubbornAgentLeavesTheRepositoryFree) {
  const std::string stubborn = Register("stubborn");
  const std::string sup =
      Str(Ok("supervise.start", json::Obj({{"session_id", stubborn}})), {"supervisor_id"});
  const int64_t pid = AgentPid(sup);
  const std::string packet = ClaimPacket(stubborn);
  const std::string worker = Register("persistent");
  const Claimed held = Claim(worker);
  Ack(worker, held);

  Client other(daemon_->socket_path());
  ASSERT_TRUE(IsOk(other.Hello()));
  std::atomic<bool> stop_answered{false};
  json::Value stopped;
  const auto stop_sent = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration stop_took{};
  std::thread stopper([&] {
    stopped = Ok(other, "supervise.stop", json::Obj({{"session_id", stubborn}, {"reason", "halt"}}));
    stop_took = std::chrono::steady_clock::now() - stop_sent;
    stop_answered = true;
  });
  // Well into the stop's wait for the agent (it gives SIGTERM five seconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto beat_sent = std::chrono::steady_clock::now();
  json::Value beat = Ok("work.heartbeat", json::Obj({{"session_id", worker},
                                                     {"lease_id", held.lease_id},
                                                     {"extend_seconds", 600}}));
  const auto beat_took = std::chrono::steady_clock::now() - beat_sent;
  const bool stop_was_waiting = !stop_answered;
  // The send waits for the stop's turn, which the stop gives up as it answers: the send can
  // answer before the stopper's thread has read the stop's answer, so the wait is told by the
  // send's own time (the stop still had seconds of its SIGTERM grace to wait out).
  const auto send_sent = std::chrono::steady_clock::now();
  const std::string sent =
      Refusal("supervise.send", json::Obj({{"session_id", stubborn}, {"packet_id", packet}}));
  const bool send_waited_for_the_stop =
      std::chrono::steady_clock::now() - send_sent > std::chrono::seconds(2);
  stopper.join();

  EXPECT_EQ(sent, "invalid_transition: no active supervisor for session_id=\"" + stubborn + "\"");
  EXPECT_TRUE(send_waited_for_the_stop) << "the send answered while the stop still waited";
  EXPECT_EQ(ReadTestFile(AgentFile(sup, "stdin")), "");

  EXPECT_EQ(Str(beat, {"status"}), "heartbeat");
  EXPECT_TRUE(stop_was_waiting) << "the stop answered before the heartbeat did";
  EXPECT_LT(beat_took, std::chrono::seconds(2)) << "the heartbeat waited for the stop";
  EXPECT_GE(stop_took, std::chrono::seconds(4)) << "the stop did not wait for the agent";
  EXPECT_EQ(Str(stopped, {"state"}), "stopped");
  EXPECT_EQ(Str(stopped, {"signal"}), "SIGKILL");
  EXPECT_FALSE(base::pidAlive(pid));
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.process_supervisors WHERE supervisor_id = $1::text",
                   {sup}),
            "stopped");
  const std::vector<std::string> events = RepoEvents(kRepo);
  EXPECT_EQ(std::count(events.begin(), events.end(), "supervisor.stopped"), 1);
}

TEST_F(PipeE2E, SendToAnAgentThatClosedItsInputAnswersWithinTheBound) {
  const std::string session = Register("closer");
  const std::string sup =
      Str(Ok("supervise.start", json::Obj({{"session_id", session}})), {"supervisor_id"});
  AgentPid(sup);  // it closed its input before it wrote its pid file
  const std::string packet = ClaimPacket(session);
  EXPECT_EQ(Refusal("supervise.send", json::Obj({{"session_id", session}, {"packet_id", packet}})),
            "invalid_transition: supervisor pipe is broken; child has closed stdin");
  // Nothing was recorded as delivered, and the supervisor can still be stopped.
  auto delivered = runner().QueryScalar(
      ctx(),
      "SELECT count(*) FROM corvaneld.events WHERE repository_id = $1::text AND "
      "event_type = 'supervisor.packet_delivered'",
      {kRepo});
  ASSERT_TRUE(delivered.ok());
  EXPECT_EQ(*delivered, "0");
  EXPECT_EQ(Str(Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "done"}})),
                {"signal"}),
            "SIGTERM");
}

// An agent that reads nothing lets the pipe fill; the packet that finds only part of the room
// it needs is cut off when the write times out. The line is torn in the pipe: a later packet
// would be glued onto it, so later sends are refused and the agent never reads a glued line.
TEST_F(PipeE2E, APacketCutOffInThePipeIsFollowedByNoOther) {
  const std::string session = Register("holder");
  const std::string sup =
      Str(Ok("supervise.start", json::Obj({{"session_id", session}})), {"supervisor_id"});
  AgentPid(sup);
  const std::string packet = ClaimPacket(session);
  // A packet far beyond the size the pipe writes in one piece.
  Exec(
      "UPDATE corvaneld.work_packets SET packet_json = jsonb_set(packet_json, '{pad}', "
      "to_jsonb(repeat('x', 20000))) WHERE repository_id = $1::text AND packet_id = $2::text",
      {kRepo, packet});
  const json::Value params = json::Obj({{"session_id", session}, {"packet_id", packet}});
  std::string refusal;
  int delivered = 0;
  for (int i = 0; i < 8; ++i) {
    json::Value r = Raw("supervise.send", params);
    if (!IsOk(r)) {
      refusal = Str(r, {"data", "code"}) + ": " + Str(r, {"data", "message"});
      break;
    }
    ++delivered;
  }
  ASSERT_GT(delivered, 0);
  const std::string line = StoredPacket(packet) + "\n";
  const std::string prefix = "invalid_transition: supervisor pipe write timed out after ";
  ASSERT_EQ(refusal.rfind(prefix, 0), 0u) << refusal;
  const int64_t torn = std::stoll(refusal.substr(prefix.size()));
  ASSERT_GT(torn, 0) << refusal;
  EXPECT_EQ(refusal,
            prefix + std::to_string(torn) + " of " + std::to_string(line.size()) + " bytes");

  // The agent reads again; what the pipe held reaches it, and then nothing more.
  WriteTestFile(AgentFile(sup, "go"), "");
  const size_t held = delivered * line.size() + static_cast<size_t>(torn);
  ASSERT_TRUE(Eventually([&] { return ReadTestFile(AgentFile(sup, "stdin")).size() == held; }));
  EXPECT_EQ(Refusal("supervise.send", params),
            "invalid_transition: supervisor stdin stream is broken: packet " + packet +
                " was cut off after " + std::to_string(torn) + " of " +
                std::to_string(line.size()) + " bytes; stop the supervisor and start it again");
  const std::string got = ReadTestFile(AgentFile(sup, "stdin"));
  EXPECT_EQ(got.size(), held);
  size_t start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_EQ(got.substr(start, nl + 1 - start), line);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE repository_id = $1::text AND "
                   "event_type = 'supervisor.packet_delivered'",
                   {kRepo}),
            std::to_string(delivered));
  EXPECT_EQ(Str(Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "done"}})),
                {"signal"}),
            "SIGTERM");
}

// A one-shot agent that crashes before its packet: the send finds it gone and marks the
// supervisor lost, and a stop then reports the loss. The write end the daemon kept open for the
// packet and the pipe go with the loss, so rounds of it leave the daemon's descriptors as they
// were.
TEST_F(PipeE2E, CrashingOneShotAgentsLeakNoDescriptor) {
  const std::string session = Register("crasher");
  const std::string packet = ClaimPacket(session);
  const std::string fds = "/proc/" + std::to_string(daemon_->pid()) + "/fd";
  auto descriptors = [&] {
    auto entries = base::ListDir(fds);
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? entries->size() : size_t{0};
  };
  auto round = [&] {
    json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
    const std::string sup = Str(started, {"supervisor_id"});
    const std::string pipe = Str(started, {"stdin_pipe_path"});
    const int64_t pid = AgentPid(sup);
    WriteTestFile(AgentFile(sup, "go"), "");
    ASSERT_TRUE(Eventually([&] { return !base::pidAlive(pid); }));
    EXPECT_EQ(
        Refusal("supervise.send", json::Obj({{"session_id", session}, {"packet_id", packet}})),
        "invalid_transition: supervisor pid is gone: " + sup);
    EXPECT_FALSE(base::Exists(pipe));
    EXPECT_EQ(
        Str(Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "x"}})), {"note"}),
        "supervisor was already lost");
  };
  ASSERT_NO_FATAL_FAILURE(round());  // the daemon's own lazily opened descriptors settle
  // So does the pool once the daemon has built its kept indexes, in the background after it
  // began to listen: that pass may open a connection of its own beside the rounds'.
  ASSERT_TRUE(Eventually(
      [&] {
        return Scalar("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                      "WHERE c.relname IN ('idx_queue_pending_work_pick', "
                      "'idx_job_dependencies_upstream', 'idx_leases_expired_job') AND "
                      "i.indisvalid",
                      {}) == "3";
      },
      std::chrono::seconds(120)));
  ASSERT_NO_FATAL_FAILURE(round());
  const size_t before = descriptors();
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(round());
  EXPECT_TRUE(Eventually([&] { return descriptors() == before; }))
      << descriptors() << " descriptors, " << before << " before";
}

// The attach is refused by the database (a trigger stands in for any failure of it): the
// supervisor is marked lost, its process ended and its pipe removed, and the session can be
// supervised again at once.
TEST_F(PipeE2E, AFailedAttachLeavesTheSupervisorLost) {
  const std::string session = Register("persistent");
  Exec(
      "CREATE FUNCTION corvaneld.refuse_attach() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'attach refused by the test'; END $$");
  Exec(
      "CREATE TRIGGER refuse_attach BEFORE UPDATE ON corvaneld.process_supervisors FOR EACH "
      "ROW WHEN (NEW.state = 'attached') EXECUTE FUNCTION corvaneld.refuse_attach()");
  const std::string refusal = Refusal("supervise.start", json::Obj({{"session_id", session}}));
  EXPECT_EQ(refusal.rfind("internal_error: ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("attach refused by the test"), std::string::npos) << refusal;
  auto row = runner().QueryRow(ctx(),
                               "SELECT supervisor_id, state, stop_reason, stdin_pipe_path, pid "
                               "FROM corvaneld.process_supervisors WHERE repository_id = $1::text",
                               {kRepo});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->at("state").TextForm(), "lost");
  EXPECT_EQ(row->at("stop_reason").TextForm().rfind("attach failed: ", 0), 0u);
  EXPECT_FALSE(base::Exists(row->at("stdin_pipe_path").TextForm()));
  ASSERT_FALSE(row->at("pid").is_null());
  EXPECT_FALSE(base::pidAlive(row->at("pid").as_int()));
  EXPECT_EQ(Scalar("SELECT payload_json->>'phase' FROM corvaneld.events WHERE repository_id = "
                   "$1::text AND event_type = 'supervisor.lost'",
                   {kRepo}),
            "start");
  Exec("DROP TRIGGER refuse_attach ON corvaneld.process_supervisors");
  EXPECT_EQ(Str(Ok("supervise.start", json::Obj({{"session_id", session}})), {"state"}),
            "attached");
}

TEST_F(PipeE2E, AProgramThatCannotBeFoundLeavesTheSupervisorLost) {
  const std::string session = Register("missing");
  EXPECT_EQ(Refusal("supervise.start", json::Obj({{"session_id", session}})),
            "invalid_transition: supervisor could not launch lane command: cmd.Start: exec: "
            "\"corvaneld-no-such-agent-program\": executable file not found in $PATH");
  auto row = runner().QueryRow(ctx(),
                               "SELECT state, stop_reason, stdin_pipe_path FROM "
                               "corvaneld.process_supervisors WHERE repository_id = $1::text",
                               {kRepo});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->at("state").TextForm(), "lost");
  EXPECT_EQ(row->at("stop_reason").TextForm(),
            "start failed: cmd.Start: exec: \"corvaneld-no-such-agent-program\": executable file "
            "not found in $PATH");
  EXPECT_FALSE(base::Exists(row->at("stdin_pipe_path").TextForm()));
  // A lost supervisor is no active one: the session can start again (and fail the same way).
  json::Value stop = Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "x"}}));
  EXPECT_EQ(Str(stop, {"note"}), "supervisor was already lost");
}

TEST_F(PipeE2E, StopEndsWhatAnExitedCommandLeftInItsGroup) {
  const std::string session = Register("forker");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const std::string sup = Str(started, {"supervisor_id"});
  const int64_t command = std::stoll(CanonicalText(At(started, {"pid"})));
  ASSERT_TRUE(Eventually([&] { return !ReadTestFile(AgentFile(sup, "bg")).empty(); }));
  const int64_t helper = std::stoll(ReadTestFile(AgentFile(sup, "bg")));
  WriteTestFile(AgentFile(sup, "go"), "");
  ASSERT_TRUE(Eventually([&] { return !base::pidAlive(command); }));
  ASSERT_TRUE(base::pidAlive(helper));

  json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session}, {"reason", "halt"}}));
  EXPECT_EQ(Str(stopped, {"signal"}), "SIGTERM");
  EXPECT_TRUE(Eventually([&] { return !base::pidAlive(helper); }));
  EXPECT_EQ(Scalar("SELECT payload_json->>'signal' FROM corvaneld.events WHERE repository_id = "
                   "$1::text AND event_type = 'supervisor.stopped'",
                   {kRepo}),
            "SIGTERM");
}

TEST_F(PipeE2E, ShutdownEndsWhatAnExitedCommandLeftInItsGroup) {
  const std::string session = Register("forker");
  json::Value started = Ok("supervise.start", json::Obj({{"session_id", session}}));
  const std::string sup = Str(started, {"supervisor_id"});
  const int64_t command = std::stoll(CanonicalText(At(started, {"pid"})));
  ASSERT_TRUE(Eventually([&] { return !ReadTestFile(AgentFile(sup, "bg")).empty(); }));
  WriteTestFile(AgentFile(sup, "go"), "");
  ASSERT_TRUE(Eventually([&] { return !base::pidAlive(command); }));
  EXPECT_TRUE(base::pidAlive(std::stoll(ReadTestFile(AgentFile(sup, "bg")))));
  // TearDown stops the daemon and requires that the helper is gone with it.
}

TEST_F(PipeE2E, ShutdownKillsTheAgentsStillRunning) {
  const std::string session = Register("stubborn");
  const std::string sup =
      Str(Ok("supervise.start", json::Obj({{"session_id", session}})), {"supervisor_id"});
  const int64_t pid = AgentPid(sup);
  const int64_t helper = std::stoll(ReadTestFile(AgentFile(sup, "grandchild")));
  EXPECT_TRUE(base::pidAlive(pid));
  EXPECT_TRUE(base::pidAlive(helper));
  // TearDown stops the daemon and requires that nothing it started is left.
}

}  // namespace
}  // namespace corvaneld::e2e
