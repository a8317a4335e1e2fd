// rpc_load: a load generator for the daemon's socket. It opens N connections, shakes hands on each
// ("daemon.hello"), waits until every connection is ready, then sends M requests of one method per
// connection, one after another, and reports requests per second and the 50th, 99th and maximum
// latency over all of them.
//
// The generator runs on the same machine as the daemon and its database, so it keeps its own work
// small: request lines are built from a fixed prefix and suffix, and a response is checked against
// the exact prefix the daemon writes for a successful answer to that request id instead of being
// parsed.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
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
using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string socket;
  std::string token;
  std::string token_file;
  std::string method = "daemon.describe";
  std::string params = "{}";
  long clients = 1;
  long requests = 1000;  // per connection
  long warmup = 0;       // per connection, before the clock starts
  bool dry_run = false;
};

constexpr const char kUsage[] =
    "usage: rpc_load [--socket PATH] [--token-file PATH | --token TEXT] [--method NAME]\n"
    "                [--params JSON-OBJECT] [--clients N] [--requests M] [--warmup K] "
    "[--dry-run]\n"
    "  --socket      the daemon's socket (default $XDG_RUNTIME_DIR/corvanel/daemon-zelo.sock)\n"
    "  --token-file  file whose first line is the capability token\n"
    "                (default $XDG_RUNTIME_DIR/corvanel/client-token)\n"
    "  --token       the capability token itself\n"
    "  --method      method of every measured request (default daemon.describe)\n"
    "  --params      params object of every measured request (default {})\n"
    "  --clients     connections, each on its own thread (default 1)\n"
    "  --requests    measured requests per connection (default 1000)\n"
    "  --warmup      unmeasured requests per connection first (default 0)\n"
    "  --dry-run     print the settings and exit without connecting\n"
    "Prints one line: method clients requests errors seconds rps p50_ms p99_ms max_ms.\n";

// Fills `opt` from the arguments; an error text (ending in a line feed) on failure.
std::optional<std::string> ParseArgs(int argc, char** argv, Options* opt) {
  // EnvOr treats an empty variable like an unset one, so an empty XDG_RUNTIME_DIR falls through to
  // TMPDIR and then to /tmp.
  const std::string runtime = EnvOr("XDG_RUNTIME_DIR", EnvOr("TMPDIR", "/tmp")) + "/corvanel";
  opt->socket = runtime + "/daemon-zelo.sock";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Splits at the first equals sign only, so a value may contain more of them:
    // `--params={"a":"b=c"}` keeps its whole object.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Takes the value after the equals sign, or else the following argument, which advances the
    // outer loop's `i`. Each option must therefore call it once at most, or it would swallow the
    // next option.
    auto next = [&](std::string* out) -> bool {
      if (has_value) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    auto count = [&](long min, long max, long* out) -> std::optional<std::string> {
      std::string text;
      if (!next(&text)) return arg + " needs a value\n";
      if (!ParseCount(text, min, max, out)) {
        return arg + " must be a whole number from " + std::to_string(min) + " to " +
               std::to_string(max) + "\n";
      }
      return std::nullopt;
    };
    std::optional<std::string> problem;
    if (arg == "--help" || arg == "-h") {
      // Help travels back as a problem text too. main recognises it by its "usage:" start, which
      // the unknown-argument text lacks because its own message comes first.
      return std::string(kUsage);
    } else if (arg == "--dry-run") {
      opt->dry_run = true;
    } else if (arg == "--socket") {
      if (!next(&opt->socket) || opt->socket.empty()) return "--socket needs a path\n";
    } else if (arg == "--token") {
      if (!next(&opt->token) || opt->token.empty()) return "--token needs a value\n";
    } else if (arg == "--token-file") {
      if (!next(&opt->token_file) || opt->token_file.empty()) return "--token-file needs a path\n";
    } else if (arg == "--method") {
      if (!next(&opt->method) || opt->method.empty()) return "--method needs a name\n";
    } else if (arg == "--params") {
      if (!next(&opt->params)) return "--params needs a JSON object\n";
    } else if (arg == "--clients") {
      problem = count(1, 4096, &opt->clients);
    } else if (arg == "--requests") {
      problem = count(1, 100000000, &opt->requests);
    } else if (arg == "--warmup") {
      problem = count(0, 100000000, &opt->warmup);
    } else {
      return "unknown argument " + arg + "\n" + kUsage;
    }
    if (problem) return problem;
  }
  // Runs after the loop, so the default goes through the same check and the last of several
  // --params wins.
  auto parsed = corvaneld::json::Parse(opt->params);
  if (!parsed.ok() || !parsed->is_object()) return "--params must be a JSON object\n";
  // Canonical compact text: the request line stays one line whatever the argument's layout.
  opt->params = corvaneld::json::Write(*parsed).value();
  // The default file is filled in only when neither form was given. If both were given, main uses
  // the token and leaves the file unread.
  if (opt->token.empty() && opt->token_file.empty()) opt->token_file = runtime + "/client-token";
  return std::nullopt;
}

// The starting gate between main and the workers. `ready`, `go` and `abort` change only under
// `mu`, and `ready` counts workers whose preparation has ended, whether it succeeded or not.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  long ready = 0;
  bool go = false;
  bool abort = false;
  std::string first_error;

  // Keeps the first error and drops later ones, which are often consequences of it. It locks `mu`
  // itself, so calling it with the lock held would deadlock.
  void Fail(const std::string& what) {
    std::lock_guard lock(mu);
    if (first_error.empty()) first_error = what;
  }
};

// Each worker thread fills its own Outcome and main reads them after joining, so no lock is
// needed.
struct Outcome {
  std::vector<double> latencies_ms;
  long errors = 0;
  bool broken = false;
};

// One connection's whole life, run on its own thread. It keeps references to the options and
// token, so both must outlive it; main joins the threads before either goes away.
class Worker {
 public:
  Worker(const Options& opt, const std::string& token, std::string run_tag, long index)
      : opt_(opt), token_(token), tag_(std::move(run_tag) + "-" + std::to_string(index)) {}

  void Run(Shared& shared, Outcome& out) {
    bool ok = Prepare(shared);
    {
      std::unique_lock lock(shared.mu);
      // A worker that failed still counts itself as ready below. Without that, main would wait
      // forever for `ready` to reach the number of clients.
      if (!ok) shared.abort = true;
      ++shared.ready;
      shared.cv.notify_all();
      // An abort by one worker also releases those already waiting, and they leave without sending
      // a measured request.
      shared.cv.wait(lock, [&] { return shared.go || shared.abort; });
      if (shared.abort) return;
    }
    out.latencies_ms.reserve(static_cast<size_t>(opt_.requests));
    std::string line;
    for (long i = 0; i < opt_.requests; ++i) {
      std::string id = tag_ + "-" + std::to_string(i);
      // The clock starts after the id is made but before the line is put together, so a latency
      // covers building the line, sending it and reading up to the answer's line feed.
      auto t0 = SteadyClock::now();
      if (!conn_.Send(Line(id)) || !conn_.ReadLine(&line)) {
        shared.Fail("connection " + tag_ + " ended after " + std::to_string(i) + " requests");
        out.broken = true;
        // Counts the current request and those never sent as errors: with 1000 requests and a
        // break at i = 997, 3 are added.
        out.errors += opt_.requests - i;
        return;
      }
      auto t1 = SteadyClock::now();
      out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      // An answer that is not a success still leaves its latency in the sample, and the connection
      // carries on with the next request.
      if (!Succeeded(line, id)) {
        ++out.errors;
        shared.Fail(line.substr(0, 400));
      }
    }
  }

 private:
  // Connects, shakes hands, builds the fixed request parts and then warms up. The order matters:
  // Line yields a usable request only once `prefix_` and `suffix_` are set.
  bool Prepare(Shared& shared) {
    if (auto err = conn_.Open(opt_.socket)) {
      shared.Fail(*err);
      return false;
    }
    const std::string hello_id = tag_ + "-hello";
    std::string hello =
        "{\"schema_version\":1,\"request_id\":" + JsonText(hello_id) +
        ",\"method\":\"daemon.hello\",\"params\":{\"client\":{\"name\":\"rpc_load\","
        "\"supported_envelope\":[1],\"supported_framings\":[\"json\"]}}}\n";
    std::string line;
    if (!conn_.Send(hello) || !conn_.ReadLine(&line)) {
      shared.Fail("daemon.hello: connection ended");
      return false;
    }
    if (!Succeeded(line, hello_id)) {
      shared.Fail("daemon.hello: " + line.substr(0, 400));
      return false;
    }
    prefix_ = "{\"schema_version\":1,\"request_id\":\"";
    suffix_ = "\",\"method\":" + JsonText(opt_.method) + ",\"params\":" + opt_.params +
              ",\"capability_token\":" + JsonText(token_) + "}\n";
    // Warm-up ends before the worker reports ready, so it touches neither the latencies nor the
    // measured time. Unlike in the measured loop, a single failure here aborts the run.
    for (long i = 0; i < opt_.warmup; ++i) {
      std::string id = tag_ + "-warmup-" + std::to_string(i);
      if (!conn_.Send(Line(id)) || !conn_.ReadLine(&line)) {
        shared.Fail("warm-up: connection ended");
        return false;
      }
      if (!Succeeded(line, id)) {
        shared.Fail("warm-up: " + line.substr(0, 400));
        return false;
      }
    }
    return true;
  }

  // Request ids are made of letters, digits and dashes only, so they need no escaping.
  std::string Line(const std::string& id) const { return prefix_ + id + suffix_; }

  // The response record is written in declared order, so a success begins exactly like this.
  static bool Succeeded(const std::string& line, const std::string& id) {
    const std::string want = "{\"schema_version\":1,\"request_id\":\"" + id + "\",\"ok\":true,";
    // Compares only the leading bytes, whatever data follows. A line that is too short, or one
    // that answers another id, does not match.
    return line.compare(0, want.size(), want) == 0;
  }

  const Options& opt_;
  const std::string& token_;
  std::string tag_;
  Connection conn_;
  std::string prefix_, suffix_;
};

}  // namespace

// Exit status is 0 for a clean run, help or a dry run, 1 when preparation or a request failed, and
// 2 for bad arguments or an unusable token file.
int main(int argc, char** argv) {
  Options opt;
  if (auto problem = ParseArgs(argc, argv, &opt)) {
    bool help = problem->rfind("usage:", 0) == 0;
    fputs(problem->c_str(), help ? stdout : stderr);
    return help ? 0 : 2;
  }
  if (opt.dry_run) {
    // Shows only whether a token was given, so the secret stays out of terminals and logs.
    printf(
        "socket=%s token_file=%s token=%s method=%s params=%s clients=%ld requests=%ld "
        "warmup=%ld\n",
        opt.socket.c_str(), opt.token_file.c_str(), opt.token.empty() ? "-" : "(given)",
        opt.method.c_str(), opt.params.c_str(), opt.clients, opt.requests, opt.warmup);
    return 0;
  }
  std::string token = opt.token;
  if (token.empty()) {
    if (auto problem = ReadToken(opt.token_file, &token)) {
      fputs(problem->c_str(), stderr);
      return 2;
    }
  }

  // Request ids must be new for the daemon's whole lifetime, across runs of this program too.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Process 123 starting at second 1700000000 and nanosecond 12345 gets rl123x1700000000x12345;
  // request 417 of worker 3 then adds -3-417.
  const std::string run_tag = "rl" + std::to_string(getpid()) + "x" + std::to_string(now.tv_sec) +
                              "x" + std::to_string(now.tv_nsec);

  Shared shared;
  std::vector<Outcome> outcomes(static_cast<size_t>(opt.clients));
  std::vector<std::thread> threads;
  threads.reserve(outcomes.size());
  for (long i = 0; i < opt.clients; ++i) {
    // `i` is captured by value because the loop goes on changing it. `outcomes` has its full size
    // before the first thread starts and is not resized, so the references into it stay valid.
    threads.emplace_back([&, i] {
      Worker w(opt, token, run_tag, i);
      w.Run(shared, outcomes[static_cast<size_t>(i)]);
    });
  }
  SteadyClock::time_point start;
  {
    std::unique_lock lock(shared.mu);
    shared.cv.wait(lock, [&] { return shared.ready == opt.clients; });
    // Both `go` and the start time are set with the lock held, so no worker can leave its wait and
    // send before the clock has started.
    shared.go = !shared.abort;
    start = SteadyClock::now();
    shared.cv.notify_all();
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // `go` is still false only if a worker aborted. The threads are joined by now, so reading it
  // needs no lock.
  if (!shared.go) {
    fprintf(stderr, "rpc_load: %s\n", shared.first_error.c_str());
    return 1;
  }

  std::vector<double> all;
  long errors = 0;
  for (auto& o : outcomes) {
    all.insert(all.end(), o.latencies_ms.begin(), o.latencies_ms.end());
    errors += o.errors;
  }
  const long total = opt.clients * opt.requests;
  const double p50 = Percentile(all, 0.50);
  const double p99 = Percentile(all, 0.99);
  // Percentile has reordered `all` by now, which does not matter to a scan of the full vector.
  const double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  // The rate counts successes only: 4 clients with 1000 requests each, 10 errors and 2 seconds
  // give 3990 / 2 = 1995.0.
  printf(
      "method=%s clients=%ld requests=%ld errors=%ld seconds=%.3f rps=%.1f p50_ms=%.3f "
      "p99_ms=%.3f max_ms=%.3f\n",
      opt.method.c_str(), opt.clients, total, errors, seconds,
      seconds > 0 ? static_cast<double>(total - errors) / seconds : 0.0, p50, p99, max);
  // Wherever a worker adds to its errors it also calls Fail, so there is a first message to print
  // here.
  if (errors > 0) {
    fprintf(stderr, "rpc_load: %ld failed requests; first: %s\n", errors,
            shared.first_error.c_str());
    return 1;
  }
  return 0;
}
