// The README's shell walk-through, run as written: every ```sh block of README.md in order, as
// one bash script, against the built daemon started without --socket and with a fresh database,
// so the script must find the socket and the administrator token where the daemon put them, with
// XDG_RUNTIME_DIR set and without it. socat is wrapped to keep each connection's requests and
// answers: every handshake and every request must be answered ok. Afterwards the runs, artifacts
// and the supervisor must be what the walk-through says (the failure walk-through's job, whose
// agent was killed after writing its artifact whole, recovered by the sweep), and the daemon must
// have stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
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

}  // namespace
}  // namespace corvaneld::e2e
