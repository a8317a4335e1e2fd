// supervise.send and supervise.stop on supervisor rows made directly: the refusals of a delivery
// in their order, loss marks that survive the refused request, a drain failure that stops the
// delivery before anything is written, and stops that signal only the process that was started.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/children.h"
#include "base/files.h"
#include "base/probes.h"
#include "base/process.h"
#include "fixture_pgtest.h"
#include "supervisor/supervise.h"

namespace corvaneld::supervisor {
namespace {

using testfix::kRepo;
using testfix::kRun;
using testfix::SupRow;

// Requests go straight to the handler functions against a real database, while agents are real
// child processes. Each test sets up its own sessions, supervisors and packets, and compares the
// handler's answer, the rows and the events with exact text.
class SuperviseTest : public testfix::SupervisionTest {
 protected:
  // Ends the children before the base teardown; they sleep for 600 seconds and would otherwise
  // outlive the test. A pid that the test has already stopped is still in the list.
  void TearDown() override {
    for (int64_t pid : children_) {
      Context ctx;
      base::terminateProcess(ctx, pid);
    }
    SupervisionTest::TearDown();
  }

  // A live child of the test that only waits; its start token.
  int64_t Sleeper() {
    base::DetachedSpec spec;
    spec.argv = {"sleep", "600"};
    auto pid = base::SpawnDetached(spec);
    // EXPECT_TRUE records the failure but does not end the test, so a failed spawn returns 0
    // instead of dereferencing an empty result. What comes back is the pid; the start token comes
    // from Token.
    EXPECT_TRUE(pid.ok());
    children_.push_back(pid.ok() ? *pid : 0);
    return pid.ok() ? *pid : 0;
  }
  // The start token tells a process from a later one that was given the same pid. Tests store it
  // as pid_start_time, or append a digit to it to imitate a reused pid. It is empty when no token
  // can be read.
  static std::string Token(int64_t pid) { return base::processStartToken(pid).value_or(""); }

  // Runs a handler directly with the fixture's context and runner. The repository id is filled in
  // here, replacing one given in `params`, so callers pass only what their case is about.
  Result<json::Value> Call(Result<json::Value> (*handler)(Context&, db::Runner&,
                                                          const rpc::Envelope&),
                           json::Value params) {
    rpc::Envelope env;
    env.request_id = "req";
    params["repository_id"] = kRepo;
    env.params = std::move(params);
    return handler(ctx(), runner(), env);
  }
  // Flattens a result into one comparable string: "code: text" for an RPC error, "internal: "
  // before any other error, and "<succeeded>" for a success, so an unexpected success shows up in
  // the failed comparison.
  std::string Refusal(Result<json::Value> r) {
    if (r.ok()) return "<succeeded>";
    const Error* e = r.error().AsRpc();
    return e == nullptr ? "internal: " + r.error().text() : e->code() + ": " + e->text();
  }

  // A claimed packet of the session with its active lease, expiring at `expires_at`.
  void Packet(const std::string& packet_id, const std::string& session_id,
              const std::string& expires_at = "2026-05-01T13:00:00Z") {
    // The ids of the four rows derive from the packet id: "wp_a" gives job_wp_a, lease_wp_a and
    // msg_wp_a. The lease is owned by the same session that the packet names, so ownership and
    // expiry can be varied separately.
    corvaneld::testing::SeedJob(ctx(), runner(), kRepo, kRun, "job_" + packet_id, "claimed");
    Exec(
        "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, "
        "resource_id, owner_session_id, state, acquired_at, expires_at) VALUES ($1::text, "
        "'lease_' || $2::text, $3::text, 'job', 'job_' || $2::text, $4::text, 'active', "
        "'2026-05-01T11:00:00Z', $5::timestamptz)",
        {kRepo, packet_id, kRun, session_id, expires_at});
    Exec(
        "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind, "
        "state, created_at, updated_at) VALUES ($1::text, 'msg_' || $2::text, $3::text, 'job_' "
        "|| $2::text, 'work', 'claimed', now(), now())",
        {kRepo, packet_id, kRun});
    // The packet_id inside packet_json is "x", unlike the row's column. Sends in these tests name
    // the column's value.
    Exec(
        "INSERT INTO corvaneld.work_packets (repository_id, packet_id, run_id, job_id, "
        "message_id, lease_id, session_id, packet_json, packet_sha256, created_at) VALUES "
        "($1::text, $2::text, $3::text, 'job_' || $2::text, 'msg_' || $2::text, "
        "'lease_' || $2::text, "
        "$4::text, '{\"packet_id\":\"x\",\"note\":\"<a&b>\"}'::jsonb, 'sha', now())",
        {kRepo, packet_id, kRun, session_id});
  }

  // Pids to end in TearDown. A test that gets a process in some other way than Sleeper, such as
  // from supervise.start, has to add it here itself.
  std::vector<int64_t> children_;
};

TEST_F(SuperviseTest, DeliveryRefusalsInTheirOrder) {
  Session("sess_a");
  Session("sess_b");
  // A live process with its true token gets the supervisor past the liveness and identity checks,
  // so the refusals below come from the packet, its lease or the pipe.
  const int64_t pid = Sleeper();
  Supervisor({.supervisor_id = "sup_a",
              .session_id = "sess_a",
              .pid = std::to_string(pid),
              .pid_start_time = Token(pid)});
  Packet("wp_a", "sess_a");
  Packet("wp_b", "sess_b");
  // Its lease ended at 11:59:59, while the others run until 13:00; the handler's clock has to lie
  // between the two for this packet alone to count as expired.
  Packet("wp_old", "sess_a", "2026-05-01T11:59:59Z");
  auto send = [&](const std::string& packet) {
    return Refusal(
        Call(HandleSuperviseSend, json::Obj({{"session_id", "sess_a"}, {"packet_id", packet}})));
  };
  // The pipe is missing for all five sends, so each of the first four refusals also shows that its
  // check comes before the one for the pipe.
  const int64_t events = EventCount();
  // This is the real id of wp_a's lease, as Packet made it; the refusal tells the caller which
  // field to use instead.
  EXPECT_EQ(send("lease_wp_a"),
            "not_found: lease_wp_a is a lease id, not a work packet id; use data.packet_id (or "
            "data.packet.packet_id) from claim-next JSON for supervise send");
  EXPECT_EQ(send("wp_none"), "not_found: could not find work packet for packet_id=\"wp_none\"");
  EXPECT_EQ(send("wp_b"),
            "invalid_transition: work packet does not belong to this session: "
            "packet_session=\"sess_b\", requested_session=\"sess_a\"");
  EXPECT_EQ(send("wp_old"), "lease_error: lease is expired");
  // The stored pipe path (of the fixture) does not exist.
  EXPECT_EQ(send("wp_a"),
            "invalid_transition: supervisor stdin pipe is missing: /srv/x/stdin.pipe");
  // A refused delivery leaves no event, and a missing pipe alone does not mark the supervisor
  // lost. The nine characters compared are the state and its separator, "attached|".
  EXPECT_EQ(EventCount(), events);
  EXPECT_EQ(Rows("sup_a").substr(0, 9), "attached|");
}

// The handler answers with an error and still keeps what it learned: the lost state and its event
// must be committed although the request is refused. A rollback along with the refusal would leave
// a dead supervisor active.
TEST_F(SuperviseTest, LossMarksOfADeliveryAreKept) {
  // `alive` and `other_token` matter only when `has_pid` is set. `refusal` is the answer to the
  // caller, `reason` the text stored in the row's stop_reason; the two are worded differently.
  struct Case {
    const char* name;
    bool has_pid;
    bool alive;
    bool other_token;
    std::string refusal;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", false, false, false,
       "invalid_transition: supervisor cannot accept delivery: pid_missing",
       "pid_missing observed by supervise.send"},
      {"gone", true, false, false, "invalid_transition: supervisor pid is gone: sup_gone",
       "pid is gone before send"},
      {"reused", true, true, true,
       "invalid_transition: supervisor cannot accept delivery: pid_identity_mismatch",
       "pid_identity_mismatch observed by supervise.send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = std::string("sess_") + c.name;
    const std::string sup = std::string("sup_") + c.name;
    Session(session);
    std::string pid;
    // Used only by the case without a pid, where there is no process to take a token from.
    std::string token = "1";
    if (c.has_pid) {
      // Zero is a placeholder here; the branch below replaces it with the pid of a child that has
      // ended.
      int64_t p = c.alive ? Sleeper() : 0;
      if (!c.alive) {
        // A pid that named a child of ours that has ended and been reaped.
        base::DetachedSpec spec;
        spec.argv = {"true"};
        p = *base::SpawnDetached(spec);
        // Until it is reaped, an ended child is a zombie that still holds its pid and can look
        // present, so the send must wait for the reaping.
        ASSERT_TRUE(corvaneld::testing::Eventually([&] { return !base::IsRegisteredChild(p); }));
      }
      pid = std::to_string(p);
      // Appending a digit makes a token that cannot equal the live one: a process with token 4711
      // is stored as 47110, as if the pid had passed to another process.
      token = c.other_token ? Token(p) + "0" : Token(p);
    }
    Supervisor({.supervisor_id = sup, .session_id = session, .pid = pid, .pid_start_time = token});
    Packet(std::string("wp_") + c.name, session);
    EXPECT_EQ(
        Refusal(Call(HandleSuperviseSend, json::Obj({{"session_id", session},
                                                     {"packet_id", std::string("wp_") + c.name}}))),
        c.refusal);
    EXPECT_EQ(Scalar("SELECT state || '|' || stop_reason FROM corvaneld.process_supervisors "
                     "WHERE supervisor_id = $1::text",
                     {sup}),
              "lost|" + c.reason);
    // Exactly one event per loss; a repeated observation must not add a second.
    EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE event_type = 'supervisor.lost' "
                     "AND payload_json->>'supervisor_id' = $1::text",
                     {sup}),
              "1");
    // The same request now gets a different refusal: the lost supervisor is no longer active,
    // which shows that the mark was committed and is seen by the next request.
    EXPECT_EQ(
        Refusal(Call(HandleSuperviseSend, json::Obj({{"session_id", session},
                                                     {"packet_id", std::string("wp_") + c.name}}))),
        "invalid_transition: no active supervisor for session_id=\"" + session + "\"");
  }
  corvaneld::testing::VerifyEventChain(ctx(), runner(), kRepo);
}

// The events file is the supervisor's own: a line that is not an event, or that speaks for
// another supervisor or session, is skipped with a helper_error of its own supervisor; the
// offset moves on, the packet is delivered, and the other supervisor is left as it was.
TEST_F(SuperviseTest, LinesOfTheEventsFileSpeakOnlyForItsOwnSupervisor) {
  Session("sess_a");
  Session("sess_b");
  const int64_t pid = Sleeper();
  const int64_t other = Sleeper();
  Supervisor({.supervisor_id = "sup_a",
              .session_id = "sess_a",
              .pid = std::to_string(pid),
              .pid_start_time = Token(pid)});
  Supervisor({.supervisor_id = "sup_b",
              .session_id = "sess_b",
              .pid = std::to_string(other),
              .pid_start_time = Token(other)});
  Packet("wp_a", "sess_a");
  // The fixture's default pipe path does not exist, so this test makes a real FIFO, and plays the
  // agent by reading from it.
  const std::string pipe = root_.path() + "/stdin.pipe";
  const std::string events = root_.path() + "/events.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Five lines, of which only the last is accepted. The second names another supervisor, the third
  // only another session, and the fourth has the right shape but an unknown schema version. Each
  // has to fail on its own ground, since the errors are compared one by one below.
  const std::string lines =
      "{not json\n"
      "{\"event_type\":\"agent_exited\",\"supervisor_id\":\"sup_b\"}\n"
      "{\"event_type\":\"agent_exited\",\"session_id\":\"sess_b\"}\n"
      "{\"event_type\":\"progress\",\"schema_version\":\"v9\"}\n"
      "{\"event_type\":\"progress\",\"supervisor_id\":\"sup_a\"}\n";
  corvaneld::testing::WriteTestFile(events, lines);
  Exec(
      "UPDATE corvaneld.process_supervisors SET stdin_pipe_path = $1::text, cwd = $2::text "
      "WHERE supervisor_id = 'sup_a'",
      {pipe, root_.path()});
  // The whole metadata object is replaced, not merged, so other keys from the fixture are gone.
  // Offset 0 makes the send read the events file from its beginning.
  Exec(
      "UPDATE corvaneld.process_supervisor_pointers SET metadata_json = jsonb_build_object("
      "'transport', 'pty_helper', 'helper_events_path', $1::text, 'helper_events_offset', 0) "
      "WHERE supervisor_id = 'sup_a'",
      {events});
  // Opened before the send because a FIFO needs a reader for a delivery to go through. O_NONBLOCK
  // lets this open return although there is no writer yet, and the open descriptor keeps the
  // written bytes in the pipe to be counted.
  base::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const json::Value params = json::Obj({{"session_id", "sess_a"}, {"packet_id", "wp_a"}});
  auto sent = Call(HandleSuperviseSend, params);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  int pending = -1;
  // FIONREAD reports the unread bytes without consuming them.
  ASSERT_EQ(::ioctl(reader.get(), FIONREAD, &pending), 0);
  EXPECT_GT(pending, 0) << "the packet was delivered";

  // The delivery's own event is left out, which leaves one event per line of the file, in the
  // order of the lines. An event without an error shows "-".
  auto recorded = runner().Query(
      ctx(),
      "SELECT payload_json->>'supervisor_id' || ' ' || event_type || ' ' || "
      "coalesce(payload_json->'payload'->>'error', '-') AS line FROM corvaneld.events WHERE "
      "event_type <> 'supervisor.packet_delivered' ORDER BY event_id");
  ASSERT_TRUE(recorded.ok());
  std::vector<std::string> got;
  for (const auto& row : *recorded) got.push_back(row.at("line").as_text());
  const std::string skipped = "sup_a supervisor.helper_error skipped helper event line: ";
  ASSERT_EQ(got.size(), 5u);
  // Only the beginning is compared, since the JSON parser's own message follows it.
  EXPECT_EQ(got[0].rfind(skipped + "invalid helper event JSON on line 1: ", 0), 0u) << got[0];
  EXPECT_EQ(got[1], skipped + "the event names another supervisor: \"sup_b\"");
  EXPECT_EQ(got[2], skipped + "session_id does not match supervisor_id");
  EXPECT_EQ(got[3], skipped + "has unsupported schema_version \"v9\"");
  EXPECT_EQ(got[4], "sup_a supervisor.progress -");
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.process_supervisors WHERE supervisor_id = "
                   "'sup_b'"),
            "attached");
  // The stored offset is the byte length of the whole file, so skipped lines count as read too;
  // otherwise one bad line would be reported again on each drain.
  EXPECT_EQ(Scalar("SELECT metadata_json->>'helper_events_offset' FROM "
                   "corvaneld.process_supervisor_pointers WHERE supervisor_id = 'sup_a'"),
            std::to_string(lines.size()));
  // Nothing is read twice: the next send records nothing more.
  const std::string before = Scalar("SELECT count(*) FROM corvaneld.events");
  // Sending the same packet again is accepted. The count grows by one, for the new delivery, and
  // not by the five lines already read.
  ASSERT_TRUE(Call(HandleSuperviseSend, params).ok());
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events"), std::to_string(std::stoi(before) + 1));
  // sup_b can still be stopped with a signal, so the forged exit lines ended neither its row nor
  // its process.
  EXPECT_EQ(Call(HandleSuperviseStop, json::Obj({{"session_id", "sess_b"}, {"reason", "x"}}))
                ->find("signal")
                ->as_string(),
            "SIGTERM");
  corvaneld::testing::VerifyEventChain(ctx(), runner(), kRepo);
}

// The agent writes inside the repository: a link put in place of its scratch directory must
// not lead a packet, or the removal of the pipe, to another supervisor's pipe.
TEST_F(SuperviseTest, TheScratchFilesAreReachedOnlyBeneathTheRootWithoutALink) {
  Session("sess_a");
  const int64_t pid = Sleeper();
  Supervisor({.supervisor_id = "sup_a",
              .session_id = "sess_a",
              .pid = std::to_string(pid),
              .pid_start_time = Token(pid)});
  Packet("wp_a", "sess_a");
  // Another supervisor's directory with its pipe, and a link to it where sup_a's should be.
  const std::string other = ScratchPath() + "/sup_other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((other + "/stdin.pipe").c_str(), 0600), 0);
  // The link stands in for the directory, not for the pipe: the last component of the stored path
  // is a genuine FIFO, and only a check of the components before it can notice the link.
  ASSERT_EQ(::symlink(other.c_str(), (ScratchPath() + "/sup_a").c_str()), 0);
  const std::string pipe = ScratchPath() + "/sup_a/stdin.pipe";
  Exec("UPDATE corvaneld.process_supervisors SET stdin_pipe_path = $1::text, cwd = $2::text",
       {pipe, root_.path()});
  // With a reader on the other pipe, a write that followed the link would succeed and leave bytes
  // to count. Without one, the send could fail for want of a reader and the test would prove
  // nothing.
  base::UniqueFd reader(::open((other + "/stdin.pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(Refusal(Call(HandleSuperviseSend,
                         json::Obj({{"session_id", "sess_a"}, {"packet_id", "wp_a"}}))),
            "invalid_transition: supervisor stdin pipe is not a named pipe: " + pipe);
  int pending = -1;
  ASSERT_EQ(::ioctl(reader.get(), FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0) << "nothing reached the other pipe";
  // The stop still succeeds when the pipe cannot be reached without a link; it only leaves the
  // file at the far end alone.
  auto stopped = Call(HandleSuperviseStop, json::Obj({{"session_id", "sess_a"}, {"reason", "x"}}));
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_TRUE(base::Exists(other + "/stdin.pipe")) << "the other pipe was not removed";
}

TEST_F(SuperviseTest, StopSignalsOnlyTheProcessThatWasStarted) {
  Session("sess_same");
  Session("sess_other");
  Session("sess_none");
  const int64_t same = Sleeper();
  const int64_t other = Sleeper();
  Supervisor({.supervisor_id = "sup_same",
              .session_id = "sess_same",
              .pid = std::to_string(same),
              .pid_start_time = Token(same)});
  // Its stored token names an earlier process that had the same pid.
  Supervisor({.supervisor_id = "sup_other",
              .session_id = "sess_other",
              .pid = std::to_string(other),
              .pid_start_time = Token(other) + "7"});
  // This supervisor is still starting and is given no pid here, so the stop ends its row without
  // having a process to signal.
  Supervisor({.supervisor_id = "sup_none", .session_id = "sess_none", .state = "starting"});
  // The fixture's pointer names a supervisor-program pid that is no process of this test.
  Exec(
      "UPDATE corvaneld.process_supervisor_pointers SET metadata_json = metadata_json - "
      "'helper_pid'");
  // Gives the signal as JSON text, so that the string "SIGTERM", with its quotes, cannot be
  // confused with a JSON null.
  auto stop = [&](const std::string& session) {
    auto r = Call(HandleSuperviseStop, json::Obj({{"session_id", session}, {"reason", "done"}}));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? corvaneld::testing::CanonicalText(*r->find("signal")) : "";
  };
  EXPECT_EQ(stop("sess_same"), "\"SIGTERM\"");
  // No polling is needed, because the stop waits for the process to end before it answers.
  EXPECT_FALSE(base::pidAlive(same));
  EXPECT_EQ(stop("sess_other"), "null");
  // The pid matches but the token does not, so the live process is a stranger to this supervisor
  // and must survive the stop.
  EXPECT_TRUE(base::pidAlive(other));
  EXPECT_EQ(stop("sess_none"), "null");
  // All three rows end as stopped with the caller's reason, whether or not there was anything to
  // signal.
  for (const char* sup : {"sup_same", "sup_other", "sup_none"}) {
    EXPECT_EQ(Scalar("SELECT state || '|' || stop_reason FROM corvaneld.process_supervisors WHERE "
                     "supervisor_id = $1::text",
                     {sup}),
              "stopped|done");
  }
  // The ->> operator turns a JSON null into an SQL NULL, which string_agg would drop; coalesce
  // keeps the two stops without a signal visible.
  EXPECT_EQ(Scalar("SELECT string_agg(coalesce(payload_json->>'signal', 'null'), ',' ORDER BY "
                   "event_id) FROM corvaneld.events WHERE event_type = 'supervisor.stopped'"),
            "SIGTERM,null,null");
  EXPECT_EQ(Refusal(Call(HandleSuperviseStop,
                         json::Obj({{"session_id", "sess_ghost"}, {"reason", "x"}}))),
            "not_found: session not found: sess_ghost");
  // A session that exists but never had a supervisor is refused with another code than an unknown
  // session.
  Session("sess_never");
  EXPECT_EQ(Refusal(Call(HandleSuperviseStop,
                         json::Obj({{"session_id", "sess_never"}, {"reason", "x"}}))),
            "invalid_transition: no active supervisor for session_id=\"sess_never\"");
  corvaneld::testing::VerifyEventChain(ctx(), runner(), kRepo);
}

TEST_F(SuperviseTest, StartMakesPrivateFilesAndRefusesWhatItCannotRun) {
  Exec("UPDATE corvaneld.workflow_snapshots SET workflow_json = $1::jsonb",
       {R"({"lanes":{"main":{"adapter":"process","command":["sleep","600"]},
           "pty":{"adapter":"process","command":["sleep","600"],
                  "supervision":{"transport":"pty_helper"}}}})"});
  Session("sess_a");
  auto started = Call(HandleSuperviseStart, json::Obj({{"session_id", "sess_a"}}));
  ASSERT_TRUE(started.ok()) << started.error().text();
  const std::string sup = started->find("supervisor_id")->as_string();
  // From here the agent is a process of this test as well, and TearDown has to end it.
  children_.push_back(started->find("pid")->as_number().i);
  struct stat st;
  // lstat does not follow links, so the entries themselves must be the directory and the FIFO. The
  // mask 07777 takes in the setuid, setgid and sticky bits besides the permissions, so 0700 means
  // exactly that.
  ASSERT_EQ(::lstat((ScratchPath() + "/" + sup).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((ScratchPath() + "/" + sup + "/stdin.pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second start is refused before anything is made.
  auto entries = base::ListDir(ScratchPath());
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(
      Refusal(Call(HandleSuperviseStart, json::Obj({{"session_id", "sess_a"}}))),
      "invalid_transition: session already has an active supervisor: " + sup + " (state=attached)");
  // An unchanged number of entries shows that the refused start left no scratch directory behind.
  EXPECT_EQ(base::ListDir(ScratchPath())->size(), entries->size());

  // Without the supervisor program anywhere the daemon looks, the start fails as a launch would.
  Session("sess_b");
  // Moves the session to the lane with the pty_helper transport, the one that needs the separate
  // supervisor program.
  Exec("UPDATE corvaneld.sessions SET lane_id = 'pty' WHERE session_id = 'sess_b'");
  // The variable is unset and PATH names a directory that the test does not create, so a helper
  // installed on the test machine cannot be found by chance.
  corvaneld::testing::ScopedEnv no_helper(
      {{"CORVANEL_SUPERVISOR_HELPER", std::nullopt}, {"PATH", root_.path() + "/no-bin"}});
  const std::string not_found =
      "corvanel-supervisor-helper not found; set CORVANEL_SUPERVISOR_HELPER or build "
      "zelo/bin/corvanel-supervisor-helper";
  EXPECT_EQ(Refusal(Call(HandleSuperviseStart, json::Obj({{"session_id", "sess_b"}}))),
            "invalid_transition: supervisor could not launch lane command: " + not_found);
  // The supervisor's row is written before the launch, so a failed launch has to end it as lost;
  // left in its starting state, it would block the session's next start.
  EXPECT_EQ(Scalar("SELECT state || '|' || stop_reason FROM corvaneld.process_supervisors WHERE "
                   "session_id = 'sess_b'"),
            "lost|start failed: " + not_found);
  corvaneld::testing::VerifyEventChain(ctx(), runner(), kRepo);
}

// What a request wrote before it launches, writes into the pipe or signals is on disk by then:
// the request's flush, left to its audit row, is paid before the act.
struct SeenAct {
  // Held as a string of its own, because the hook is given only a view of the name.
  std::string act;
  bool owed = false;
  // Stays above zero after the flush has been paid, so it can show that the request wrote
  // something even when nothing is owed any more.
  uint64_t debt = 0;
};
// The hook is a plain function pointer and cannot capture, so it reaches the test's vector through
// this global. It must be set before the hook is installed.
std::vector<SeenAct>* seen_acts = nullptr;

TEST_F(SuperviseTest, OutsideActsComeAfterTheFlush) {
  Exec("UPDATE corvaneld.workflow_snapshots SET workflow_json = $1::jsonb",
       {R"({"lanes":{"main":{"adapter":"process","command":["sleep","600"]}}})"});
  Session("sess_a");
  Packet("wp_a", "sess_a");
  std::vector<SeenAct> seen;
  seen_acts = &seen;
  SetOutsideActHookForTesting([](Context& ctx, std::string_view act) {
    const OwedFlush* owed = ctx.owed_flush();
    seen_acts->push_back({std::string(act), owed != nullptr && owed->owed(),
                          owed != nullptr ? owed->Debt() : 0});
  });
  // Each request as the server runs it: its context carries the flush its answer owes.
  auto request = [&](Result<json::Value> (*handler)(Context&, db::Runner&, const rpc::Envelope&),
                     json::Value params) {
    Context request_ctx(ctx());
    // A new flush for each request, so that the debt seen at an act comes from that request's
    // writes and not from an earlier one.
    OwedFlush owed;
    request_ctx.set_owed_flush(&owed);
    rpc::Envelope env;
    env.request_id = "req";
    params["repository_id"] = kRepo;
    env.params = std::move(params);
    return handler(request_ctx, runner(), env);
  };
  auto started = request(HandleSuperviseStart, json::Obj({{"session_id", "sess_a"}}));
  ASSERT_TRUE(started.ok()) << started.error().text();
  children_.push_back(started->find("pid")->as_number().i);
  // The agent is a sleep that does not read its standard input; the small packet fits into the
  // pipe's buffer, so the write finishes all the same.
  auto sent = request(HandleSuperviseSend, json::Obj({{"session_id", "sess_a"}, {"packet_id", "wp_a"}}));
  EXPECT_TRUE(sent.ok()) << sent.error().text();
  auto stopped =
      request(HandleSuperviseStop, json::Obj({{"session_id", "sess_a"}, {"reason", "done"}}));
  EXPECT_TRUE(stopped.ok()) << stopped.error().text();
  // Taken out before the results are checked, because `seen` is local to this test and a later
  // request must not reach it through the hook.
  SetOutsideActHookForTesting(nullptr);
  seen_acts = nullptr;

  const std::string acts[] = {"launch", "write", "signal"};
  ASSERT_EQ(seen.size(), std::size(acts));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(acts[i]);
    EXPECT_EQ(seen[i].act, acts[i]);
    // Guards the next check: a request that had written nothing would owe nothing either, and
    // would pass without proving the order.
    EXPECT_GE(seen[i].debt, 1u) << "the request committed a write before it acted";
    EXPECT_FALSE(seen[i].owed) << "the act came before that write was on disk";
  }
}

// Unlike a delivery, which a failed drain stops before anything is written, a stop must go
// through; otherwise an unreadable events file would leave the agent running.
TEST_F(SuperviseTest, StopPassesOverAFailedDrain) {
  Session("sess_a");
  const int64_t pid = Sleeper();
  Supervisor({.supervisor_id = "sup_a",
              .session_id = "sess_a",
              .pid = std::to_string(pid),
              .pid_start_time = Token(pid)});
  // An events path that cannot be read as a file fails the drain.
  const std::string events = root_.path() + "/events.jsonl";
  // A directory in place of the file makes reading fail whoever runs the test, which taking away
  // permissions would not do for root.
  ASSERT_EQ(::mkdir(events.c_str(), 0700), 0);
  Exec("UPDATE corvaneld.process_supervisors SET cwd = $1::text", {root_.path()});
  Exec(
      "UPDATE corvaneld.process_supervisor_pointers SET metadata_json = jsonb_build_object("
      "'transport', 'pty_helper', 'helper_events_path', $1::text, 'helper_events_offset', 0)",
      {events});
  auto r = Call(HandleSuperviseStop, json::Obj({{"session_id", "sess_a"}, {"reason", "done"}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->find("signal")->as_string(), "SIGTERM");
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.process_supervisors WHERE supervisor_id = "
                   "'sup_a'"),
            "stopped");
  // The stop's own event is the only one, so the failed drain leaves no trace in the log.
  EXPECT_EQ(Scalar("SELECT string_agg(event_type, ',') FROM corvaneld.events"),
            "supervisor.stopped");
}

// The stop signals and waits with no transaction open and records the stop afterwards only for
// the supervisor it found: one that another daemon ended meanwhile gets the answer of a
// supervisor that is no longer active, and no second end is recorded.
TEST_F(SuperviseTest, AStopFindsTheSupervisorEndedByAnotherWhileItWaited) {
  Session("sess_a");
  base::DetachedSpec spec;
  // An ignored signal stays ignored across exec, so the sleep does not end on SIGTERM. That holds
  // the stop in its wait long enough for the row to be changed meanwhile.
  spec.argv = {"/bin/sh", "-c", "trap '' TERM; exec sleep 600"};
  auto pid = base::SpawnDetached(spec);
  ASSERT_TRUE(pid.ok());
  children_.push_back(*pid);
  // The shell ignores SIGTERM once its trap is set; the token it has then is the sleep's too.
  ASSERT_TRUE(corvaneld::testing::Eventually([&] {
    return corvaneld::testing::ReadTestFile("/proc/" + std::to_string(*pid) + "/comm") ==
           "sleep\n";
  }));
  Supervisor({.supervisor_id = "sup_a",
              .session_id = "sess_a",
              .pid = std::to_string(*pid),
              .pid_start_time = Token(*pid)});
  Exec("UPDATE corvaneld.process_supervisor_pointers SET metadata_json = metadata_json - "
       "'helper_pid'");
  // A placeholder until the thread assigns the answer. It is read only after the join, so it needs
  // no lock.
  Result<json::Value> stopped = Error::Text("not run");
  std::thread stopper([&] {
    stopped = Call(HandleSuperviseStop, json::Obj({{"session_id", "sess_a"}, {"reason", "mine"}}));
  });
  // While the stop waits for the process, another daemon ends the supervisor.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Plain SQL changes the row without writing an event, so a supervisor.stopped event found below
  // could only come from the stop under test.
  Exec("UPDATE corvaneld.process_supervisors SET state = 'stopped', stop_reason = 'theirs', "
       "ended_at = now() WHERE supervisor_id = 'sup_a'");
  stopper.join();
  EXPECT_EQ(Refusal(stopped),
            "invalid_transition: no active supervisor for session_id=\"sess_a\"");
  // The process is gone although it ignores SIGTERM, so the stop carried its signals through even
  // though its final record was refused.
  EXPECT_FALSE(base::pidAlive(*pid));
  // The other daemon's reason stands; "mine" must not overwrite it.
  EXPECT_EQ(Scalar("SELECT state || '|' || stop_reason FROM corvaneld.process_supervisors"),
            "stopped|theirs");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.events WHERE event_type = "
                   "'supervisor.stopped'"),
            "0");
}

}  // namespace
}  // namespace corvaneld::supervisor
