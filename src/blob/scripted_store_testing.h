/*
 * Listens on a loopback port picked by the kernel and serves connections one after another on a
 * single background thread. A test supplies a handler that maps each parsed request to an Answer,
 * points its client at config(), and reads seen() to check what arrived. The handler runs on the
 * store's thread, so state it shares with the test needs its own synchronisation; the request log
 * has a mutex here. Destruction raises a flag that the loop polls and then waits for the thread.
 */
#pragma once
// Tests only: a scripted object store on 127.0.0.1 that answers each request (one per
// connection) with what the test's handler says, optionally one byte at a time. Header-only so
// that the blob and end-to-end tests can share it. Any thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blob/config.h"

namespace corvaneld::blob::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  // A header sent twice keeps only its last value, because Serve assigns by name.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Answer {
  int status = 200;
  // A "Content-Length" given here, in exactly that spelling, replaces the computed one, so a test
  // can announce a length that differs from the body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the answer goes out one byte per pause, until the client hangs up.
  std::chrono::milliseconds trickle{0};
};

class ScriptedStore {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;
  explicit ScriptedStore(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    // The port was left at 0 for the kernel to choose, so the real number has to be read back
    // before config() can give it out.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, when the members declared after thread_, such as mu_ and seen_, already
    // exist.
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedStore() {
    stop_ = true;
    // Joining before the close keeps the loop from polling a descriptor that is closed or already
    // reused.
    thread_.join();
    close(fd_);
  }
  Config config() const {
    Config cfg;
    cfg.Endpoint = "127.0.0.1:" + std::to_string(port_);
    cfg.AccessKey = "AKIDSCRIPTED";
    cfg.SecretKey = "scripted-secret-never-shown";
    cfg.UseSSL = false;
    return cfg;
  }
  std::vector<SeenRequest> seen() {
    // The copy is made under the lock, so a test can examine it while the thread goes on
    // appending.
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout brings an idle loop back to the stop_ test; a wait without limit would
      // hang the destructor.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      close(c);
    }
  }

  void Serve(int c) {
    std::string data;
    char buf[4096];
    size_t head_end;
    // The head may arrive in several reads. A client that closes before the blank line gets no
    // answer and is not recorded.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, n);
    }
    SeenRequest req;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" gives "/a?b=1",
    // still encoded.
    req.target = first.substr(first.find(' ') + 1);
    req.target = req.target.substr(0, req.target.rfind(' '));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
      pos = e + 2;
    }
    // The reads above may have taken in part of the body, so only the remainder up to
    // Content-Length is read below.
    req.body = data.substr(head_end + 4);
    size_t want =
        req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (req.body.size() < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, n);
    }
    // Called without the lock, so a handler may call seen() itself; the current request is not in
    // it yet.
    Answer a = handler_(req);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the first byte of the answer goes out, so a client that has its answer can
      // rely on finding the request in seen().
      seen_.push_back(req);
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    bool has_length = false;
    for (const auto& [n, v] : a.headers) {
      out += n + ": " + v + "\r\n";
      has_length = has_length || n == "Content-Length";
    }
    if (!has_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    out += "\r\n";
    // A HEAD answer announces the body's length but must not carry the body.
    if (req.method != "HEAD") out += a.body;
    if (a.trickle.count() == 0) {
      (void)!write(c, out.data(), out.size());
      return;
    }
    for (char ch : out) {
      // MSG_NOSIGNAL turns a client that hung up into a failed send instead of a SIGPIPE that
      // would end the test process.
      if (stop_ || send(c, &ch, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(a.trickle);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace corvaneld::blob::testing
