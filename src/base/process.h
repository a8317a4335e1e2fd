#pragma once
// The one way the daemon runs a child process: an argument list (never a shell), an explicit
// environment without the daemon's secrets, standard input from given bytes or the null device,
// standard output and standard error captured up to a cap, an optional time limit and a
// context that kills the child when it ends. The child starts with every descriptor beyond the
// three standard ones closed, default signal dispositions and an empty signal mask, in a
// process group (or session) of its own. Only the child's own pid is ever waited for.
// Run may be called from any thread, by several threads at once.
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvaneld {
class Context;
}

namespace corvaneld::base {

inline constexpr size_t kUnlimitedOutput = std::numeric_limits<size_t>::max();

struct ProcessSpec {
  // argv[0] without a slash is looked up on the daemon's PATH.
  std::vector<std::string> argv{};
  // Working directory; empty keeps the daemon's.
  std::string dir{};
  // "NAME=value" entries; absent means CleanEnvironment().
  std::optional<std::vector<std::string>> env{};
  // Bytes for standard input; absent means the null device.
  std::optional<std::string> stdin_data{};
  // When exceeded, the child's process group is killed with SIGKILL.
  std::optional<std::chrono::milliseconds> timeout{};
  // Output beyond a cap is read and thrown away, so the child never blocks on a full pipe.
  size_t max_stdout = kUnlimitedOutput;
  size_t max_stderr = kUnlimitedOutput;
  // Start the child in a new session (it always gets its own process group).
  bool new_session = false;
  // When it ends, the child's process group is killed with SIGKILL.
  Context* ctx = nullptr;
};

struct ProcessResult {
  int exit_code = -1;  // exit status; -1 when the child ended by a signal
  int signal = 0;      // the signal that ended the child, 0 when it exited
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // killed because the time limit passed
  bool cancelled = false;  // killed because the context ended

  // Exited with status 0 on its own.
  bool Succeeded() const { return exit_code == 0 && signal == 0 && !timed_out && !cancelled; }
};

// Runs the child to its end. A child that starts always gives a result, whatever its status;
// failing to find or start the program, or a context that had already ended, gives an error
// (a program not found on PATH answers IsNotExist()). Output is collected until the child
// ends; a descendant still holding its pipes after that is not waited for.
Result<ProcessResult> Run(const ProcessSpec& spec);
inline Result<ProcessResult> RunProcess(const ProcessSpec& spec) { return Run(spec); }

// The daemon's own environment without its secrets: CORVANEL_DAEMON_DB_URL, PGPASSWORD,
// CORVANEL_BLOB_ACCESS_KEY and CORVANEL_BLOB_SECRET_KEY.
std::vector<std::string> CleanEnvironment();

// The environment of every child the daemon starts: CleanEnvironment in its order, then the
// "NAME=value" entries of `added` in theirs. An inherited variable of the same name as an added
// one is left out, so the added value is the only one the child sees (the C library's getenv
// would otherwise find the inherited one first).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added);

// True for the names of the variables that hold the daemon's secrets, those CleanEnvironment
// leaves out.
bool IsSecretVariable(std::string_view name);

// The full path of `name` on the daemon's PATH (elements that are not absolute are skipped);
// a name holding a slash is returned as it is.
Result<std::string> LookPath(const std::string& name);

// A child that runs on beside the daemon (a supervised agent): started like Run's children, always
// in a new session (it leads its own process group and has no controlling terminal), with the
// given descriptors as its standard streams (-1: the null device; the caller keeps and closes
// its own copies). The daemon never blocks on it: it is registered with the reaper of
// base/children.h, which reaps it as soon as it exits and kills it at shutdown.
struct DetachedSpec {
  std::vector<std::string> argv{};  // argv[0] without a slash is looked up on PATH
  std::string dir{};
  std::optional<std::vector<std::string>> env{};  // absent means CleanEnvironment()
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};
// The child's pid. A program not found on PATH answers IsNotExist(); once the reaper has been
// shut down (base::KillRegisteredChildren) nothing more is started.
Result<int64_t> SpawnDetached(const DetachedSpec& spec);

// Tests only: notice the child's end by polling waitpid, as on kernels without process
// descriptors.
void ForceReapPollingForTesting(bool force);

}  // namespace corvaneld::base
