// The README's shell walk-through, run as written: every ```sh block of README.md in order, as
// one bash script, against the built daemon started without --socket and with a fresh database,
// so the script must find the socket and the administrator token where the daemon put them, with
// XDG_RUNTIME_DIR set and without it. socat is wrapped to keep each connection's requests and
// answers: every handshake and every request must be answered ok. Afterwards the runs, artifacts
// and the supervisor must be what the walk-through says (the failure walk-through's job, whose
// agent was killed after writing its artifact whole, recovered by the sweep), and the daemon must
// have stopped. Beside it, the recovery roads the README describes in prose, and the ways a
// supervised agent ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/probes.h"
#include "base/text.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

std::string EnvOr(const char* name, const std::string& fallback = "") {
  const char* v = getenv(name);
  return v != nullptr ? v : fallback;
}

// The lines of a text that ends each line with a line feed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : base::splitLines(text)) out.emplace_back(line);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The method a recorded request line names ("" when it names none).
std::string MethodOf(const std::string& request) {
  auto parsed = json::Parse(request);
  return parsed.ok() ? Str(*parsed, {"method"}) : "";
}

class ReadmeWalkThrough : public DaemonTest {
 protected:
  void SetUp() override {
    if (EnvOr("CORVANELD_SOURCE_DIR").empty() ||
        EnvOr("CORVANEL_SUPERVISOR_HELPER_BINARY").empty()) {
      GTEST_SKIP() << "source directory or supervisor program path not set";
    }
    DaemonTest::SetUp();
  }

  // The real socat, wrapped: each connection leaves NAME.in (what was sent) and NAME.out (what
  // came back) in the log directory.
  void WrapSocat(const std::string& bin, const std::string& log) {
    CommandResult which = RunProgram({"sh", "-c", "command -v socat"});
    const std::string real = Lines(which.out).empty() ? "" : Lines(which.out).front();
    ASSERT_FALSE(real.empty()) << "socat is missing (scripts/setup installs it)";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    const std::string wrapper = bin + "/socat";
    WriteTestFile(wrapper, "#!/bin/sh\nout=$(mktemp '" + log +
                               "/conn.XXXXXX')\ntee \"$out.in\" | '" + real +
                               "' \"$@\" | tee \"$out.out\"\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  }

  // Runs the walk-through with XDG_RUNTIME_DIR set (`xdg`), or unset: empty for the daemon,
  // absent for the script.
  void Walk(bool xdg);
};

void ReadmeWalkThrough::Walk(bool xdg) {
  const std::string readme = ReadTestFile(EnvOr("CORVANELD_SOURCE_DIR") + "/README.md");
  const std::string script = FencedBlocks(readme, "sh");
  ASSERT_NE(script.find("cv daemon.shutdown"), std::string::npos) << "no walk-through in README";

  const std::string bin = dir_.Join("bin"), log = dir_.Join("log"), work = dir_.Join("work");
  ASSERT_NO_FATAL_FAILURE(WrapSocat(bin, log));
  for (const char* d : {"home", "tmp", "xdg"}) ASSERT_EQ(mkdir(dir_.Join(d).c_str(), 0700), 0);
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  WriteTestFile(dir_.Join("walk.sh"), script);

  // The daemon as scripts/run starts it: the supervisor program on its PATH, its own socket.
  const std::string path = bin + ":" + base::Dir(EnvOr("CORVANEL_SUPERVISOR_HELPER_BINARY")) + ":" +
                           EnvOr("PATH", "/usr/bin:/bin");
  std::map<std::string, std::string> env = {
      {"HOME", dir_.Join("home")}, {"TMPDIR", dir_.Join("tmp")}, {"PATH", path}};
  if (xdg) env["XDG_RUNTIME_DIR"] = dir_.Join("xdg");
  DaemonOptions options;
  options.with_socket = false;
  options.env = env;
  if (!xdg) options.env["XDG_RUNTIME_DIR"] = "";
  // The scheduler's sweep at start-up only: on a slow machine the walk outlasts the 60 s
  // between passes, and a pass that finished the killed agent's job before the walk's dry run
  // leaves that dry run nothing to name (as the README says).
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
  const std::string token_file = xdg ? dir_.Join("xdg/corvanel/client-token")
                                     : dir_.Join("home/.cache/corvanel/runtime/client-token");
  const std::string socket_file =
      xdg ? dir_.Join("xdg/corvanel/daemon-zelo.sock") : dir_.Join("tmp/corvanel/daemon-zelo.sock");
  ASSERT_TRUE(base::Exists(token_file)) << daemon_->stderr_text();
  ASSERT_TRUE(base::Exists(socket_file)) << daemon_->stderr_text();

  std::vector<std::string> argv = {"env", "-i"};
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  for (const char* a : {"/bin/bash", "-c", "cd \"$1\" && exec /bin/bash \"$2\"", "walk"}) {
    argv.push_back(a);
  }
  argv.push_back(work);
  argv.push_back(dir_.Join("walk.sh"));
  CommandResult walked = RunProgram(argv);
  EXPECT_EQ(walked.status, 0) << walked.err;
  EXPECT_EQ(walked.err, "") << "the walk-through wrote to its standard error";

  // Every connection: the handshake and one request, each answered ok.
  std::set<std::string> methods;
  std::multimap<std::string, json::Value> answered;  // method to the data of its answers
  size_t connections = 0;
  auto listed = base::ListDir(log);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  for (const base::DirEntry& entry : *listed) {
    const std::string& name = entry.name;
    if (name.size() < 4 || name.compare(name.size() - 3, 3, ".in") != 0) continue;
    const std::string stem = log + "/" + name.substr(0, name.size() - 3);
    const std::vector<std::string> sent = Lines(ReadTestFile(stem + ".in"));
    const std::vector<std::string> answers = Lines(ReadTestFile(stem + ".out"));
    ASSERT_EQ(sent.size(), 2u) << ReadTestFile(stem + ".in");
    const std::string method = MethodOf(sent[1]);
    EXPECT_EQ(MethodOf(sent[0]), "daemon.hello");
    ASSERT_EQ(answers.size(), 2u) << method << ": " << ReadTestFile(stem + ".out");
    for (const std::string& answer : answers) {
      auto parsed = json::Parse(answer);
      ASSERT_TRUE(parsed.ok()) << answer;
      EXPECT_TRUE(IsOk(*parsed)) << method << ": " << answer;
    }
    methods.insert(method);
    auto last = json::Parse(answers[1]);
    if (last.ok()) answered.emplace(method, At(*last, {"data"}));
    connections++;
  }
  for (const char* want :
       {"repo.add", "workflow.plan", "run.prepare", "run.start", "session.register",
        "work.claim_next", "work.ack", "work.heartbeat", "artifact.publish", "work.complete",
        "run.graph", "artifact.list_for_run", "repo.resolve", "supervise.start", "supervise.send",
        "supervise.status", "supervise.stop", "status", "recovery.sweep", "daemon.shutdown"}) {
    EXPECT_EQ(methods.count(want), 1u) << want << " was never asked";
  }
  EXPECT_GE(connections, 25u);
  // What the failure walk-through says its reads show: status advising the sweep for the killed
  // agent's job, and the sweep's dry run naming the file it would publish.
  std::string advice, would;
  for (auto [it, end] = answered.equal_range("status"); it != end; ++it) {
    advice += CanonicalText(At(it->second, {"next_actions"}));
  }
  for (auto [it, end] = answered.equal_range("recovery.sweep"); it != end; ++it) {
    if (At(it->second, {"dry_run"}).is_bool() && At(it->second, {"dry_run"}).as_bool()) {
      would += CanonicalText(At(it->second, {"published"}));
    }
  }
  EXPECT_NE(advice.find("\"recovery_auto_publish\""), std::string::npos) << advice;
  EXPECT_NE(would.find(R"("would_publish":[{"kind":"handoff","logical_name":"survey",)"
                       R"("path":"notes/survey.md"}])"),
            std::string::npos)
      << would;

  // What the walk-through says happened, and the daemon stopped by its last step.
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->stderr_text();
  EXPECT_FALSE(base::Exists(socket_file));
  EXPECT_EQ(Scalar("SELECT string_agg(w.workflow_id || ':' || r.state, ',' ORDER BY r.created_at) "
                   "FROM corvaneld.runs r JOIN corvaneld.workflow_snapshots w USING "
                   "(repository_id, workflow_snapshot_id)"),
            "hello:completed,agent:completed,survey:completed");
  // Every artifact is signed with the author line of the packet its agent was given.
  EXPECT_EQ(Scalar("SELECT string_agg(a.logical_name || ':' || a.artifact_kind || ':' || "
                   "a.repo_path || ':' || (a.author_line = (p.packet_json::jsonb #>> "
                   "'{job,author,line}'))::text, ',' ORDER BY a.created_at) FROM "
                   "corvaneld.artifacts a JOIN corvaneld.work_packets p ON p.repository_id = "
                   "a.repository_id AND p.job_id = a.job_id"),
            "build-notes:handoff:notes/build.md:true,agent-notes:handoff:notes/agent.md:true,"
            "survey:handoff:notes/survey.md:true");
  // The survey's agent was killed before publishing: the sweep published its file, whole, and
  // completed the job.
  EXPECT_EQ(Scalar("SELECT string_agg(e.event_type || ':' || coalesce(e.payload_json::jsonb ->> "
                   "'summary', ''), ',' ORDER BY e.event_id) FROM corvaneld.events e JOIN "
                   "corvaneld.jobs j ON j.repository_id = e.repository_id AND j.job_id = e.job_id "
                   "WHERE j.workflow_job_id = 'survey' AND e.event_type IN ('artifact.published', "
                   "'job.completed', 'recovery.auto_published')"),
            "artifact.published:,job.completed:auto-published on stale lease,"
            "recovery.auto_published:");
  EXPECT_EQ(Scalar("SELECT size_bytes::text FROM corvaneld.artifacts WHERE logical_name = "
                   "'survey'"),
            std::to_string(ReadTestFile(work + "/demo/notes/survey.md").size()));
  EXPECT_EQ(Scalar("SELECT string_agg(state || ':' || stop_reason, ',') FROM "
                   "corvaneld.process_supervisors"),
            "stopped:job done");
  // The packet reached the agent through the supervisor program, and the job on the pty lane,
  // which only the agent's own requests complete, was completed.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.events WHERE event_type = "
                   "'supervisor.packet_accepted'"),
            "1");
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM corvaneld.events e JOIN corvaneld.sessions s ON "
                   "s.repository_id = e.repository_id AND s.session_id = e.actor_session_id "
                   "WHERE e.event_type = 'job.completed' AND s.lane_id = 'pty'"),
            "1");
}

TEST_F(ReadmeWalkThrough, EveryStepIsAnsweredOkWithXdgRuntimeDir) { Walk(true); }

TEST_F(ReadmeWalkThrough, EveryStepIsAnsweredOkWithoutXdgRuntimeDir) { Walk(false); }

// The recovery roads of the README's "When things go wrong" that its shell walk-through does not
// take, walked through the daemon as an operator would. A lease runs out by having its end moved
// into the past, and the scheduler sweeps only at start-up, so the test's own requests decide
// what happens to the run.
constexpr char kRoadsRepo[] = "repo_readme_roads";

// The workflow `id` of one job, `id` as well, that must publish notes/notes.md as `notes`.
std::string NotesWorkflow(const std::string& id, bool repo_write) {
  const std::string scope =
      repo_write ? R"({"mode": "repo_write", "repo_write": true, "allowed_paths": ["notes"]})"
                 : R"({"allowed_paths": ["notes"]})";
  auto jobs = json::Parse(R"([{"id": ")" + id +
                          R"(", "role_id": "writer", "lane_id": "main", "write_scope": )" + scope +
                          R"(, "expected_artifacts": [{"logical_name": "notes", "kind": "handoff",
                               "path": "notes/notes.md", "required": true}]}])");
  return WorkflowText(id, id, "feature/" + id, json::Obj({{"main", json::Value::EmptyObject()}}),
                      std::move(jobs).value());
}

class ReadmeRecoveryRoads : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo_.path()));
    ASSERT_EQ(mkdir(repo_.Join("notes").c_str(), 0755), 0);
    WriteTestFile(repo_.Join("shared.json"), NotesWorkflow("shared", false));
    WriteTestFile(repo_.Join("repo-write.json"), NotesWorkflow("repo-write", true));
    ASSERT_NO_FATAL_FAILURE(StartForRepository(kRoadsRepo, repo_.path(), "identity:readme-roads",
                                               "roads", StartUpPassOnly()));
  }

  static DaemonOptions StartUpPassOnly() {
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    return options;
  }

  // The notes written whole, with the author line `byline`.
  void WriteNotes(const std::string& byline, const std::string& text) {
    const std::string path = repo_.Join("notes/notes.md");
    WriteTestFile(path + ".tmp", "# Notes\n\n" + byline + "\n\n" + text + "\n");
    ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
  }
  void RunOut(const std::string& lease_id) {
    Exec(
        "UPDATE corvaneld.leases SET expires_at = now() - interval '1 minute' "
        "WHERE lease_id = $1::text",
        {lease_id});
  }
  json::Value Publish(const std::string& session_id, const Claimed& c) {
    json::Value params = Held(session_id, c);
    params["kind"] = "handoff";
    params["logical_name"] = "notes";
    params["path"] = "notes/notes.md";
    return Raw("artifact.publish", std::move(params));
  }
  std::string JobState(const std::string& job_id) {
    return Scalar("SELECT state FROM corvaneld.jobs WHERE job_id = $1::text", {job_id});
  }
  std::string RunState(const std::string& run_id) {
    return Scalar("SELECT state FROM corvaneld.runs WHERE run_id = $1::text", {run_id});
  }
  std::string ArtifactOf(const std::string& run_id) {
    const json::Value listed = Ok("artifact.list_for_run", json::Obj({{"run_id", run_id}}));
    const json::Value& items = At(listed, {"items"});
    return items.is_array() && items.as_array().size() == 1
               ? Str(items.as_array()[0], {"artifact_id"})
               : "<not one artifact>";
  }

  TempDir repo_;
};

// A job that published keeps that artifact whichever way it is taken again: a new attempt that
// writes other bytes has its publish refused and its completion accepted, the run completes, and
// the recorded artifact matches no file.
TEST_F(ReadmeRecoveryRoads, AJobThatPublishedKeepsItsArtifactWhicheverWayItIsTakenAgain) {
  enum class Road { kClaimedAfterItsLeaseRanOut, kReleasedThenRetried, kRequeuedWhenStale };
  const struct {
    const char* name;
    const char* workflow;
    Road road;
  } cases[] = {
      {"a job that does not write to the repository, claimed again", "shared.json",
       Road::kClaimedAfterItsLeaseRanOut},
      {"a job that writes to the repository, released and retried", "repo-write.json",
       Road::kReleasedThenRetried},
      {"a job that writes to the repository, requeued when stale", "repo-write.json",
       Road::kRequeuedWhenStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = StartRun(c.workflow);
    const std::string session = RegisterSession(run_id, "writer", "main");
    const Claimed first = Claim(session);
    Ack(session, first);
    ASSERT_NO_FATAL_FAILURE(WriteNotes(first.byline, "First attempt."));
    ASSERT_EQ(Str(Data(Publish(session, first)), {"status"}), "published");
    const json::Value run = json::Obj({{"run_id", run_id}});
    const json::Value job = json::Obj({{"run_id", run_id}, {"job_id", first.job_id}});
    json::Value requeue = job;
    requeue["force"] = true;
    requeue["justification"] = "the tree was inspected";
    switch (c.road) {
      case Road::kClaimedAfterItsLeaseRanOut:
        RunOut(first.lease_id);
        break;
      case Road::kReleasedThenRetried: {
        json::Value release = json::Obj({{"session_id", session}, {"lease_id", first.lease_id}});
        json::Value again = release;
        again["requeue"] = true;
        EXPECT_EQ(Refusal("work.release", again),
                  "invalid_transition: release --requeue is not supported for repo_write jobs; "
                  "use corvanel recovery requeue-stale after operator inspection");
        EXPECT_EQ(Str(Ok("work.release", release), {"job_state"}), "blocked");
        // Nothing names the next move for the blocked job, and requeue-stale refuses it.
        EXPECT_EQ(CanonicalText(At(Ok("status", run), {"next_actions"})), "[]");
        EXPECT_EQ(CanonicalText(At(Ok("run.detail", run), {"next_actions"})), "[]");
        EXPECT_EQ(CanonicalText(At(Ok("recovery.stale_leases", run), {"stale_count"})), "0");
        EXPECT_EQ(CanonicalText(At(Ok("escalation.list", run), {"count"})), "0");
        EXPECT_EQ(Refusal("recovery.requeue_stale", requeue),
                  "invalid_transition: job has no stale expired lease to requeue");
        EXPECT_EQ(Str(Ok("run.retry_job", job), {"new_state"}), "queued");
        break;
      }
      case Road::kRequeuedWhenStale:
        RunOut(first.lease_id);
        EXPECT_EQ(CanonicalText(At(Ok("recovery.stale_leases", run), {"stale_count"})), "1");
        EXPECT_EQ(JobState(first.job_id), "stale_lease");
        EXPECT_EQ(Str(Ok("recovery.requeue_stale", requeue), {"status"}), "requeued");
        break;
    }
    const Claimed second = Claim(session);
    ASSERT_EQ(second.job_id, first.job_id);
    Ack(session, second);
    ASSERT_NO_FATAL_FAILURE(WriteNotes(second.byline, "Second attempt."));
    const json::Value refused = Data(Publish(session, second));
    EXPECT_EQ(Str(refused, {"code"}) + ": " + Str(refused, {"message"}),
              "artifact_error: artifact logical name already exists with different content");
    EXPECT_EQ(Str(Ok("work.complete", Held(session, second)), {"status"}), "completed");
    EXPECT_EQ(RunState(run_id), "completed");
    EXPECT_EQ(Refusal("artifact.get_content", json::Obj({{"artifact_id", ArtifactOf(run_id)}})),
              "artifact_error: repo_path sha256 mismatch");
  }
}

// A new attempt from another session that finds the artifact in place and the file matching it:
// the bytes carry the first session's author line, so publishing them again is refused and the
// job stays running, while completing it alone completes the run with an artifact that matches
// the file.
TEST_F(ReadmeRecoveryRoads, ANewAttemptFromAnotherSessionLeavesTheFileAndOnlyCompletes) {
  const std::string run_id = StartRun("repo-write.json");
  const std::string alice = Str(Ok("session.register", json::Obj({{"run_id", run_id},
                                                                  {"role", "writer"},
                                                                  {"lane", "main"},
                                                                  {"operator_label", "alice"}})),
                                {"session_id"});
  const Claimed first = Claim(alice);
  Ack(alice, first);
  EXPECT_EQ(first.byline, "author: operator [self-declared: alice]");
  ASSERT_NO_FATAL_FAILURE(WriteNotes(first.byline, "First attempt."));
  ASSERT_EQ(Str(Data(Publish(alice, first)), {"status"}), "published");
  const std::string published = ReadTestFile(repo_.Join("notes/notes.md"));
  Ok("work.release", json::Obj({{"session_id", alice}, {"lease_id", first.lease_id}}));
  Ok("run.retry_job", json::Obj({{"run_id", run_id}, {"job_id", first.job_id}}));

  const std::string other = RegisterSession(run_id, "writer", "main");
  const Claimed second = Claim(other);
  ASSERT_EQ(second.job_id, first.job_id);
  Ack(other, second);
  EXPECT_EQ(second.byline, "author: operator");
  EXPECT_EQ(CanonicalText(second.data).find(ArtifactOf(run_id)), std::string::npos)
      << "the packet names the earlier publish";
  // Looking first: the job's artifact is listed, and the file is as it was published.
  const json::Value detail =
      Ok("job.detail", json::Obj({{"run_id", run_id}, {"job_id", first.job_id}}));
  EXPECT_NE(CanonicalText(detail).find(ArtifactOf(run_id)), std::string::npos);
  EXPECT_EQ(ReadTestFile(repo_.Join("notes/notes.md")), published);
  const json::Value refused = Data(Publish(other, second));
  EXPECT_EQ(Str(refused, {"code"}) + ": " + Str(refused, {"message"}),
            "artifact_error: markdown artifact author line must match expected work packet "
            "author line");
  EXPECT_EQ(JobState(first.job_id), "running");
  EXPECT_EQ(Str(Ok("work.complete", Held(other, second)), {"status"}), "completed");
  EXPECT_EQ(RunState(run_id), "completed");
  EXPECT_TRUE(IsOk(Raw("artifact.get_content", json::Obj({{"artifact_id", ArtifactOf(run_id)}}))));
}

// A job that does not write to the repository, whose lease ran out with its file written whole:
// status advises the sweep and the dry run lists the file, but the live sweep only queues the
// job again, names it nowhere and publishes nothing; the next claim takes it.
TEST_F(ReadmeRecoveryRoads, TheSweepOnlyQueuesAgainAJobThatDoesNotWriteToTheRepository) {
  const std::string run_id = StartRun("shared.json");
  const std::string session = RegisterSession(run_id, "writer", "main");
  const Claimed held = Claim(session);
  Ack(session, held);
  ASSERT_NO_FATAL_FAILURE(WriteNotes(held.byline, "Written whole."));
  RunOut(held.lease_id);
  const json::Value run = json::Obj({{"run_id", run_id}});
  EXPECT_EQ(JobState(held.job_id), "running");
  EXPECT_NE(
      CanonicalText(At(Ok("status", run), {"next_actions"})).find("\"recovery_auto_publish\""),
      std::string::npos);

  json::Value dry = run;
  dry["dry_run"] = true;
  const json::Value listed = Ok("recovery.sweep", dry);
  EXPECT_EQ(CanonicalText(At(listed, {"published"})),
            R"([{"session_id":")" + session +
                R"(","workflow_job_id":"shared","would_expire":true,"would_publish":)"
                R"([{"kind":"handoff","logical_name":"notes","path":"notes/notes.md"}]}])");
  EXPECT_EQ(JobState(held.job_id), "running") << "a dry run changes nothing";

  const json::Value swept = Ok("recovery.sweep", run);
  EXPECT_EQ(CanonicalText(At(swept, {"published"})), "[]");
  EXPECT_EQ(CanonicalText(At(swept, {"skipped"})), "[]");
  EXPECT_EQ(JobState(held.job_id), "queued");
  EXPECT_EQ(
      Scalar("SELECT count(*)::text FROM corvaneld.artifacts WHERE run_id = $1::text", {run_id}),
      "0");
  EXPECT_EQ(Claim(session).job_id, held.job_id);
}

// A run whose own sweep fails fails no pass of the scheduler: a --max-sweeps 1 daemon ends with
// status 0 and logs nothing of it, the failure is only the run's cursor, the failed pass leaves
// the job running, and the cursor stays once the run is completed by other means.
TEST_F(ReadmeRecoveryRoads, ARunWhoseSweepFailsIsRecordedOnlyInItsCursor) {
  const std::string run_id = StartRun("repo-write.json");
  const std::string session = RegisterSession(run_id, "writer", "main");
  const Claimed held = Claim(session);
  Ack(session, held);
  ASSERT_NO_FATAL_FAILURE(WriteNotes(held.byline, "Published."));
  ASSERT_EQ(Str(Data(Publish(session, held)), {"status"}), "published");
  RunOut(held.lease_id);
  // Edited after publishing, the author line kept.
  ASSERT_NO_FATAL_FAILURE(WriteNotes(held.byline, "Edited after publishing."));
  const json::Value run = json::Obj({{"run_id", run_id}});
  EXPECT_EQ(Refusal("recovery.sweep", run),
            "artifact_error: artifact logical name already exists with different content");
  EXPECT_EQ(JobState(held.job_id), "running") << "the failed pass rolled back its expiry";

  client_.reset();
  ASSERT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  // The limited daemon's pass waits for the runs table until the test has seen it listen.
  auto lock = runner().BeginTx(ctx());
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  ASSERT_TRUE((*lock)->Exec(ctx(), "LOCK TABLE corvaneld.runs IN ACCESS EXCLUSIVE MODE").ok());
  DaemonOptions limited;
  limited.extra_args = {"--max-sweeps", "1"};
  ASSERT_TRUE(daemon_->Start(limited)) << daemon_->stderr_text();
  lock->reset();
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->stderr_text();
  const std::string log = daemon_->stderr_text();
  EXPECT_EQ(log.find("already exists"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  const std::string cursor =
      "SELECT state || ' ' || (last_result_json->>'error') FROM corvaneld.scheduler_cursors "
      "WHERE run_id = $1::text";
  EXPECT_EQ(Scalar(cursor, {run_id}),
            "sweep_degraded artifact logical name already exists with different content");
  const std::string first_sweep =
      Scalar("SELECT last_sweep_at::text FROM corvaneld.scheduler_cursors WHERE run_id = $1::text",
             {run_id});

  // A daemon again; once its start-up pass has failed on the run too, the file is put back as
  // published and a sweep of the operator's completes the run.
  ASSERT_TRUE(daemon_->Start(StartUpPassOnly())) << daemon_->stderr_text();
  EXPECT_TRUE(Eventually([&] {
    return Scalar(
               "SELECT last_sweep_at::text FROM corvaneld.scheduler_cursors WHERE run_id = "
               "$1::text",
               {run_id}) != first_sweep;
  }));
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(WriteNotes(held.byline, "Published."));
  EXPECT_EQ(CanonicalText(At(Ok("recovery.sweep", run), {"published_count"})), "1");
  EXPECT_EQ(RunState(run_id), "completed");
  EXPECT_EQ(Scalar(cursor, {run_id}),
            "sweep_degraded artifact logical name already exists with different content");
}

// "A supervised agent ends", walked with the real supervisor program for each way an agent ends:
// it exits 0 having finished one job of two, it exits 3 after writing its file whole, or it is
// killed together with the program. Until the daemon reads of the end (at the session's next
// supervise.stop or supervise.send) the record stays attached, the session is pid_gone and
// supervise.start is refused; afterwards the record is stopped or lost, the session signs as the
// operator and the sweep skips the agent's file; the README's ways back publish it (and a
// packet claimed while the record was stopped, signed as the operator, is kept by stopping the
// record again). The test acts for the agent's session (ack, publish, complete) where the agent
// would; the agent itself reads its packet on its terminal and writes the job's file whole.
constexpr char kEndsRepo[] = "repo_readme_ends";

class ReadmeSupervisedAgentEnds : public DaemonTest {
 protected:
  void SetUp() override {
    if (EnvOr("CORVANEL_SUPERVISOR_HELPER_BINARY").empty()) {
      GTEST_SKIP() << "supervisor program path not set";
    }
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    marker_ = "readme-ends-" + std::to_string(getpid()) + "-" + std::to_string(rand());
    ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo_.path()));
    ASSERT_EQ(mkdir(repo_.Join("notes").c_str(), 0755), 0);
    WriteTestFile(repo_.Join("ends.json"), Workflow());
    DaemonOptions options;
    options.extra_args = {"--sweep-interval-seconds", "3600"};
    options.env = {{"PATH", base::Dir(EnvOr("CORVANEL_SUPERVISOR_HELPER_BINARY")) + ":" +
                                EnvOr("PATH", "/usr/bin:/bin")},
                   {"CVTEST_OUT", out_.path()},
                   {"CVTEST_ENDS_MARK", marker_}};
    ASSERT_NO_FATAL_FAILURE(
        StartForRepository(kEndsRepo, repo_.path(), "identity:readme-ends", "ends", options));
    run_id_ = StartRun("ends.json");
    session_ = RegisterSession(run_id_, "writer", "pty");
  }

  void TearDown() override {
    if (client_ != nullptr) StopAndExpectNothingLeft([&] { return Leftovers(); });
    DaemonTest::TearDown();
  }

  // Two jobs on the pty lane, `first` and `second`, each writing notes/<job>.md. The agent reads
  // one packet on its terminal, writes its job's file whole with the packet's author line, and
  // exits with the code the test gives once the test lets it go.
  static std::string Workflow() {
    const std::string agent =
        "out=\"$CVTEST_OUT/$CORVANEL_SUPERVISOR_ID\"; IFS= read -r packet; "
        "field() { printf '%s' \"$packet\" | grep -o \"\\\"$1\\\":\\\"[^\\\"]*\\\"\" | "
        "head -n 1 | cut -d '\"' -f 4; }; "
        "line=$(field line); job=$(field workflow_job_id); "
        "printf '# Notes\\n\\n**Author:** %s\\n\\nWritten whole.\\n' \"${line#author: }\" "
        "> notes/.$job.md.tmp && mv notes/.$job.md.tmp notes/$job.md && : > \"$out.written\"; "
        "while [ ! -e \"$out.go\" ]; do sleep 0.05; done; exit \"$(cat \"$out.code\")\"";
    json::Value lanes = json::Obj(
        {{"pty", json::Obj({{"adapter", "process"},
                            {"command", json::Arr({"/bin/sh", "-c", agent})},
                            {"supervision", json::Obj({{"transport", "pty_helper"}})}})}});
    json::Value jobs = json::Value::EmptyArray();
    for (const char* id : {"first", "second"}) {
      auto job = json::Parse(std::string(R"({"id": ")") + id +
                             R"(", "role_id": "writer", "lane_id": "pty", "write_scope": )"
                             R"({"mode": "repo_write", "repo_write": true, "allowed_paths": )"
                             R"(["notes"]}, "expected_artifacts": [{"logical_name": ")" +
                             id + R"(", "kind": "handoff", "path": "notes/)" + id +
                             R"(.md", "required": true}]})");
      jobs.push_back(std::move(job).value());
    }
    return WorkflowText("ends", "Ends", "feature/ends", std::move(lanes), std::move(jobs));
  }

  // Processes carrying this test's marker other than the daemon itself.
  std::string Leftovers() {
    std::string out;
    const std::string mark = "CVTEST_ENDS_MARK=" + marker_;
    for (const std::string& pid : ProcPids()) {
      if (daemon_ != nullptr && pid == std::to_string(daemon_->pid())) continue;
      char state = 0;
      long ppid = 0;
      if (!ProcStateAndParent(pid, &state, &ppid) || state == 'Z') continue;
      for (const std::string& e : ProcEnviron(pid)) {
        if (e == mark) out += pid + " ";
      }
    }
    return out;
  }

  struct Agent {
    std::string supervisor_id;
    pid_t pid = 0, helper = 0;
  };
  // Whole seconds of the system clock, which the daemon's started_at is taken from.
  static int64_t Second() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // supervise.start for the session, which must be accepted. A session's records are ordered by
  // the whole second they started in (then by the greater supervisor_id), so unless told
  // otherwise the start waits for a later second than the start before it: supervise.status
  // then shows the new record.
  Agent StartAgent(bool in_a_later_second = true) {
    while (in_a_later_second && Second() <= last_start_) usleep(20 * 1000);
    const json::Value started = Ok("supervise.start", json::Obj({{"session_id", session_}}));
    last_start_ = Second();
    EXPECT_EQ(Str(started, {"state"}), "attached") << CanonicalText(started);
    Agent agent;
    agent.supervisor_id = Str(started, {"supervisor_id"});
    agent.pid = static_cast<pid_t>(std::stoll(CanonicalText(At(started, {"pid"}))));
    agent.helper =
        static_cast<pid_t>(std::stoll(CanonicalText(At(started, {"helper_process", "pid"}))));
    return agent;
  }
  std::string OutFile(const Agent& agent, const std::string& suffix) {
    return out_.Join(agent.supervisor_id + "." + suffix);
  }
  // The session claims its next job and hands it to the agent.
  Claimed HandOut(const Agent& agent) {
    Claimed held = Claim(session_);
    Give(agent, held);
    return held;
  }
  // The session acknowledges a job it claimed and sends the packet to the agent, which writes
  // the job's file whole.
  void Give(const Agent& agent, const Claimed& held) {
    Ack(session_, held);
    Ok("supervise.send", json::Obj({{"session_id", session_}, {"packet_id", held.packet_id}}));
    EXPECT_TRUE(Eventually([&] { return base::Exists(OutFile(agent, "written")); }));
  }
  // The workflow job id of a claimed job: its file is notes/<id>.md, its artifact <id>.
  static std::string JobName(const Claimed& held) {
    return Str(held.data, {"packet", "job", "workflow_job_id"});
  }
  // artifact.publish of the job's file, in the session's name.
  json::Value PublishRequest(const Claimed& held) {
    json::Value publish = Held(session_, held);
    publish["kind"] = "handoff";
    publish["logical_name"] = JobName(held);
    publish["path"] = "notes/" + JobName(held) + ".md";
    return publish;
  }
  void AwaitGone(const Agent& agent) {
    EXPECT_TRUE(Eventually([&] { return !base::pidAlive(agent.pid); }));
    EXPECT_TRUE(Eventually([&] { return !base::pidAlive(agent.helper); }));
  }
  void Exit(const Agent& agent, int code) {
    WriteTestFile(OutFile(agent, "code"), std::to_string(code));
    WriteTestFile(OutFile(agent, "go"), "");
    AwaitGone(agent);
  }
  void KillWithItsProgram(const Agent& agent) {
    ASSERT_EQ(::kill(agent.pid, SIGKILL), 0);
    ASSERT_EQ(::kill(agent.helper, SIGKILL), 0);
    AwaitGone(agent);
  }

  // supervise.status: state|stop_reason|liveness|lane_attestation_reason.
  std::string Record() {
    const json::Value s = Ok("supervise.status", json::Obj({{"session_id", session_}}));
    return Str(s, {"state"}) + "|" + CanonicalText(At(s, {"stop_reason"})) + "|" +
           Str(s, {"liveness"}) + "|" + Str(s, {"lane_attestation"}) + "|" +
           CanonicalText(At(s, {"lane_attestation_reason"}));
  }
  // The session's lane attestation and its reason in `status`.
  std::string InStatus() {
    const json::Value st = Ok("status", json::Obj({{"run_id", run_id_}}));
    const json::Value& sessions = At(st, {"sessions"});
    if (!sessions.is_array()) return "<no sessions>";
    for (const json::Value& s : sessions.as_array()) {
      if (Str(s, {"session_id"}) == session_) {
        return Str(s, {"lane_attestation"}) + "|" +
               CanonicalText(At(s, {"lane_attestation_reason"}));
      }
    }
    return "<session not listed>";
  }
  std::string StartRefusal() {
    return Refusal("supervise.start", json::Obj({{"session_id", session_}}));
  }
  std::string ActiveSupervisorRefusal(const Agent& agent) {
    return "invalid_transition: session already has an active supervisor: " + agent.supervisor_id +
           " (state=attached)";
  }
  void RunOut(const Claimed& held) {
    Exec(
        "UPDATE corvaneld.leases SET expires_at = now() - interval '1 minute' "
        "WHERE lease_id = $1::text",
        {held.lease_id});
  }
  // A live sweep of the run: "published N" or "skipped: REASON".
  std::string Sweep() {
    const json::Value swept = Ok("recovery.sweep", json::Obj({{"run_id", run_id_}}));
    std::string out = "published " + CanonicalText(At(swept, {"published_count"}));
    const json::Value& skipped = At(swept, {"skipped"});
    if (skipped.is_array()) {
      for (const json::Value& s : skipped.as_array()) out += "; skipped: " + Str(s, {"reason"});
    }
    return out;
  }
  // recovery.auto_finalize's dry run on a job under a live lease: its refusal of the file, or
  // "eligible".
  std::string AutoFinalize() {
    const json::Value checked =
        Ok("recovery.auto_finalize", json::Obj({{"run_id", run_id_}, {"mtime_grace_seconds", 0}}));
    if (CanonicalText(At(checked, {"eligible_count"})) != "0") return "eligible";
    const json::Value& skipped = At(checked, {"skipped"});
    if (!skipped.is_array() || skipped.as_array().size() != 1) return CanonicalText(checked);
    const json::Value& files = At(skipped.as_array()[0], {"artifacts"});
    if (!files.is_array() || files.as_array().size() != 1) return CanonicalText(checked);
    return Str(files.as_array()[0], {"reason"});
  }
  std::string JobState(const Claimed& held) {
    return Scalar("SELECT state FROM corvaneld.jobs WHERE job_id = $1::text", {held.job_id});
  }
  // The author line the job's artifact was published with ("" when none was).
  std::string PublishedLine(const Claimed& held) {
    return Scalar(
        "SELECT coalesce(string_agg(author_line, ','), '') FROM corvaneld.artifacts WHERE "
        "job_id = $1::text",
        {held.job_id});
  }
  // The exit codes the daemon recorded for the supervisor.
  std::string RecordedExits(const Agent& agent) {
    return Scalar(
        "SELECT coalesce(string_agg(payload_json->'payload'->>'exit_code', ','), '') FROM "
        "corvaneld.events WHERE event_type = 'supervisor.agent_exited' AND "
        "payload_json->>'supervisor_id' = $1::text",
        {agent.supervisor_id});
  }

  std::string StartedAt(const Agent& agent) {
    return Scalar(
        "SELECT started_at::text FROM corvaneld.process_supervisors WHERE supervisor_id = $1::text",
        {agent.supervisor_id});
  }

  TempDir repo_;
  TempDir out_;
  std::string marker_;
  std::string run_id_;
  std::string session_;
  int64_t last_start_ = 0;
};

// The agent finishes one job of two and exits 0 while the run goes on. supervise.stop reads the
// exit and stops the record with its own reason; supervise.start then starts the lane's command
// again, which takes the other job; that agent exits 0 before publishing, its record still
// attached, so the sweep publishes its file with its line and the run completes.
TEST_F(ReadmeSupervisedAgentEnds, AnAgentThatExitsZeroWithItsRunGoingOn) {
  const Agent agent = StartAgent();
  const Claimed first = HandOut(agent);
  EXPECT_EQ(Str(Ok("artifact.publish", PublishRequest(first)), {"status"}), "published");
  EXPECT_EQ(Str(Ok("work.complete", Held(session_, first)), {"status"}), "completed");
  ASSERT_NO_FATAL_FAILURE(Exit(agent, 0));

  EXPECT_EQ(Record(), "attached|null|gone|unattested|\"no_live_attached_supervisor\"");
  EXPECT_EQ(InStatus(), "unattested|\"pid_gone\"");
  EXPECT_EQ(StartRefusal(), ActiveSupervisorRefusal(agent));
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.runs WHERE run_id = $1::text", {run_id_}),
            "running");

  const json::Value stopped =
      Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "agent ended"}}));
  EXPECT_EQ(Str(stopped, {"stop_reason"}), "agent ended");
  EXPECT_EQ(RecordedExits(agent), "0");
  EXPECT_EQ(Record(), "stopped|\"agent ended\"|gone|unattested|\"no_live_attached_supervisor\"");
  EXPECT_EQ(InStatus(), "unattested|\"no_attached_supervisor\"");
  const json::Value again =
      Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "again"}}));
  EXPECT_EQ(Str(again, {"note"}), "supervisor was already stopped");

  // The way back: the lane's command runs again and takes the run's next job.
  const Agent next = StartAgent();
  EXPECT_EQ(InStatus(), "attested|null");
  const Claimed second = HandOut(next);
  ASSERT_NE(second.job_id, first.job_id);
  ASSERT_NO_FATAL_FAILURE(Exit(next, 0));
  EXPECT_EQ(Record(), "attached|null|gone|unattested|\"no_live_attached_supervisor\"");
  RunOut(second);
  EXPECT_EQ(Sweep(), "published 1");
  EXPECT_EQ(JobState(second), "completed");
  EXPECT_EQ(PublishedLine(second), second.byline);
  EXPECT_EQ(Scalar("SELECT state FROM corvaneld.runs WHERE run_id = $1::text", {run_id_}),
            "completed");
}

// The agent writes its file whole and exits 3 before publishing. While the record is attached
// the file passes the author line; once supervise.stop has stopped the record, auto_finalize and
// the sweep refuse it and the job stays stale_lease; supervise.start again lets the next sweep
// publish it with the agent's line.
TEST_F(ReadmeSupervisedAgentEnds, AnAgentThatExitsThreeAfterWritingItsFileWhole) {
  const Agent agent = StartAgent();
  const Claimed first = HandOut(agent);
  ASSERT_NO_FATAL_FAILURE(Exit(agent, 3));

  EXPECT_EQ(Record(), "attached|null|gone|unattested|\"no_live_attached_supervisor\"");
  EXPECT_EQ(InStatus(), "unattested|\"pid_gone\"");
  EXPECT_EQ(StartRefusal(), ActiveSupervisorRefusal(agent));
  EXPECT_EQ(AutoFinalize(),
            "lane_evidence_missing: no clean process_executions row for the session");

  Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "agent gone"}}));
  EXPECT_EQ(RecordedExits(agent), "3");
  EXPECT_EQ(Record(), "stopped|\"agent gone\"|gone|unattested|\"no_live_attached_supervisor\"");
  EXPECT_EQ(InStatus(), "unattested|\"no_attached_supervisor\"");
  EXPECT_EQ(AutoFinalize(),
            "markdown artifact author line must match expected work packet author line");
  RunOut(first);
  EXPECT_EQ(Sweep(),
            "published 0; skipped: no required expected_artifact found on disk with matching "
            "byline");
  EXPECT_EQ(JobState(first), "stale_lease");
  EXPECT_NE(CanonicalText(At(Ok("status", json::Obj({{"run_id", run_id_}})), {"next_actions"}))
                .find("\"recovery_auto_publish\""),
            std::string::npos);

  // The way back: supervise.start; the next sweep publishes the agent's file.
  const Agent next = StartAgent();
  EXPECT_EQ(Sweep(), "published 1");
  EXPECT_EQ(JobState(first), "completed");
  EXPECT_EQ(PublishedLine(first), first.byline);
  EXPECT_EQ(first.byline, "author: writer-unknown-model-001");
  EXPECT_EQ(Str(Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "done"}})),
                {"signal"}),
            "SIGTERM")
      << "the restarted agent still waits for a packet";
}

// The agent writes its file whole and is killed with the supervisor program: nothing records the
// end until a send finds the agent gone and leaves the record lost. The file, its author line
// rewritten to the operator's, is then published by the sweep as the operator's work.
TEST_F(ReadmeSupervisedAgentEnds, AnAgentKilledWithItsSupervisorProgram) {
  const Agent agent = StartAgent();
  const Claimed first = HandOut(agent);
  ASSERT_NO_FATAL_FAILURE(KillWithItsProgram(agent));

  EXPECT_EQ(Record(), "attached|null|gone|unattested|\"no_live_attached_supervisor\"");
  EXPECT_EQ(InStatus(), "unattested|\"pid_gone\"");
  EXPECT_EQ(StartRefusal(), ActiveSupervisorRefusal(agent));

  EXPECT_EQ(Refusal("supervise.send",
                    json::Obj({{"session_id", session_}, {"packet_id", first.packet_id}})),
            "invalid_transition: supervisor pid is gone: " + agent.supervisor_id);
  EXPECT_EQ(RecordedExits(agent), "");
  EXPECT_EQ(Record(),
            "lost|\"pid is gone before send\"|gone|unattested|\"no_live_attached_supervisor\"");
  EXPECT_EQ(InStatus(), "unattested|\"no_attached_supervisor\"");
  RunOut(first);
  EXPECT_EQ(Sweep(),
            "published 0; skipped: no required expected_artifact found on disk with matching "
            "byline");
  EXPECT_EQ(JobState(first), "stale_lease");

  // The way back: the author line rewritten to the operator's, the file written whole.
  const std::string path = repo_.Join("notes/" + JobName(first) + ".md");
  std::string text = ReadTestFile(path);
  const std::string agent_line =
      "**Author:** " + first.byline.substr(std::string("author: ").size());
  ASSERT_NE(text.find(agent_line), std::string::npos) << text;
  text.replace(text.find(agent_line), agent_line.size(), "**Author:** operator");
  WriteTestFile(path + ".tmp", text);
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
  EXPECT_EQ(Sweep(), "published 1");
  EXPECT_EQ(JobState(first), "completed");
  EXPECT_EQ(PublishedLine(first), "author: operator");
  // supervise.start is accepted for the session whose record is lost.
  StartAgent();
  Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "done"}}));
}

// A packet claimed while the record is stopped asks for the operator's line, and the agent
// started afterwards writes that line; but the line is derived again at each publish and sweep,
// and with the record attached it is the agent's. The publish and the completion are refused,
// the sweep skips the file, and supervise.start is refused; supervise.stop, then a sweep,
// publishes the file as the operator's.
TEST_F(ReadmeSupervisedAgentEnds, APacketClaimedWhileTheRecordIsStopped) {
  const Agent paused = StartAgent();
  Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "paused"}}));
  AwaitGone(paused);
  const Claimed first = Claim(session_);
  EXPECT_EQ(first.byline, "author: operator");

  const Agent agent = StartAgent();
  ASSERT_NO_FATAL_FAILURE(Give(agent, first));
  EXPECT_NE(
      ReadTestFile(repo_.Join("notes/" + JobName(first) + ".md")).find("**Author:** operator\n"),
      std::string::npos);
  EXPECT_EQ(Refusal("artifact.publish", PublishRequest(first)),
            "artifact_error: markdown artifact author line must match expected work packet author "
            "line");
  EXPECT_EQ(Refusal("work.complete", Held(session_, first)),
            "invalid_transition: required artifact is missing: logical_name=\"" + JobName(first) +
                "\", kind=\"handoff\", path=\"notes/" + JobName(first) + ".md\"");
  RunOut(first);
  EXPECT_EQ(Sweep(),
            "published 0; skipped: no required expected_artifact found on disk with matching "
            "byline");
  EXPECT_EQ(JobState(first), "stale_lease");
  EXPECT_EQ(StartRefusal(), ActiveSupervisorRefusal(agent));

  // The way back: the record stopped (which ends the agent, still waiting), then a sweep.
  Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "done"}}));
  AwaitGone(agent);
  EXPECT_EQ(Sweep(), "published 1");
  EXPECT_EQ(JobState(first), "completed");
  EXPECT_EQ(PublishedLine(first), "author: operator");
}

// A record started in the same second as the stopped record before it: supervise.status shows
// whichever of the two has the greater supervisor_id, and supervise.list with the state
// "attached" shows the new one.
TEST_F(ReadmeSupervisedAgentEnds, ARecordStartedInTheSecondOfTheStoppedOne) {
  Agent before = StartAgent();
  Agent after;
  for (int tries = 0; tries < 10; ++tries) {
    Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "again"}}));
    after = StartAgent(false);
    if (StartedAt(after) == StartedAt(before)) break;
    before = after;
  }
  ASSERT_EQ(StartedAt(after), StartedAt(before)) << "no two starts fell in one second";
  const json::Value status = Ok("supervise.status", json::Obj({{"session_id", session_}}));
  const bool newer_id = after.supervisor_id > before.supervisor_id;
  EXPECT_EQ(Str(status, {"supervisor_id"}), newer_id ? after.supervisor_id : before.supervisor_id);
  EXPECT_EQ(Str(status, {"state"}), newer_id ? "attached" : "stopped");
  const json::Value listed = Ok(
      "supervise.list", json::Obj({{"run_id", run_id_}, {"state", "attached"}}));
  const json::Value& supervisors = At(listed, {"supervisors"});
  ASSERT_TRUE(supervisors.is_array() && supervisors.as_array().size() == 1)
      << CanonicalText(listed);
  EXPECT_EQ(Str(supervisors.as_array()[0], {"supervisor_id"}), after.supervisor_id);
  Ok("supervise.stop", json::Obj({{"session_id", session_}, {"reason", "done"}}));
}

}  // namespace
}  // namespace corvaneld::e2e
