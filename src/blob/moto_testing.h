#pragma once
// Tests only: an S3-compatible store for tests, `moto_server` started on 127.0.0.1 with a free
// port. Tests skip when the program is not on PATH. Header-only so that the blob, repository and
// end-to-end tests can share it without a library of its own. Use from the test's thread.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/process.h"
#include "blob/client.h"
#include "blob/config.h"

namespace corvaneld::blob::testing {

class MotoServer {
 public:
  MotoServer() = default;
  ~MotoServer() { Stop(); }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // Starts the server and waits until it accepts connections. False with the reason when the
  // program is missing or never listens.
  bool Start(std::string* why) {
    auto program = base::LookPath("moto_server");
    if (!program.ok()) {
      *why = "moto_server is not on PATH";
      return false;
    }
    // A server that exits before it listens lost its port to another program: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!ReservePort()) {
        *why = "no free port";
        return false;
      }
      const Launched launched = Launch(*program, why);
      if (launched == Launched::kListening) return true;
      ReleasePort();
      if (launched == Launched::kFailed) return false;
    }
    return false;
  }

  void Stop() {
    StopServer();
    ReleasePort();
  }

  // Stores an object with one unsigned PUT (the server takes any request), the way another tool
  // would: with the integrity metadata only when `sha256` is given. True when the store took it.
  bool PutObject(const std::string& bucket, const std::string& key, const std::string& body,
                 const std::string& sha256 = "") const {
    CURL* h = curl_easy_init();
    if (h == nullptr) return false;
    const std::string url = endpoint() + "/" + bucket + "/" + key;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    // Not a form: the store would swallow a form-encoded body.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    if (!sha256.empty()) {
      headers = curl_slist_append(headers, ("X-Amz-Meta-X-Corvanel-Sha256: " + sha256).c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    return rc == CURLE_OK && status == 200;
  }

  int port() const { return port_; }
  // The endpoint as CORVANEL_BLOB_ENDPOINT takes it.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Settings of a client for this server (the server takes any credentials).
  Config config() const {
    Config cfg;
    cfg.Endpoint = "127.0.0.1:" + std::to_string(port_);
    cfg.AccessKey = "test-access";
    cfg.SecretKey = "test-secret-never-shown";
    cfg.UseSSL = false;
    return cfg;
  }

 private:
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
  }

  // A free port that no other test process on this machine holds: test binaries run side by
  // side, and between one picking a free port and its server listening there, the kernel may
  // offer the same port to another. Each holds a lock named after its port for as long as its
  // server runs.
  bool ReservePort() {
    const char* tmp = getenv("TMPDIR");
    const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    for (int tries = 0; tries < 100; ++tries) {
      const int port = FreePort();
      if (port == 0) return false;
      const std::string path = dir + "/corvaneld-moto-port-" + std::to_string(port) + ".lock";
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        port_ = port;
        lock_fd_ = fd;
        return true;
      }
      close(fd);
    }
    return false;
  }

  void ReleasePort() {
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
  }

  enum class Launched { kListening, kExited, kFailed };
  // Starts the server on port_ and waits until it accepts connections.
  Launched Launch(const std::string& program, std::string* why) {
    const std::string port = std::to_string(port_);
    pid_ = fork();
    if (pid_ < 0) {
      *why = "fork failed";
      return Launched::kFailed;
    }
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      execl(program.c_str(), "moto_server", "-H", "127.0.0.1", "-p", port.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    // Python takes a moment to start; give it up to a minute on a slow machine.
    for (int i = 0; i < 600; ++i) {
      if (Accepts()) return Launched::kListening;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "moto_server exited before listening";
        return Launched::kExited;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    StopServer();
    *why = "moto_server did not listen";
    return Launched::kFailed;
  }

  void StopServer() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool Accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int lock_fd_ = -1;  // the lock that reserves port_
};

// The test binary's one server, started on first use and stopped when the binary exits; null
// (with the reason in *why) when it cannot run.
inline MotoServer* SharedMotoServer(std::string* why) {
  static std::string failure;
  static std::unique_ptr<MotoServer> server = [] {
    auto s = std::make_unique<MotoServer>();
    if (!s->Start(&failure)) s.reset();
    return s;
  }();
  *why = failure;
  return server.get();
}

// A client of a real store whose answers a test bends where no real store would answer so: the
// digest PutBytes reports after storing the body, and the size the stat of an object shows (which
// PutBytes compares with what it sent).
class BentClient : public Client {
 public:
  explicit BentClient(const Config& config) : Client(config) {}

  std::string put_digest;  // non-empty: PutBytes stores the body, then reports this digest
  int64_t stat_size = -1;  // not negative: HeadObject reports this size

  Result<std::string> PutBytes(Context& ctx, std::string_view bucket, std::string_view key,
                               std::string_view content_type, std::string_view body) override {
    auto stored = Client::PutBytes(ctx, bucket, key, content_type, body);
    if (stored.ok() && !put_digest.empty()) return put_digest;
    return stored;
  }
  Result<ObjectInfo> HeadObject(Context& ctx, std::string_view bucket,
                                std::string_view key) override {
    auto info = Client::HeadObject(ctx, bucket, key);
    if (info.ok() && stat_size >= 0) info->Size = stat_size;
    return info;
  }
};

}  // namespace corvaneld::blob::testing
