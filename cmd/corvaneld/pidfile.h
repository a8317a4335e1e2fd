#pragma once
// The pidfile beside the socket: written before listening, refused when it names another live
// corvaneld process, removed at orderly shutdown. Used by the start-up thread only.
#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace corvaneld::daemon {

struct ProcessInfo {
  bool alive = false;
  std::string name;
};

// "corvaneld.pid" in the socket path's directory.
std::string daemonPidfilePath(const std::string& socket_path);
Status writeDaemonPidfile(const std::string& path, pid_t own_pid);
Result<int64_t> readDaemonPidfile(const std::string& path);
ProcessInfo inspectOSPid(int64_t pid);
std::string readProcName(int64_t pid);
bool isCorvaneldProcess(const std::string& name);

// The probe the check uses; tests replace it.
extern std::function<ProcessInfo(int64_t)> inspectPid;

}  // namespace corvaneld::daemon
