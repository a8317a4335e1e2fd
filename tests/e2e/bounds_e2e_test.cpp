// The built daemon under hostile load: floods of connections, half-sent lines and many large
// requests at once stay within its connection cap and its memory budget.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "process_probe.h"

namespace corvaneld::e2e {
namespace {

// Open socket descriptors of the process (the listener, database and client connections).
size_t Sockets(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    char target[64];
    ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

// The daemon's side of the connections made to the socket at `path` that it has not yet both
// accepted and closed: those waiting in the listener's backlog (also when their client has gone)
// and those it serves. The kernel lists them under the listener's path; the listener itself is
// the one entry marked as accepting.
size_t ServerSideConnections(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string row;
  std::getline(table, row);  // the heading
  size_t n = 0;
  while (std::getline(table, row)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(row);
    std::string num, refs, protocol, flags, type, st, inode, name;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> st >> inode >> name)) continue;
    if (name == path && flags != "00010000") ++n;
  }
  return n;
}

size_t RssMiB(pid_t pid) { return ProcStatus(pid, "VmRSS") / 1024; }
size_t Threads(pid_t pid) { return ProcStatus(pid, "Threads"); }

// The larger of a few readings a moment apart.
size_t SettledRss(pid_t pid) {
  size_t rss = 0;
  for (int i = 0; i < 5; ++i) {
    rss = std::max(rss, RssMiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return rss;
}

int DialNonBlocking(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool HelloOk(Client& c) {
  json::Value r = c.Hello();
  const json::Value* ok = r.find("ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

template <typename Pred>
bool PollUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class BoundsE2E : public DaemonTest {};

// Ten thousand connection attempts, idle and half-sent alike, in waves far above the cap: the
// daemon never serves more than its cap at once, refuses the rest (and says so in its log),
// closes half-sent lines after the line time-out, and ends up back near its idle memory,
// still serving.
TEST_F(BoundsE2E, TenThousandConnectionsStayUnderTheCap) {
  constexpr size_t kCap = 32;
  DaemonOptions options;
  options.extra_args = {"--max-connections", std::to_string(kCap), "--request-line-timeout-seconds",
                        "1"};
  options.env = PromptReleaseEnv();
  ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
  const pid_t pid = daemon_->pid();
  {
    Client c(daemon_->socket_path());
    ASSERT_TRUE(HelloOk(c));
  }
  ASSERT_TRUE(PollUntil([&] { return Threads(pid) > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t idle_threads = Threads(pid);
  const size_t idle_rss = SettledRss(pid);

  // The cap reached for certain: with kCap connections held open after a handshake, the next one
  // is refused, and the daemon says so in its log. (The waves below need not reach the cap on a
  // fast machine, where closed connections end before enough of them are open at once.)
  {
    std::vector<std::unique_ptr<Client>> held;
    for (size_t i = 0; i < kCap; ++i) {
      held.push_back(std::make_unique<Client>(daemon_->socket_path()));
      ASSERT_TRUE(HelloOk(*held.back())) << "connection " << i << " of the cap";
    }
    // The refused connection reads why before it is closed: one error line, then the end.
    Client refused(daemon_->socket_path());
    std::string line;
    ASSERT_TRUE(refused.ReadLine(&line, std::chrono::seconds(60)));
    auto answer = json::Parse(line);
    ASSERT_TRUE(answer.ok()) << line;
    EXPECT_FALSE(At(*answer, {"ok"}).as_bool()) << line;
    EXPECT_EQ(Str(*answer, {"data", "code"}), "internal_error") << line;
    EXPECT_EQ(Str(*answer, {"data", "message"}),
              "daemon connection limit reached (32 connections); try again later");
    EXPECT_FALSE(refused.ReadLine(&line, std::chrono::seconds(60)));
    EXPECT_TRUE(PollUntil([&] {
      return daemon_->stderr_text().find("open connections reach the limit of 32") !=
             std::string::npos;
    })) << daemon_->stderr_text();
  }

  const std::string half_line =
      R"({"schema_version":1,"request_id":"half","method":"daemon.hello","params":{"pad":")" +
      std::string(16 * 1024, 'x');
  const size_t idle_sockets = Sockets(pid);
  size_t attempts = 0, most_threads = 0, most_sockets = 0;
  while (attempts < 10000) {
    std::vector<int> fds;
    for (int i = 0; i < 250 && attempts < 10000; ++i, ++attempts) {
      int fd = DialNonBlocking(daemon_->socket_path());
      if (fd < 0) continue;  // a full backlog is a refusal too
      if (i % 2 == 0) (void)send(fd, half_line.data(), half_line.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    most_threads = std::max(most_threads, Threads(pid));
    most_sockets = std::max(most_sockets, Sockets(pid));
    for (int fd : fds) close(fd);
  }
  // The waves' connections are gone on the client side, but the daemon still accepts what its
  // backlog holds of them (up to thousands) and ends each one, a thread apiece; on a loaded
  // machine that takes a minute or more, and until then a new connection may find the cap
  // reached. What follows relies on their being gone.
  const std::string socket_path = daemon_->socket_path();
  size_t left = 0;
  EXPECT_TRUE(PollUntil([&] { return (left = ServerSideConnections(socket_path)) == 0; },
                        std::chrono::seconds(300)))
      << left << " connection(s) of the waves still waiting or served";
  // At most the cap of served connections, and one just accepted to be refused.
  EXPECT_LE(most_sockets, idle_sockets + kCap + 1) << "idle sockets " << idle_sockets;
  // A connection's thread may still be on its way out after its slot was freed, so threads are
  // only held to a loose bound (an unbounded daemon has one for each of the 250 held open).
  EXPECT_LE(most_threads, idle_threads + 4 * kCap) << "idle threads " << idle_threads;

  EXPECT_TRUE(PollUntil([&] { return Threads(pid) <= idle_threads; }))
      << "threads " << Threads(pid) << " idle " << idle_threads;
  size_t rss = 0;
  EXPECT_TRUE(PollUntil([&] { return (rss = SettledRss(pid)) <= idle_rss + 48; }))
      << "resident " << rss << " MiB, idle " << idle_rss << " MiB";

  // A connection that sends half a line and then nothing is closed by the daemon.
  Client half(daemon_->socket_path());
  ASSERT_TRUE(half.Send(half_line));
  std::string line;
  EXPECT_FALSE(half.ReadLine(&line, std::chrono::seconds(60))) << "it read: " << line;

  Client after(daemon_->socket_path());
  const json::Value hello = after.Hello();
  EXPECT_TRUE(At(hello, {"ok"}).is_bool() && At(hello, {"ok"}).as_bool()) << CanonicalText(hello);
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0);
}

// An envelope line of just under 8 MiB whose params hold over half a million small numbers.
std::string HugeHello(const std::string& id) {
  std::string head = R"({"schema_version":1,"request_id":")" + id +
                     R"(","method":"daemon.hello","params":{"client":{"supported_envelope":[1],)"
                     R"("supported_framings":["json"]},"pad":[1)";
  std::string line = head;
  const size_t target = 8 * 1024 * 1024 - 64;
  line.reserve(target + 16);
  while (line.size() + 13 < target) line += ",123456789012";
  line += "]}}";
  return line;
}

// Thirty-two such requests at once: parsed naively each would take hundreds of MiB. Charged to
// the shared budget, those that do not fit are refused (with an answer, or by closing a line
// that does not fit), the daemon's resident memory stays under its idle figure plus the budget,
// and it goes on serving, large requests included.
TEST_F(BoundsE2E, ConcurrentLargeRequestsStayWithinTheBudget) {
  constexpr size_t kBudgetMiB = 256;
  DaemonOptions options;
  options.extra_args = {"--request-memory-budget-mib", std::to_string(kBudgetMiB)};
  options.env = PromptReleaseEnv();
  ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
  const pid_t pid = daemon_->pid();
  {
    Client c(daemon_->socket_path());
    ASSERT_TRUE(HelloOk(c));
  }
  const size_t idle_rss = SettledRss(pid);
  // The sanitizers' shadow memory adds an eighth; the rest of the margin is for stacks, the
  // lines being encoded and the allocator's own slack.
  const size_t limit = idle_rss + kBudgetMiB + kBudgetMiB / 8 + 96;

  std::atomic<bool> done{false}, over{false};
  std::atomic<size_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      size_t rss = RssMiB(pid);
      if (rss > peak) peak = rss;
      if (rss > limit && !over.exchange(true)) kill(pid, SIGKILL);  // spare the machine
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const std::string huge = HugeHello("huge-00");
  std::atomic<int> answered{0}, refused{0}, closed{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&, i] {
      std::string line = huge;
      line.replace(line.find("huge-00"), 7, "huge-" + std::to_string(10 + i));
      Client c(daemon_->socket_path());
      std::string resp;
      if (!c.Send(line + "\n") || !c.ReadLine(&resp, std::chrono::seconds(300))) {
        ++closed;
        return;
      }
      Result<json::Value> v = json::Parse(resp);
      if (!v.ok()) {
        ++other;
      } else if (resp.find(R"("ok":true)") != std::string::npos) {
        ++answered;
      } else if (resp.find("memory budget") != std::string::npos) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : clients) t.join();
  std::cerr << "answered " << answered << ", refused " << refused << ", closed " << closed
            << ", peak " << peak << " MiB, idle " << idle_rss << " MiB\n";

  // The daemon serves a large request again once the burst has passed, and ordinary ones.
  std::string two_mib = huge;
  two_mib.replace(two_mib.find("huge-00"), 7, "alone");
  two_mib.resize(two_mib.rfind(',', 2 << 20));
  two_mib += "]}}";
  bool served_alone = PollUntil(
      [&] {
        Client c(daemon_->socket_path());
        std::string resp;
        std::string id = "alone-" + std::to_string(rand() % 1000000);
        std::string line = two_mib;
        line.replace(line.find("alone"), 5, id);
        if (!c.Send(line + "\n") || !c.ReadLine(&resp, std::chrono::seconds(300))) {
          return false;
        }
        return resp.find(R"("ok":true)") != std::string::npos;
      },
      std::chrono::seconds(120));
  done = true;
  sampler.join();

  EXPECT_FALSE(over) << "resident memory passed " << limit << " MiB (idle " << idle_rss << ")";
  EXPECT_LE(peak.load(), limit) << "idle " << idle_rss << " MiB";
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(answered + refused + closed, 32);
  EXPECT_TRUE(served_alone);
  Client c(daemon_->socket_path());
  EXPECT_TRUE(HelloOk(c));
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0);
}

// A workflow of about 15 MiB that the database stores in a small fraction of that: 82,000
// notes of 190 bytes each, much alike, beside one writer job.
std::string LargeWorkflow(const std::string& id) {
  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  json::Value doc =
      json::Parse(WorkflowText(id, "Large", "feat/" + id, lanes, JobPerLane(lanes))).value();
  json::Value notes = json::Value::EmptyArray();
  for (int i = 0; i < 82000; ++i) {
    notes.push_back("note " + std::to_string(i) + " " + std::string(180, 'n'));
  }
  doc["notes"] = std::move(notes);
  return json::Write(doc).value();
}

// The claim keeps the workflow documents it reads, bounded by what they hold once decoded (64
// MiB), not by what the database stores: 64 runs of a 15 MiB workflow, each claimed once (each
// claim decodes the whole document, a second or so under the sanitizers), leave the daemon within
// its idle memory plus that bound (and the sanitizers' share), where keeping every document took
// over 600 MiB. The first run is prepared from the file; the others, to spare the test preparing
// 15 MiB again each time, from a small workflow with the same job, whose snapshot then takes the
// first run's document before the claim reads it.
TEST_F(BoundsE2E, KeptWorkflowDocumentsStayWithinTheirBound) {
  constexpr size_t kRuns = 64;
  constexpr size_t kKeptMiB = 64;
  TempDir repo;
  DaemonOptions options;
  options.extra_args = {"--sweep-interval-seconds", "3600"};
  options.env = PromptReleaseEnv();
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository("repo_kept", repo.path(), "identity:kept", "Kept", options));
  const pid_t pid = daemon_->pid();
  const std::string text = LargeWorkflow("wf-large");
  ASSERT_GT(text.size(), size_t{15} << 20);
  WriteTestFile(repo.Join("large.json"), text);
  const json::Value lanes = json::Obj({{"main", json::Value::EmptyObject()}});
  WriteTestFile(repo.Join("small.json"),
                WorkflowText("wf-large", "Large", "feat/wf-large", lanes, JobPerLane(lanes)));
  const size_t idle_rss = SettledRss(pid);

  size_t most = 0;
  std::string first_snapshot;
  for (size_t i = 0; i < kRuns; ++i) {
    const std::string run_id = StartRun(i == 0 ? "large.json" : "small.json");
    const std::string session = RegisterSession(run_id, "writer", "main");
    const std::string snapshot =
        Scalar("SELECT workflow_snapshot_id FROM corvaneld.runs WHERE run_id = $1::text", {run_id});
    if (i == 0) {
      first_snapshot = snapshot;
    } else {
      Exec("UPDATE corvaneld.workflow_snapshots SET workflow_json = (SELECT workflow_json FROM "
           "corvaneld.workflow_snapshots WHERE workflow_snapshot_id = $1::text) WHERE "
           "workflow_snapshot_id = $2::text",
           {first_snapshot, snapshot});
    }
    ASSERT_FALSE(Claim(session).job_id.empty()) << "run " << i;
    most = std::max(most, RssMiB(pid));
  }
  EXPECT_EQ(Scalar("SELECT count(DISTINCT workflow_snapshot_id)::text FROM "
                   "corvaneld.workflow_snapshots WHERE length(workflow_json::text) > 15 << 20"),
            std::to_string(kRuns));
  EXPECT_LT(std::stoul(Scalar("SELECT max(pg_column_size(workflow_json))::text FROM "
                              "corvaneld.workflow_snapshots")),
            size_t{1} << 20)
      << "the database stores each document in well under 1 MiB";

  // What is left once the requests' own memory has gone back: the kept documents, the
  // sanitizers' shadow of them (an eighth) and the allocator's slack.
  const size_t limit = idle_rss + kKeptMiB + kKeptMiB / 8 + 64;
  size_t rss = 0;
  EXPECT_TRUE(PollUntil([&] { return (rss = SettledRss(pid)) <= limit; },
                        std::chrono::seconds(10)))
      << "resident " << rss << " MiB after " << kRuns << " runs, idle " << idle_rss
      << " MiB, at most " << most << " MiB on the way";
  std::cerr << "idle " << idle_rss << " MiB, at most " << most << " MiB, after " << rss
            << " MiB\n";
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0);
}

}  // namespace
}  // namespace corvaneld::e2e
