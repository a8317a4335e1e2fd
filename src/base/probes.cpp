/*
 * Answers questions about other processes from two sources: signal 0 sent with kill, and the text
 * of /proc/<pid>/stat. A pid passes probeablePid before a signal goes out; readProcStat fetches
 * the line and parseProcStat splits it for the function that asked. Nothing is kept between calls,
 * and a process can end right after it was read, so an answer describes the moment of the read.
 */
#include "base/probes.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/numbers.h"

namespace corvaneld::base {
namespace {

// The kernel's largest pid; the Linux maximum when the file cannot be read.
int64_t pidMax() {
  constexpr int64_t kLinuxLimit = 4194304;
  const int fd = ::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kLinuxLimit;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return kLinuxLimit;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t value = 0;
  if (ParseInt64(text, &value) != IntParse::kOk || value < 2) return kLinuxLimit;
  return value;
}

// /proc/<pid>/stat whole (it is a single short line); nothing when it cannot be read.
std::optional<std::string> readProcStat(int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  // Interrupted reads are retried; end of file and other errors stop the loop with what has been
  // read so far. The size is checked after the append, so out can pass 65536 by at most one
  // buffer.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 65536) break;
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool probeablePid(int64_t pid) {
  if (pid < 2) return false;
  if (pid > pidMax()) return false;
  return pid != static_cast<int64_t>(::getpid());
}

ProcStat parseProcStat(std::string_view line) {
  ProcStat out;
  // The name in parentheses may itself hold ")" and blanks: in "42 (a) b) (c) S 1" only the last
  // ")" leaves S as the first field.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return out;
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isBlank(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !isBlank(rest[i])) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  if (!fields.empty() && fields[0].size() == 1) out.state = fields[0][0];
  if (fields.size() >= 2) {
    int64_t ppid = 0;
    if (ParseInt64(fields[1], &ppid) == IntParse::kOk) out.ppid = ppid;
  }
  if (fields.size() >= 3) {
    int64_t pgrp = 0;
    if (ParseInt64(fields[2], &pgrp) == IntParse::kOk) out.pgrp = pgrp;
  }
  // fields[0] is field 3 of the line, after the pid and the name, so field 22 is at index 19 and
  // needs 20 fields.
  if (fields.size() >= 20) out.start_token = std::string(fields[19]);
  return out;
}

bool pidAlive(int64_t pid) {
  if (!probeablePid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // Signal 0 also reaches a process that has exited and waits to be reaped; /proc tells them
  // apart. Without a readable stat file the signal's answer stands.
  std::optional<std::string> stat = readProcStat(pid);
  if (!stat) return true;
  const ProcStat parsed = parseProcStat(*stat);
  return !(parsed.state && (*parsed.state == 'Z' || *parsed.state == 'X'));
}

bool processGroupAlive(int64_t pgid) {
  if (!probeablePid(pgid)) return false;
  if (::kill(-static_cast<pid_t>(pgid), 0) != 0) return false;
  // The signal also reaches members that have exited and wait to be reaped; look for one that
  // has not.
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool alive = false;
  while (struct dirent* entry = ::readdir(dir)) {
    int64_t pid = 0;
    if (ParseInt64(entry->d_name, &pid) != IntParse::kOk || pid <= 0) continue;
    std::optional<std::string> stat = readProcStat(pid);
    if (!stat) continue;
    const ProcStat parsed = parseProcStat(*stat);
    // An absent pgrp also compares unequal to pgid, so a line without one is skipped.
    if (parsed.pgrp != pgid) continue;
    if (parsed.state && (*parsed.state == 'Z' || *parsed.state == 'X')) continue;
    alive = true;
    break;
  }
  ::closedir(dir);
  return alive;
}

// Climbs one parent per level and reads a new stat line each time. With the chain 300, 200, 100,
// getting from 300 to 100 takes two levels: max_levels 2 finds it, 1 does not. An unreadable line,
// or a parent below 2, ends the climb with false.
bool isDescendantOf(int64_t pid, int64_t ancestor, int max_levels) {
  if (!probeablePid(pid) || ancestor < 2) return false;
  int64_t current = pid;
  for (int level = 0; level < max_levels; ++level) {
    std::optional<std::string> stat = readProcStat(current);
    if (!stat) return false;
    const std::optional<int64_t> parent = parseProcStat(*stat).ppid;
    if (!parent || *parent < 2) return false;
    if (*parent == ancestor) return true;
    current = *parent;
  }
  return false;
}

// Tests the numeric entries of /proc by climbing from each, not by walking down from ancestor. The
// order is that of readdir, the daemon itself is left out by probeablePid, and an empty result can
// also mean that /proc could not be opened.
std::vector<int64_t> descendantsOf(int64_t ancestor, int max_levels) {
  std::vector<int64_t> out;
  if (ancestor < 2) return out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent* entry = ::readdir(dir)) {
    int64_t pid = 0;
    if (ParseInt64(entry->d_name, &pid) != IntParse::kOk || pid == ancestor) continue;
    if (isDescendantOf(pid, ancestor, max_levels)) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// A zombie still gives a token, since the state is not looked at here.
std::optional<std::string> processStartToken(int64_t pid) {
  if (!probeablePid(pid)) return std::nullopt;
  std::optional<std::string> stat = readProcStat(pid);
  if (!stat) return std::nullopt;
  return parseProcStat(*stat).start_token;
}

}  // namespace corvaneld::base
