// Large answers through the built daemon's socket: artifact.get_content of a 200 MiB file comes
// back byte for byte while the daemon's peak resident memory stays under twice the body's
// encoded size; answers that do not fit the memory budget are refused with their own code while
// the daemon stays within it; and a client that stops reading its answer is cut off after the
// line time-out, giving the budget back, while others are served all along.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "process_probe.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-answers-e2e",
  "workflow_version": "1", "name": "Answers E2E",
  "branch": {"mode": "auto", "suggested_name": "feature/answers"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}},
  "context_docs": [], "parallelism": {},
  "jobs": [{"id": "write", "type": "draft", "role_id": "writer", "lane_id": "main"}],
  "edges": [], "cycles": []}
)";

// The planted bodies are one piece of varied bytes, so that every base64 character shows up,
// repeated (the last time cut short). The piece's length is a multiple of three, so the base64
// of the pieces joined is the pieces' base64 joined.
constexpr size_t kPiece = 3 << 20;

const std::string& BodyPiece() {
  static const std::string piece = [] {
    std::string out(kPiece, '\0');
    for (size_t i = 0; i < kPiece; ++i) {
      out[i] = static_cast<char>((i * 0x9E3779B97F4A7C15ull) >> 56);
    }
    return out;
  }();
  return piece;
}

// A client socket read and written without the harness's line limits and time-outs.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  enum class Got { kLine, kEnd, kTimeout };
  // The next line without its line feed (kLine); kEnd when the daemon closed the connection
  // first, with `*line` holding what came before the end; kTimeout when nothing came for
  // `quiet`.
  Got ReadLine(std::string* line, std::chrono::seconds quiet = std::chrono::seconds(120)) {
    size_t scanned = 0;
    for (;;) {
      size_t lf = buf_.find('\n', scanned);
      if (lf != std::string::npos) {
        *line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return Got::kLine;
      }
      scanned = buf_.size();
      pollfd pfd = {fd_, POLLIN, 0};
      int ready = poll(&pfd, 1, static_cast<int>(quiet.count() * 1000));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Got::kTimeout;
      const size_t had = buf_.size();
      buf_.resize(had + (1 << 20));
      ssize_t n = recv(fd_, buf_.data() + had, 1 << 20, 0);
      buf_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *line = std::move(buf_);
        buf_.clear();
        return Got::kEnd;
      }
    }
  }

  // Whether some of an answer has arrived, without taking it.
  bool Pending() {
    pollfd pfd = {fd_, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
  }

  // Whether the daemon has closed its end, seen without reading anything.
  bool ClosedByPeer() {
    pollfd pfd = {fd_, POLLRDHUP, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  bool connected() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string buf_;
};

class AnswersE2E : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = dir_.Join("repo");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/findings").c_str(), 0755), 0);
    WriteTestFile(root_ + "/workflow.json", kWorkflow);
  }

  // Starts the daemon with `args`, registers the repository and starts a run for the artifacts.
  void StartDaemon(std::vector<std::string> args) {
    DaemonOptions options;
    options.extra_args = std::move(args);
    options.env = PromptReleaseEnv();
    ASSERT_NO_FATAL_FAILURE(StartWithAdminToken(options));
    ASSERT_NO_FATAL_FAILURE(Connect());
    repo_id_ = Sprintf("repo_answers%d", getpid());
    Ok("repo.init", json::Obj({{"path", root_}}));
    run_id_ = StartRun("workflow.json");
    ASSERT_FALSE(HasFailure()) << "the run did not start";
  }

  // An artifact whose file of `size` bytes lies in the repository, with its digest recorded
  // as publishing records it.
  std::string Plant(const std::string& name, size_t size) {
    const std::string rel = "findings/" + name + ".bin";
    FILE* f = fopen((root_ + "/" + rel).c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return "";
    base::Sha256Stream hash;
    for (size_t at = 0; at < size; at += kPiece) {
      const std::string_view piece = std::string_view(BodyPiece()).substr(0, size - at);
      hash.Update(piece);
      EXPECT_EQ(fwrite(piece.data(), 1, piece.size(), f), piece.size());
    }
    fclose(f);
    const std::string id = "art_" + name;
    sha256_[id] = hash.HexDigest();
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, logical_name, "
        "artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, created_at) "
        "VALUES ($1::text, $2::text, $3::text, $4::text, 'finding', $5::text, $6::text, "
        "$7::bigint, 'create', now())",
        {repo_id_, id, run_id_, name, rel, sha256_[id], std::to_string(size)});
    sizes_[id] = size;
    return id;
  }

  // A connection that has shaken hands.
  std::unique_ptr<RawConn> Dial() {
    auto c = std::make_unique<RawConn>(daemon_->socket_path());
    EXPECT_TRUE(c->connected());
    std::string line;
    EXPECT_TRUE(c->Send(
        Line("daemon.hello",
             json::Obj({{"client", json::Obj({{"name", "e2e"},
                                              {"supported_envelope", json::Arr({1})},
                                              {"supported_framings", json::Arr({"json"})}})}}))));
    EXPECT_EQ(c->ReadLine(&line), RawConn::Got::kLine);
    EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << line;
    return c;
  }

  std::string Line(const std::string& method, json::Value params) {
    if (!repo_id_.empty()) params["repository_id"] = repo_id_;
    return json::Write(json::Obj({{"schema_version", 1},
                                  {"request_id", "req-" + std::to_string(++requests_)},
                                  {"method", method},
                                  {"capability_token", token_},
                                  {"params", std::move(params)}}))
               .value() +
           "\n";
  }
  std::string GetContent(const std::string& artifact_id) {
    return Line("artifact.get_content", json::Obj({{"artifact_id", artifact_id}}));
  }

  // Checks a get_content answer line against the planted body, piece by piece, so that the test
  // never holds a second copy of it.
  void ExpectContent(const std::string& line, const std::string& artifact_id) {
    const std::string head =
        R"("ok":true,"data":{"artifact_id":")" + artifact_id + R"(","body_base64":")";
    const size_t at = line.find(head);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 300);
    size_t pos = at + head.size();
    const size_t size = sizes_[artifact_id];
    const std::string whole_piece = base::Base64Encode(BodyPiece());
    for (size_t off = 0; off < size; off += kPiece) {
      const std::string last_piece =
          size - off < kPiece ? base::Base64Encode(BodyPiece().substr(0, size - off)) : "";
      const std::string& encoded = last_piece.empty() ? whole_piece : last_piece;
      ASSERT_EQ(line.compare(pos, encoded.size(), encoded), 0) << "body differs near byte " << off;
      pos += encoded.size();
    }
    const std::string tail = R"(","content_type":"application/octet-stream","sha256":")" +
                             sha256_[artifact_id] +
                             R"(","source":"repo_path","verified":true},"audit_id":")";
    EXPECT_EQ(line.compare(pos, tail.size(), tail), 0) << line.substr(pos, 300);
  }

  std::string root_, run_id_;
  std::map<std::string, std::string> sha256_;
  std::map<std::string, size_t> sizes_;
  int requests_ = 0;
};

std::string Code(const std::string& line) {
  auto v = json::Parse(line);
  if (!v.ok()) return "<not JSON>";
  const json::Value* data = v->find("data");
  const json::Value* code = data != nullptr ? data->find("code") : nullptr;
  return code != nullptr && code->is_string() ? code->as_string() : "<no code>";
}

// One 200 MiB artifact: answered byte for byte, while the daemon's peak resident memory grows
// by less than twice the answer's encoded body over what it had before the request. A daemon
// that holds the raw body beside its encoding, or the encoded answer a second time, passes that
// mark. (Over its idle figure, because the sanitizers' own reservations make that a few hundred
// MiB; without them it is a few MiB, and the peak is about the encoded size.)
TEST_F(AnswersE2E, LargeContentPeaksUnderTwiceItsEncodedSize) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({}));
  constexpr size_t kSize = size_t{200} << 20;
  const std::string id = Plant("large", kSize);
  auto c = Dial();
  const size_t idle_kib = ProcStatus(daemon_->pid(), "VmHWM");
  ASSERT_TRUE(c->Send(GetContent(id)));
  std::string line;
  ASSERT_EQ(c->ReadLine(&line), RawConn::Got::kLine);
  const size_t peak_kib = ProcStatus(daemon_->pid(), "VmHWM");
  ASSERT_NO_FATAL_FAILURE(ExpectContent(line, id));
  const size_t encoded_kib = base::Base64EncodedSize(kSize) / 1024;
  std::fprintf(stderr, "idle %zu KiB, peak %zu KiB for an encoded body of %zu KiB\n", idle_kib,
               peak_kib, encoded_kib);
  EXPECT_GT(idle_kib, 0u);
  EXPECT_LE(peak_kib, idle_kib + 2 * encoded_kib);
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
}

// A budget of 40 MiB and bodies that take 16 MiB encoded: two answers left unread hold 32 MiB,
// so every further one is refused with request_budget_exhausted (and one larger than the whole
// budget is refused even alone), while small requests go on being served. The unread answers are
// cut off after the line time-out, which gives their share back: the next answer comes whole.
// Over all of it the daemon's peak stays within its idle figure and the budget.
TEST_F(AnswersE2E, AnswersBeyondTheBudgetAreRefusedAndUnreadOnesCutOff) {
  constexpr size_t kBudgetMiB = 40;
  ASSERT_NO_FATAL_FAILURE(StartDaemon({"--request-memory-budget-mib", std::to_string(kBudgetMiB),
                                       "--request-line-timeout-seconds", "3"}));
  const pid_t pid = daemon_->pid();
  const std::string id = Plant("medium", 12 << 20);
  const std::string whole_budget = Plant("over", 36 << 20);
  const size_t idle_kib = ProcStatus(pid, "VmHWM");

  std::vector<std::unique_ptr<RawConn>> unread;
  for (int i = 0; i < 2; ++i) {
    unread.push_back(Dial());
    ASSERT_TRUE(unread.back()->Send(GetContent(id)));
  }
  // Each holds its share once its answer has begun to arrive.
  ASSERT_TRUE(testing::Eventually([&] { return unread[0]->Pending() && unread[1]->Pending(); }));

  auto other = Dial();
  std::string line;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(other->Send(GetContent(id)));
    ASSERT_EQ(other->ReadLine(&line), RawConn::Got::kLine);
    EXPECT_EQ(Code(line), "request_budget_exhausted") << line.substr(0, 300);
    EXPECT_NE(line.find("daemon RPC answer refused: its 16777216 bytes do not fit the daemon's "
                        "request memory budget now"),
              std::string::npos)
        << line.substr(0, 300);
  }
  ASSERT_TRUE(other->Send(Line("artifact.list_for_run", json::Obj({{"run_id", run_id_}}))));
  ASSERT_EQ(other->ReadLine(&line), RawConn::Got::kLine);
  EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << line.substr(0, 300);

  // The line time-out passes with nothing read: the daemon closes both connections, and what
  // they then read of their answers ends short, without its line feed.
  ASSERT_TRUE(
      testing::Eventually([&] { return unread[0]->ClosedByPeer() && unread[1]->ClosedByPeer(); },
                          std::chrono::seconds(120)));
  for (auto& c : unread) {
    EXPECT_EQ(c->ReadLine(&line), RawConn::Got::kEnd);
    EXPECT_LT(line.size(), base::Base64EncodedSize(12 << 20));
  }
  // Their shares are back: the same answer now fits, and comes whole.
  std::string answered;
  ASSERT_TRUE(testing::Eventually([&] {
    if (!other->Send(GetContent(id)) || other->ReadLine(&answered) != RawConn::Got::kLine) {
      return false;
    }
    return answered.find(R"("ok":true)") != std::string::npos;
  })) << answered.substr(0, 300);
  ASSERT_NO_FATAL_FAILURE(ExpectContent(answered, id));

  ASSERT_TRUE(other->Send(GetContent(whole_budget)));
  ASSERT_EQ(other->ReadLine(&line), RawConn::Got::kLine);
  EXPECT_EQ(Code(line), "request_budget_exhausted") << line.substr(0, 300);

  const size_t peak_kib = ProcStatus(pid, "VmHWM");
  std::fprintf(stderr, "idle %zu KiB, peak %zu KiB, budget %zu MiB\n", idle_kib, peak_kib,
               kBudgetMiB);
  // The sanitizers' shadow memory adds an eighth; the rest of the margin is for the stacks and
  // buffers of the connections and the allocator's slack.
  EXPECT_LE(peak_kib, idle_kib + (kBudgetMiB + kBudgetMiB / 8 + 24) * 1024);
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
}

}  // namespace
}  // namespace corvaneld::e2e
