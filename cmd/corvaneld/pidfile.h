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
// Removes the pidfile at shutdown only while it still names `own_pid`: a daemon started later on
// the same socket directory may have replaced it, and its file is not ours to delete. A missing
// file, or one naming another process, is left alone without a failure.
Status removeDaemonPidfile(const std::string& path, pid_t own_pid);
ProcessInfo inspectOSPid(int64_t pid);
std::string readProcName(int64_t pid);
bool isCorvaneldProcess(const std::string& name);

// The probe the check uses; tests replace it.
extern std::function<ProcessInfo(int64_t)> inspectPid;

}  // namespace corvaneld::daemon
