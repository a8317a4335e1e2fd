/*
 * Builds the whole line before taking the lock, so the mutex covers just the write loop, which
 * continues after short writes and gives up on failure.
 */
#include "log.h"

#include <unistd.h>

#include <mutex>

#include "base/clock.h"

namespace corvaneld::daemon {

void LogLine(const std::string& text) {
  static std::mutex mu;
  std::string line = base::LogTimestamp(base::DefaultClock().Now()) + " " + text + "\n";
  std::lock_guard<std::mutex> lock(mu);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace corvaneld::daemon
