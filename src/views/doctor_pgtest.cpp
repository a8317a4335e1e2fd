/*
 * Runs the doctor through the StoreTest fixture and compares its JSON answers, mostly as canonical
 * text. Storage is varied by swapping the client: the fixture's own store for the healthy path,
 * none at all, a closed port, or a StubPeer that fails at a chosen stage. StubPeer serves on its
 * own thread from construction to destruction, so a responder must outlive nothing but its peer,
 * while whatever it captures by reference must outlive that peer. The last test covers the
 * database side, with storage switched off.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/format.h"
#include "views/doctor.h"
#include "views/views_fixture_pgtest.h"

namespace corvaneld::runtest {
namespace {

// A small HTTP peer on 127.0.0.1 standing in for the store where it must answer what a real one
// will not: one request per connection, answered by `respond` (method, path, body) with the
// status, extra header lines and body.
class StubPeer {
 public:
  // HEAD replies leave out body, so a test that wants to announce an object's size there puts a
  // Content-Length line in headers.
  struct Answer {
    int status = 200;
    std::string headers;  // "Name: value\r\n" lines
    std::string body;
  };
  using Responder = std::function<Answer(const std::string& method, const std::string& path,
                                         const std::string& body)>;

  explicit StubPeer(Responder respond) : respond_(std::move(respond)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which makes the kernel choose a free one;
    // getsockname below reads back which. Tests therefore need no fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Listening starts before the thread does, so a client that connects right after construction
    // waits in the queue instead of being refused.
    listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StubPeer() {
    // The order matters: the flag stops the loop from starting another round, shutdown wakes a
    // thread blocked in accept4, and join waits for it to finish, because Serve uses the members
    // until it returns.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  blob::Config config() const {
    blob::Config cfg;
    cfg.Endpoint = "127.0.0.1:" + std::to_string(port_);
    cfg.AccessKey = "stub-access-key";
    cfg.SecretKey = "stub-secret-key";
    cfg.UseSSL = false;
    return cfg;
  }

 private:
  // Handles one connection at a time, so calls to the responder never overlap and it needs no
  // locking for state that only it touches.
  void Serve() {
    while (!stop_) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string in;
      char buf[4096];
      size_t head_end = std::string::npos;
      // Searches the whole buffer again after each read, so a blank line split between two reads
      // is still found.
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (head_end == std::string::npos) {
        close(conn);
        continue;
      }
      size_t length = 0;
      const size_t cl = in.find("Content-Length: ");
      // A match beyond head_end would be body text, so it is ignored. The 16 is the length of
      // "Content-Length: "; stoul then stops at the line break. Without the header the length
      // stays 0 and no body is awaited.
      if (cl != std::string::npos && cl < head_end) length = std::stoul(in.substr(cl + 16));
      // The 4 is the blank line's "\r\n\r\n". Part of the body may already have come with the
      // head, so only the remainder is read.
      while (in.size() < head_end + 4 + length) {
        const ssize_t n = read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // The request line splits at its first two spaces: in "PUT /b/k HTTP/1.1" they are at 3 and
      // 8, which gives the method "PUT" and, from position 4, the four characters "/b/k".
      const size_t sp1 = in.find(' ');
      const size_t sp2 = in.find(' ', sp1 + 1);
      const std::string method = in.substr(0, sp1);
      const std::string path = in.substr(sp1 + 1, sp2 - sp1 - 1);
      const Answer a = respond_(method, path, in.substr(head_end + 4, length));
      std::string out =
          "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" + a.headers + "Connection: close\r\n";
      // A length given by the responder wins, so that the reply never carries two.
      if (a.headers.find("Content-Length") == std::string::npos) {
        out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      }
      out += "\r\n";
      // HTTP allows no body after HEAD, even when the headers announce a length.
      if (method != "HEAD") out += a.body;
      (void)!write(conn, out.data(), out.size());
      close(conn);
    }
  }

  Responder respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The peers' answer to GET /, a bucket listing without entries. It is enough for the reachability
// check to pass, which lets the tests get to the later stages.
constexpr char kNoBuckets[] =
    "<?xml version=\"1.0\"?><ListAllMyBucketsResult><Buckets></Buckets></ListAllMyBucketsResult>";

class DoctorTest : public StoreTest {
 protected:
  // The block is copied out before the temporary answer it belongs to is destroyed. The empty
  // parameters still lead to the fixture repository's bucket, as the healthy test shows.
  json::Value Blob() { return *Ok("doctor", json::Obj({})).find("blob"); }
  std::string BlobText() { return CanonicalText(Blob()); }
};

TEST_F(DoctorTest, HealthyBucketRoundTripsTheProbe) {
  const json::Value doctor = Ok("doctor", json::Obj({}));
  EXPECT_EQ(CanonicalText(*doctor.find("ok")), "true");
  EXPECT_EQ(CanonicalText(*doctor.find("problems")), "[]");
  EXPECT_EQ(CanonicalText(*doctor.find("schema_version")), "10");
  const json::Value& blob = *doctor.find("blob");
  EXPECT_EQ(CanonicalText(*blob.find("bucket_status")), "\"ok\"");
  EXPECT_EQ(CanonicalText(*blob.find("bucket")), "\"" + bucket_ + "\"");
  EXPECT_EQ(CanonicalText(*blob.find("bucket_exists")), "true");
  EXPECT_EQ(CanonicalText(*blob.find("errors")), "[]");
  EXPECT_EQ(CanonicalText(*blob.find("reachable")), "true");
  // Starts at -1 so that a conversion which leaves it untouched also fails the range check.
  int64_t ms = -1;
  EXPECT_TRUE(blob.find("round_trip_ms")->AsInt64(&ms));
  EXPECT_GE(ms, 0);
  const std::string sha = blob.find("round_trip_sha256")->as_string();
  EXPECT_EQ(sha.size(), 64u);
  // The eight are configured, errors, reachable, bucket, bucket_exists, bucket_status,
  // round_trip_ms and round_trip_sha256; a field added to the block must be counted here.
  EXPECT_EQ(blob.as_object().size(), 8u);

  // Reads the object straight from the store by the reported digest, which proves that the probe
  // was really written. Its 87 bytes are a 22-byte prefix, 64 hex digits and a newline.
  auto probe = client_->GetBytes(ctx(), bucket_, views::kDoctorProbeKey, sha);
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  EXPECT_EQ(probe->size(), 87u);
  EXPECT_EQ(probe->substr(0, 22), "corvanel-doctor-probe ");
  EXPECT_EQ(probe->back(), '\n');

  // The block alone, without a repository: only the endpoint is asked.
  EXPECT_EQ(CanonicalText(Ok("doctor.blob_block", json::Obj({{"repository_id", json::Value()}}))),
            R"({"configured":true,"errors":[],"reachable":true})");
  EXPECT_EQ(CanonicalText(Ok("doctor.blob_block", json::Obj({{"repository_id", "repo_none"}}))),
            R"({"bucket":null,"bucket_status":"not_provisioned","configured":true,"errors":[],)"
            R"("reachable":true})");
}

TEST_F(DoctorTest, BucketStatesEachInTheirField) {
  SetBucket("");
  EXPECT_EQ(BlobText(),
            R"({"bucket":null,"bucket_status":"not_provisioned","configured":true,"errors":[],)"
            R"("reachable":true})");
  // A name is recorded but the store has no such bucket, so the answer is "missing" with an error,
  // unlike "not_provisioned" above, which has none.
  SetBucket("corvanel-gone-bucket");
  EXPECT_EQ(BlobText(),
            R"({"bucket":"corvanel-gone-bucket","bucket_status":"missing","configured":true,)"
            R"("errors":["bucket \"corvanel-gone-bucket\" does not exist on the configured )"
            R"(endpoint"],"reachable":true})");

  UseClient(nullptr);
  EXPECT_EQ(BlobText(), R"({"configured":false})");

  // An endpoint nobody listens on.
  blob::Config closed = config_;
  {
    // The peer lives only for this block. Its destructor closes the port, and the config copied
    // out still points there.
    StubPeer gone([](const std::string&, const std::string&, const std::string&) {
      return StubPeer::Answer{};
    });
    closed = gone.config();
  }
  UseClient(*blob::Client::New(&closed));
  const json::Value doctor = Ok("doctor", json::Obj({}));
  // Stays true although storage is unreachable, because ok reflects only the problems list.
  EXPECT_EQ(CanonicalText(*doctor.find("ok")), "true");
  const json::Value& blob = *doctor.find("blob");
  EXPECT_EQ(CanonicalText(*blob.find("reachable")), "false");
  EXPECT_EQ(blob.find("bucket"), nullptr);
  ASSERT_EQ(blob.find("errors")->as_array().size(), 1u);
  // With position 0, rfind can match only at the very start, so a result of 0 means that the text
  // begins with the prefix.
  EXPECT_EQ(blob.find("errors")->as_array()[0].as_string().rfind("reachable: ", 0), 0u);
}

// Each peer lets the probe get one stage further than the one before: the bucket check, the write,
// then the read. The failing stage must set its own status and leave exactly one error.
TEST_F(DoctorTest, HeadAndGetFailuresOfAPeer) {
  SetBucket("corvanel-stub");
  struct Case {
    const char* name;
    StubPeer::Responder respond;
    std::string status;
    std::string error_prefix;
  };
  // Shared by the last case's calls, which all run on the peer's thread. It is declared outside
  // the loop so that it outlives the peer.
  size_t stored = 0;
  const std::vector<Case> cases = {
      {"head fails",
       [](const std::string& method, const std::string& path, const std::string&) {
         if (method == "GET" && path == "/") return StubPeer::Answer{200, "", kNoBuckets};
         return StubPeer::Answer{503, "", ""};
       },
       "head_failed", "bucket_exists: "},
      {"put fails",
       [](const std::string& method, const std::string& path, const std::string&) {
         if (method == "PUT") return StubPeer::Answer{500, "", ""};
         return StubPeer::Answer{200, "", path == "/" ? kNoBuckets : ""};
       },
       "put_failed", "round_trip_put: "},
      {"get answers other bytes",
       [&stored](const std::string& method, const std::string& path, const std::string& body) {
         if (method == "PUT") stored = body.size();
         // Any HEAD other than the bucket's own asks for the object, so it gets the stored size:
         // 87 after the probe's write. The GET then returns 87 times 'x', which has the right
         // length but the wrong digest.
         if (method == "HEAD" && path != "/corvanel-stub") {
           return StubPeer::Answer{200, "Content-Length: " + std::to_string(stored) + "\r\n", ""};
         }
         if (method == "GET" && path != "/") {
           return StubPeer::Answer{200, "", std::string(stored, 'x')};
         }
         return StubPeer::Answer{200, "", path == "/" ? kNoBuckets : ""};
       },
       "get_failed", "round_trip_get: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubPeer peer(c.respond);
    const blob::Config cfg = peer.config();
    UseClient(*blob::Client::New(&cfg));
    const json::Value blob = Blob();
    EXPECT_EQ(CanonicalText(*blob.find("bucket_status")), "\"" + c.status + "\"");
    EXPECT_EQ(CanonicalText(*blob.find("bucket")), "\"corvanel-stub\"");
    ASSERT_EQ(blob.find("errors")->as_array().size(), 1u);
    const std::string error = blob.find("errors")->as_array()[0].as_string();
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    // A time is reported only after both the write and the read succeed.
    EXPECT_EQ(blob.find("round_trip_ms"), nullptr);
  }
}

// A peer whose refusal carries a second line and the client's own keys: the doctor answers one
// line without them.
TEST_F(DoctorTest, StorageErrorTextsAreOneLineWithoutKeys) {
  SetBucket("corvanel-stub");
  StubPeer peer([](const std::string& method, const std::string& path, const std::string&) {
    if (method == "GET" && path == "/") return StubPeer::Answer{200, "", kNoBuckets};
    if (method == "PUT") {
      // The keys sit on the message's first line, so only blotting can remove them;
      // "Authorization" sits on the second, so its absence shows that the text was cut.
      return StubPeer::Answer{
          403, "Content-Type: application/xml\r\n",
          "<Error><Code>AccessDenied</Code><Message>denied stub-access-key secret "
          "stub-secret-key\nAuthorization: AWS4-HMAC-SHA256 Credential=stub-access-key/x"
          "</Message></Error>"};
    }
    return StubPeer::Answer{200, "", ""};
  });
  const blob::Config cfg = peer.config();
  UseClient(*blob::Client::New(&cfg));
  const json::Value blob = Blob();
  EXPECT_EQ(CanonicalText(*blob.find("bucket_status")), "\"put_failed\"");
  const std::string error = blob.find("errors")->as_array()[0].as_string();
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(error.find("stub-access-key"), std::string::npos) << error;
  EXPECT_EQ(error.find("stub-secret-key"), std::string::npos) << error;
  EXPECT_EQ(error.find("Authorization"), std::string::npos) << error;
  EXPECT_EQ(error.rfind("round_trip_put: ", 0), 0u) << error;
}

// Two of the three leases are marked expired and one job is parked, so the counts must be 2 and 1;
// the active lease must not be included.
TEST_F(DoctorTest, CountsAndSchemaVersion) {
  UseClient(nullptr);
  const std::string run = Prepare();
  Ok("run.start", json::Obj({{"run_id", run}}));
  SeedSession(run, "sess_a");
  const std::string job = JobID(run, "draft");
  SeedLease(run, "lease_1", job, "sess_a", "2026-05-01T10:00:00Z", "expired");
  SeedLease(run, "lease_2", job, "sess_a", "2026-05-01T10:00:00Z", "expired");
  SeedLease(run, "lease_3", job, "sess_a", "2099-05-01T10:00:00Z", "active");
  SetJobState(job, "waiting_human");
  json::Value doctor = Ok("doctor", json::Obj({}));
  EXPECT_EQ(CanonicalText(*doctor.find("stale_leases")), "2");
  EXPECT_EQ(CanonicalText(*doctor.find("waiting_human")), "1");

  struct Case {
    const char* stored;  // nullptr: no row
    std::string version;
    std::string ok;
  };
  // Spaces around the number are accepted. A value that is no number gives version 0 and a
  // problem, while a missing row gives version 0 with ok still true, so 0 alone does not mean a
  // failed read.
  for (const Case& c :
       std::vector<Case>{{" 10 ", "10", "true"}, {"ten", "0", "false"}, {nullptr, "0", "true"}}) {
    // Clears the row left by the fixture or the previous case, so that the last case really runs
    // without one.
    Exec("DELETE FROM corvaneld.schema_meta WHERE key = 'substrate_version'");
    if (c.stored != nullptr) {
      Exec("INSERT INTO corvaneld.schema_meta (key, value) VALUES ('substrate_version', $1::text)",
           {c.stored});
    }
    doctor = Ok("doctor", json::Obj({}));
    SCOPED_TRACE(c.stored == nullptr ? "<none>" : c.stored);
    EXPECT_EQ(CanonicalText(*doctor.find("schema_version")), c.version);
    EXPECT_EQ(CanonicalText(*doctor.find("ok")), c.ok);
    const auto& problems = doctor.find("problems")->as_array();
    EXPECT_EQ(problems.size(), c.ok == "true" ? 0u : 1u);
    if (!problems.empty()) {
      EXPECT_EQ(problems[0].as_string().rfind("schema_meta.read_failed: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace corvaneld::runtest
