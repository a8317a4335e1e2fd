#pragma once
// What the tests of the daemon's bounds read of its process: figures from /proc/<pid>/status, and
// the sanitizer settings under which freed memory goes back at once. Include from test files
// only.
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace corvaneld::e2e {

// A number from /proc/<pid>/status ("VmRSS" and "VmHWM" in KiB, "Threads"); 0 when unreadable.
inline size_t ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// Freed memory goes back at once under the sanitizers too, so resident memory means what is in
// use.
inline std::map<std::string, std::string> PromptReleaseEnv() {
  const char* asan = getenv("ASAN_OPTIONS");
  std::string opts = asan != nullptr ? asan : "";
  if (!opts.empty()) opts += ":";
  opts += "quarantine_size_mb=0:allocator_release_to_os_interval_ms=50";
  return {{"ASAN_OPTIONS", opts}};
}

}  // namespace corvaneld::e2e
