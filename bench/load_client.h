/*
 * Carries one-line requests and answers over a Unix stream socket: Open connects, Send pushes out
 * a whole request, and ReadLine hands back the next answer, keeping bytes that arrived after its
 * line feed for the following call. Open has to succeed before the other two are used. The free
 * functions around the class check text from the command line, environment and token file, and
 * pick percentiles out of collected latencies.
 */
#pragma once
// What the socket load generators share: a blocking line-buffered connection to the daemon's
// socket, the capability token file, counts from the command line and percentiles.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::bench {

inline std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}


// Digits only, so a sign, space or unit suffix is refused. The 12-character cap keeps strtol
// within a 64-bit long. `*out` changes only on success.
inline bool ParseCount(const std::string& text, long min, long max, long* out) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < min || v > max) return false;
  *out = v;
  return true;
}


// Returns nullopt on success and an error text otherwise. Only the first line counts.
inline std::optional<std::string> ReadToken(const std::string& path, std::string* token) {
  std::ifstream in(path);
  if (!in) return "cannot read token file " + path + ": " + strerror(errno) + "\n";
  std::getline(in, *token);
  while (!token->empty() && (token->back() == '\r' || token->back() == ' ')) token->pop_back();
  if (token->empty()) return "token file " + path + " is empty\n";
  return std::nullopt;
}


inline std::string JsonText(const std::string& s) {
  return corvaneld::json::Write(corvaneld::json::Value(s)).value();
}


// One connection: blocking socket, line-buffered reads.
class Connection {
 public:
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  std::optional<std::string> Open(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte stays free for the terminating NUL, which the zeroed `addr` already holds.
    if (path.size() >= sizeof(addr.sun_path)) return "socket path too long: " + path;
    memcpy(addr.sun_path, path.data(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string("socket: ") + strerror(errno);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return "connect " + path + ": " + strerror(errno);
    }
    buf_.reserve(1 << 16);
    return std::nullopt;
  }

  bool Send(const std::string& line) {
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole
      // process.
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // The next line without its line feed; false at end of input or on a read failure.
  bool ReadLine(std::string* line) {
    for (;;) {
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        line->assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      // Remembers what was already searched, so a long answer arriving in many chunks is not
      // rescanned from its start each time.
      scanned_ = buf_.size();
      char chunk[1 << 16];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
  size_t scanned_ = 0;
};


inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // Rounds to the nearest rank: 1000 samples at 0.99 give 989.01 + 0.5, so index 989. nth_element
  // then reorders the caller's vector.
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace corvaneld::bench
