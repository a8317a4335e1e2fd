#pragma once
// Probes of processes on the daemon's host, shared by supervision's write and read sides: is a
// process alive, and the start token that, with its pid, names one process for good. A pid only
// reaches a probe when it can name some other ordinary process: 2 <= pid <= the kernel's
// pid_max and not the daemon itself; a stored 64-bit value is never narrowed into -1 (every
// process) or a negative process group. Nothing here fails; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvaneld::base {

// True when `pid` may be probed or signalled: 2 <= pid <= pid_max, and not the daemon's own.
bool probeablePid(int64_t pid);

// True when signal 0 reaches the process and it has not exited: a zombie (state Z or X in
// /proc/<pid>/stat), which has exited and only waits to be reaped, is not alive. A pid that is
// not probeable, or that cannot be signalled, is not alive.
bool pidAlive(int64_t pid);

// The start token of the process: field 22 of /proc/<pid>/stat (start time in clock ticks since
// boot), that is the 20th blank-separated field after the last ")". Nothing for a pid that is
// not probeable, an unreadable file, no ")" or too few fields.
std::optional<std::string> processStartToken(int64_t pid);

// The readings of one /proc/<pid>/stat line: the state letter (the first field after the last
// ")"), the process group and the start token. Nothing where the line does not hold them.
struct ProcStat {
  std::optional<char> state;
  std::optional<int64_t> ppid;  // the parent (the second field after the ")")
  std::optional<int64_t> pgrp;  // the process group (the third field after the ")")
  std::optional<std::string> start_token;
};
ProcStat parseProcStat(std::string_view line);

// True when some process of the group `pgid` has not exited (zombies, which only wait to be
// reaped, do not count). A pgid that is not probeable is not alive.
bool processGroupAlive(int64_t pgid);

// True when `ancestor` is the parent of the probeable `pid`, or its parent's parent, and so on,
// at most `max_levels` steps up the chain in /proc.
bool isDescendantOf(int64_t pid, int64_t ancestor, int max_levels);
// Every process below `ancestor` within `max_levels` steps.
std::vector<int64_t> descendantsOf(int64_t ancestor, int max_levels);

}  // namespace corvaneld::base
