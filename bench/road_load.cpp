// road_load: the agents' road through the daemon's socket as a load. Agents are sessions of runs
// in several repositories; each loops claim, acknowledge, heartbeat and complete until every job of
// its repository's run is completed, each agent on a connection and thread of its own.
//
//   road_load workflow --jobs J [--chain L] [--context-docs D]
//       prints a workflow document of J jobs for one role and lane; with --chain, the jobs form
//       chains of L steps, each step waiting for the one before it (so completing a step enqueues
//       the next), otherwise they are independent; with --context-docs, its context_docs list
//       holds D paths of 232 bytes each, which every job's packet carries (20,000 make a claim's
//       packet about 4.7 MB)
//   road_load setup --repos ID[,ID...] --agents N --workflow NAME --out FILE
//       prepares and starts a run of the workflow file NAME in each repository and registers N
//       sessions, agent i in repository i mod R; writes one line per agent ("repository run
//       session") to FILE
//   road_load work --state FILE --jobs J [--timeout S]
//       drives the agents of FILE until each run's J jobs are completed; prints one line of
//       figures and fails when any answer is not a success, a job is completed twice, or a run
//       does not end with exactly its J jobs completed
//
// Every command takes --socket PATH and --token-file PATH | --token TEXT as rpc_load does. The
// setup is kept apart from the measured work so that a copy of the tables can be taken between
// them for the replay (scripts/bench).
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "load_client.h"

namespace {

using corvaneld::bench::Connection;
using corvaneld::bench::EnvOr;
using corvaneld::bench::JsonText;
using corvaneld::bench::ParseCount;
using corvaneld::bench::Percentile;
using corvaneld::bench::ReadToken;
namespace json = corvaneld::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char kUsage[] =
    "usage: road_load workflow --jobs J [--chain L] [--context-docs D]\n"
    "       road_load setup --repos ID[,ID...] --agents N --workflow NAME --out FILE\n"
    "       road_load work --state FILE --jobs J [--timeout SECONDS]\n"
    "  common: [--socket PATH] [--token-file PATH | --token TEXT]\n";

struct Options {
  std::string command;
  std::string socket;
  std::string token;
  std::string token_file;
  std::vector<std::string> repos;
  std::string workflow;
  std::string out;
  std::string state;
  long agents = 1;
  long jobs = 0;
  long chain = 0;
  long context_docs = 0;
  long timeout = 600;
};

std::optional<std::string> ParseArgs(int argc, char** argv, Options* opt) {
  const std::string runtime = EnvOr("XDG_RUNTIME_DIR", EnvOr("TMPDIR", "/tmp")) + "/corvanel";
  opt->socket = runtime + "/daemon-zelo.sock";
  if (argc < 2) return std::string(kUsage);
  opt->command = argv[1];
  if (opt->command != "workflow" && opt->command != "setup" && opt->command != "work") {
    return std::string(kUsage);
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return arg + " needs a value\n";
    const std::string value = argv[++i];
    auto count = [&](long min, long max, long* out) -> std::optional<std::string> {
      if (!ParseCount(value, min, max, out)) {
        return arg + " must be a whole number from " + std::to_string(min) + " to " +
               std::to_string(max) + "\n";
      }
      return std::nullopt;
    };
    std::optional<std::string> problem;
    if (arg == "--socket") {
      opt->socket = value;
    } else if (arg == "--token") {
      opt->token = value;
    } else if (arg == "--token-file") {
      opt->token_file = value;
    } else if (arg == "--repos") {
      std::stringstream in(value);
      for (std::string id; std::getline(in, id, ',');) {
        if (!id.empty()) opt->repos.push_back(id);
      }
    } else if (arg == "--workflow") {
      opt->workflow = value;
    } else if (arg == "--out") {
      opt->out = value;
    } else if (arg == "--state") {
      opt->state = value;
    } else if (arg == "--agents") {
      problem = count(1, 4096, &opt->agents);
    } else if (arg == "--jobs") {
      problem = count(1, 10000000, &opt->jobs);
    } else if (arg == "--chain") {
      problem = count(1, 10000000, &opt->chain);
    } else if (arg == "--context-docs") {
      problem = count(0, 1000000, &opt->context_docs);
    } else if (arg == "--timeout") {
      problem = count(1, 86400, &opt->timeout);
    } else {
      return "unknown argument " + arg + "\n" + kUsage;
    }
    if (problem) return problem;
  }
  if (opt->command == "workflow" && opt->jobs == 0) return "workflow needs --jobs\n";
  if (opt->command == "setup" && (opt->repos.empty() || opt->workflow.empty() || opt->out.empty())) {
    return "setup needs --repos, --workflow and --out\n";
  }
  if (opt->command == "work" && (opt->state.empty() || opt->jobs == 0)) {
    return "work needs --state and --jobs\n";
  }
  if (opt->token.empty() && opt->token_file.empty()) opt->token_file = runtime + "/client-token";
  return std::nullopt;
}

// The workflow document: jobs j0..j<J-1> for role "writer" in lane "main", and `docs` context
// documents.
std::string Workflow(long jobs, long chain, long docs) {
  json::Value context = json::Value::EmptyArray();
  for (long d = 0; d < docs; ++d) {
    std::string path = "docs/context/" + std::to_string(d) + "/";
    path.resize(229, 'c');
    context.push_back(path + ".md");
  }
  json::Value list = json::Value::EmptyArray();
  json::Value edges = json::Value::EmptyArray();
  for (long j = 0; j < jobs; ++j) {
    list.push_back(json::Obj({{"id", "j" + std::to_string(j)},
                              {"type", "build"},
                              {"role_id", "writer"},
                              {"lane_id", "main"}}));
    if (chain > 1 && j % chain != 0) {
      edges.push_back(json::Obj({{"from", "j" + std::to_string(j - 1)},
                                 {"to", "j" + std::to_string(j)},
                                 {"on", "completed"}}));
    }
  }
  json::Value wf = json::Obj(
      {{"schema_version", "corvanel.workflow.v1"},
       {"workflow_id", "wf-road-bench"},
       {"workflow_version", "1"},
       {"name", "Road bench"},
       {"branch", json::Obj({{"mode", "auto"}, {"suggested_name", "feature/road-bench"}})},
       {"coordinator", json::Value::EmptyObject()},
       {"lanes", json::Obj({{"main", json::Value::EmptyObject()}})},
       {"roles", json::Obj({{"writer", json::Value::EmptyObject()}})},
       {"context_docs", std::move(context)},
       {"parallelism", json::Value::EmptyObject()},
       {"jobs", std::move(list)},
       {"edges", std::move(edges)},
       {"cycles", json::Value::EmptyArray()}});
  return json::Write(wf).value();
}

// Request ids must be new for the daemon's whole lifetime, across runs of this program too.
std::string RunTag() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return "road" + std::to_string(getpid()) + "x" + std::to_string(now.tv_sec) + "x" +
         std::to_string(now.tv_nsec);
}

const json::Value& At(const json::Value& v, std::initializer_list<const char*> path) {
  static const json::Value kNull;
  const json::Value* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return kNull;
    cur = cur->find(key);
    if (cur == nullptr) return kNull;
  }
  return *cur;
}

std::string Str(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value& f = At(v, path);
  return f.is_string() ? f.as_string() : "";
}

// One client connection that has shaken hands; requests carry the token and a fresh id.
class Client {
 public:
  Client(const Options& opt, const std::string& token, std::string tag)
      : opt_(opt), token_(token), tag_(std::move(tag)) {}

  std::optional<std::string> Open() {
    if (auto err = conn_.Open(opt_.socket)) return err;
    const std::string id = tag_ + "-hello";
    std::string line;
    if (!conn_.Send("{\"schema_version\":1,\"request_id\":" + JsonText(id) +
                    ",\"method\":\"daemon.hello\",\"params\":{\"client\":{\"name\":\"road_load\","
                    "\"supported_envelope\":[1],\"supported_framings\":[\"json\"]}}}\n") ||
        !conn_.ReadLine(&line)) {
      return "daemon.hello: connection ended";
    }
    if (!Succeeded(line, id)) return "daemon.hello: " + line.substr(0, 400);
    return std::nullopt;
  }

  // Sends one request (params: the object's members as JSON text, without braces) and returns
  // the answer line; false when the connection ended. `ok` says whether the answer is a success.
  bool Call(const std::string& method, const std::string& members, std::string* line, bool* ok) {
    const std::string id = tag_ + "-" + std::to_string(++n_);
    const std::string request = "{\"schema_version\":1,\"request_id\":\"" + id +
                                "\",\"method\":\"" + method + "\",\"params\":{" + members +
                                "},\"capability_token\":" + JsonText(token_) + "}\n";
    if (!conn_.Send(request) || !conn_.ReadLine(line)) return false;
    *ok = Succeeded(*line, id);
    return true;
  }

 private:
  // The response record is written in declared order, so a success begins exactly like this.
  static bool Succeeded(const std::string& line, const std::string& id) {
    const std::string want = "{\"schema_version\":1,\"request_id\":\"" + id + "\",\"ok\":true,";
    return line.compare(0, want.size(), want) == 0;
  }

  const Options& opt_;
  const std::string& token_;
  std::string tag_;
  Connection conn_;
  long n_ = 0;
};

std::string Member(const char* key, const std::string& value) {
  return std::string("\"") + key + "\":" + JsonText(value);
}

int Setup(const Options& opt, const std::string& token) {
  Client client(opt, token, RunTag() + "-setup");
  if (auto err = client.Open()) {
    fprintf(stderr, "road_load: %s\n", err->c_str());
    return 1;
  }
  auto data = [&](const std::string& method, const std::string& members) -> json::Value {
    std::string line;
    bool ok = false;
    if (!client.Call(method, members, &line, &ok) || !ok) {
      fprintf(stderr, "road_load: %s failed: %s\n", method.c_str(), line.substr(0, 400).c_str());
      return json::Value();
    }
    auto parsed = json::Parse(line);
    return parsed.ok() ? At(*parsed, {"data"}) : json::Value();
  };
  std::vector<std::string> runs;
  for (const std::string& repo : opt.repos) {
    const std::string run_id =
        Str(data("run.prepare", Member("repository_id", repo) + "," +
                                    Member("workflow", opt.workflow)),
            {"run_id"});
    if (run_id.empty()) return 1;
    const std::string state = Str(
        data("run.start", Member("repository_id", repo) + "," + Member("run_id", run_id)),
        {"state"});
    if (state != "running") return 1;
    runs.push_back(run_id);
  }
  std::ofstream out(opt.out);
  for (long i = 0; i < opt.agents; ++i) {
    const size_t r = static_cast<size_t>(i) % opt.repos.size();
    const std::string session =
        Str(data("session.register", Member("repository_id", opt.repos[r]) + "," +
                                         Member("run_id", runs[r]) + "," +
                                         Member("role", "writer") + "," + Member("lane", "main")),
            {"session_id"});
    if (session.empty()) return 1;
    out << opt.repos[r] << ' ' << runs[r] << ' ' << session << '\n';
  }
  out.close();
  if (!out) {
    fprintf(stderr, "road_load: cannot write %s\n", opt.out.c_str());
    return 1;
  }
  return 0;
}

struct Agent {
  std::string repo, run, session;
  size_t repo_index = 0;
};

// The four methods of the road, in order.
enum Method { kClaim, kAck, kHeartbeat, kComplete, kMethods };
constexpr const char* kMethodNames[kMethods] = {"work.claim_next", "work.ack", "work.heartbeat",
                                                "work.complete"};

struct Outcome {
  std::vector<double> latencies_ms[kMethods];
  std::vector<std::string> completed;  // job ids, in completion order
  long no_work = 0;
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  long ready = 0;
  bool go = false;
  std::atomic<bool> abort{false};
  std::string first_error;
  std::vector<std::unique_ptr<std::atomic<long>>> done;  // completed jobs per repository

  void Fail(const std::string& what) {
    std::lock_guard lock(mu);
    if (first_error.empty()) first_error = what;
    abort = true;
    cv.notify_all();
  }
};

void RunAgent(const Options& opt, const std::string& token, const std::string& tag,
              const Agent& agent, Shared& shared, Outcome& out) {
  Client client(opt, token, tag);
  auto opened = client.Open();
  {
    std::unique_lock lock(shared.mu);
    ++shared.ready;
    shared.cv.notify_all();
  }
  if (opened) {
    shared.Fail(*opened);
    return;
  }
  {
    std::unique_lock lock(shared.mu);
    shared.cv.wait(lock, [&] { return shared.go || shared.abort; });
  }
  const std::string base =
      Member("repository_id", agent.repo) + "," + Member("session_id", agent.session);
  std::atomic<long>& done = *shared.done[agent.repo_index];
  const auto deadline = SteadyClock::now() + std::chrono::seconds(opt.timeout);
  std::string line;
  // One request, timed; false (and the run failed) unless it succeeded.
  auto call = [&](Method m, const std::string& members) -> bool {
    bool ok = false;
    const auto t0 = SteadyClock::now();
    if (!client.Call(kMethodNames[m], members, &line, &ok)) {
      shared.Fail(std::string(kMethodNames[m]) + ": connection ended");
      return false;
    }
    out.latencies_ms[m].push_back(
        std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (!ok) shared.Fail(std::string(kMethodNames[m]) + ": " + line.substr(0, 400));
    return ok;
  };
  while (!shared.abort && done.load() < opt.jobs) {
    if (SteadyClock::now() > deadline) {
      shared.Fail("timed out with " + std::to_string(done.load()) + " of " +
                  std::to_string(opt.jobs) + " jobs completed in " + agent.repo);
      return;
    }
    if (!call(kClaim, base)) return;
    auto answer = json::Parse(line);
    if (!answer.ok()) {
      shared.Fail("work.claim_next: unreadable answer");
      return;
    }
    const std::string status = Str(*answer, {"data", "status"});
    if (status == "no_work") {
      // Every open job is held by another agent (or waits for one held): look again shortly.
      ++out.no_work;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (status != "claimed") {
      shared.Fail("work.claim_next: " + line.substr(0, 400));
      return;
    }
    const std::string job = Str(*answer, {"data", "packet", "job", "job_id"});
    const std::string message = Str(*answer, {"data", "packet", "lease", "message_id"});
    const std::string lease = Str(*answer, {"data", "packet", "lease", "lease_id"});
    const std::string held = base + "," + Member("lease_id", lease);
    if (!call(kAck, held + "," + Member("message_id", message))) return;
    if (!call(kHeartbeat, held)) return;
    if (!call(kComplete, held + "," + Member("job_id", job) + ",\"summary\":\"done\"")) return;
    out.completed.push_back(job);
    done.fetch_add(1);
  }
}

int Work(const Options& opt, const std::string& token) {
  std::vector<Agent> agents;
  std::map<std::string, size_t> repo_index;
  {
    std::ifstream in(opt.state);
    if (!in) {
      fprintf(stderr, "road_load: cannot read %s\n", opt.state.c_str());
      return 2;
    }
    Agent a;
    while (in >> a.repo >> a.run >> a.session) {
      a.repo_index = repo_index.emplace(a.repo, repo_index.size()).first->second;
      agents.push_back(a);
    }
  }
  if (agents.empty()) {
    fprintf(stderr, "road_load: %s names no agents\n", opt.state.c_str());
    return 2;
  }
  Shared shared;
  for (size_t i = 0; i < repo_index.size(); ++i) {
    shared.done.push_back(std::make_unique<std::atomic<long>>(0));
  }
  const std::string tag = RunTag();
  std::vector<Outcome> outcomes(agents.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < agents.size(); ++i) {
    threads.emplace_back([&, i] {
      RunAgent(opt, token, tag + "-" + std::to_string(i), agents[i], shared, outcomes[i]);
    });
  }
  SteadyClock::time_point start;
  {
    std::unique_lock lock(shared.mu);
    shared.cv.wait(lock, [&] { return shared.ready == static_cast<long>(agents.size()); });
    shared.go = true;
    start = SteadyClock::now();
    shared.cv.notify_all();
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();

  std::vector<double> latencies[kMethods];
  std::set<std::string> completed;
  long total = 0, no_work = 0, requests = 0, twice = 0;
  for (Outcome& o : outcomes) {
    for (int m = 0; m < kMethods; ++m) {
      latencies[m].insert(latencies[m].end(), o.latencies_ms[m].begin(), o.latencies_ms[m].end());
      requests += static_cast<long>(o.latencies_ms[m].size());
    }
    for (const std::string& job : o.completed) {
      if (!completed.insert(job).second) ++twice;
    }
    total += static_cast<long>(o.completed.size());
    no_work += o.no_work;
  }
  const long expected = opt.jobs * static_cast<long>(repo_index.size());
  if (!shared.abort && twice > 0) shared.Fail(std::to_string(twice) + " jobs completed twice");
  if (!shared.abort && total != expected) {
    shared.Fail(std::to_string(total) + " jobs completed, " + std::to_string(expected) +
                " expected");
  }
  printf("agents=%zu repos=%zu jobs=%ld seconds=%.3f jobs_per_s=%.1f requests=%ld no_work=%ld "
         "errors=%d",
         agents.size(), repo_index.size(), total, seconds,
         seconds > 0 ? static_cast<double>(total) / seconds : 0.0, requests, no_work,
         shared.abort ? 1 : 0);
  const char* short_names[kMethods] = {"claim", "ack", "heartbeat", "complete"};
  for (int m = 0; m < kMethods; ++m) {
    printf(" %s_p50_ms=%.3f %s_p99_ms=%.3f", short_names[m], Percentile(latencies[m], 0.50),
           short_names[m], Percentile(latencies[m], 0.99));
  }
  printf("\n");
  if (shared.abort) {
    fprintf(stderr, "road_load: %s\n", shared.first_error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (auto problem = ParseArgs(argc, argv, &opt)) {
    const bool help = problem->rfind("usage:", 0) == 0;
    fputs(problem->c_str(), stderr);
    return help && argc > 1 && std::string(argv[1]) == "--help" ? 0 : 2;
  }
  if (opt.command == "workflow") {
    printf("%s\n", Workflow(opt.jobs, opt.chain, opt.context_docs).c_str());
    return 0;
  }
  std::string token = opt.token;
  if (token.empty()) {
    if (auto problem = ReadToken(opt.token_file, &token)) {
      fputs(problem->c_str(), stderr);
      return 2;
    }
  }
  return opt.command == "setup" ? Setup(opt, token) : Work(opt, token);
}
