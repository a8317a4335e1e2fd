#pragma once
// The operating-system side of supervision: launching a session's lane command over a
// named pipe as its standard input (transport "pipe"); the environment supervised processes get;
// the write of one packet line into the pipe; the write ends the daemon holds open for
// one-shot pipes until their single packet is written; and the drain of the supervisor
// program's events file (transport "pty_helper", launched by supervisor/helper_transport.h).
// Any thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::supervisor {

// The repository's scratch directory, beneath its root: each supervisor's own directory is in
// it, and supervise.report reads events files only from it.
inline constexpr std::string_view kScratchRel = ".corvanel/scratch";

// What starting needs of a session, read from its run's workflow snapshot.
struct supervisionStartConfig {
  std::string SessionID;
  std::string RunID;
  std::string LaneID;
  std::string RepoRoot;
  std::string WorkflowSnapshotID;
  std::vector<std::string> Command;
  std::string Transport;      // "pipe" or "pty_helper"
  std::string StdinDelivery;  // "persistent_fifo" or "one_shot_eof"
};

// What a launch hands back to supervise.start.
struct supervisionLaunchResult {
  int64_t PID = 0;
  std::string PIDStartTime;  // "" when unreadable
  int64_t HelperPID = 0;
  std::string HelperPIDStartTime;
  json::Value Metadata = json::Value::EmptyObject();  // keys merged into the pointer metadata
  json::Array InitialHelperEvents;
  int64_t InitialHelperOffset = 0;
};

// The daemon's environment without its secrets, then CORVANEL_RUN_ID, CORVANEL_SESSION_ID,
// CORVANEL_SUPERVISOR_ID and CORVANEL_REPO, which replace inherited variables of those names.
std::vector<std::string> supervisedEnv(std::string_view repo_root, std::string_view run_id,
                                       std::string_view session_id, std::string_view supervisor_id);

// Launches by the configuration's transport: "pty_helper" through the supervisor program
// (launchPTYHelper, supervisor/helper_transport.h), anything else over the named pipe.
Result<supervisionLaunchResult> launchSupervisedProcess(
    Context& ctx, const supervisionStartConfig& config, std::string_view supervisor_id,
    std::string_view scratch_dir, std::string_view pipe_path, std::string_view events_path);

// The lane command with the named pipe as its standard input, in a new session, in the
// repository root. persistent_fifo: the child holds the pipe open for reading and writing, so it
// sees no end of input between packets. one_shot_eof: the child holds it for reading only, and
// the daemon keeps a write end open (releasePipeKeeper) until the single packet is written, so
// the child reads that line and then the end of its input. Failures: "open stdin fifo: %w",
// "cmd.Start: %w".
Result<supervisionLaunchResult> launchPipeProcess(Context& ctx,
                                                  const supervisionStartConfig& config,
                                                  std::string_view supervisor_id,
                                                  std::string_view pipe_path);

// Closes the write end the daemon holds for the one-shot pipe at `pipe_path`, if any.
void releasePipeKeeper(std::string_view pipe_path);
// What a supervisor that leaves the active states (lost, stopped) holds of its pipe: the kept
// write end is closed and the pipe removed through its directory (openScratchFile; a failure to
// remove it is ignored). Nothing for "".
void releaseSupervisorPipe(const std::string& repo_root, const std::string& pipe_path);

// Removes the scratch directory of a supervisor that has ended, with the files in it (the pipe,
// the events file, the launch specification), through descriptors opened beneath the root
// without following a link (openScratchFile). Whatever cannot be removed so (a directory someone
// made in it) is left, with the directory; nothing is reported.
void removeSupervisorScratch(const std::string& repo_root, const std::string& scratch_path);

// A file of a supervisor's scratch directory, reached through a descriptor of that directory
// opened beneath the repository root without following a symbolic link: the agent writes inside
// the repository and may have put a link in place of a directory on the way, which would lead
// the daemon's writes, reads and removals to another supervisor's files or out of the
// repository. A path outside the root, or a link on the way, fails (ELOOP, or EXDEV outside).
struct ScratchFile {
  base::UniqueFd dir;  // O_PATH
  std::string name;
  // A path that resolves through the directory's descriptor (/proc/self/fd/<dir>/<name>), for
  // the path-taking helpers; the file itself is still not followed if it is a link.
  std::string Path() const;
};
Result<ScratchFile> openScratchFile(const std::string& repo_root, const std::string& path);

// How long opening the pipe (waiting for a reader) and writing a packet may take together.
inline constexpr std::chrono::milliseconds kPipeWriteBound{5000};
inline constexpr std::chrono::milliseconds kPipeOpenRetry{20};

// Writes the payload into the pipe (reached with openScratchFile) within kPipeWriteBound, as
// invalid_transition refusals: "supervisor stdin pipe is not a named pipe: <path>" (also when it
// cannot be reached beneath the root without a link), "supervisor pipe is broken; child has
// closed stdin" (no reader, or it went away), "supervisor pipe write timed out after %d of %d
// bytes", "supervisor pipe write returned zero bytes"; other failures unchanged. `written`, when
// given, receives the bytes that reached the pipe, also when the write failed part-way.
Result<int64_t> writeToPipe(Context& ctx, const std::string& repo_root,
                            const std::string& pipe_path, std::string_view payload,
                            int64_t* written = nullptr);

// Records one event read from the events file of supervisor `supervisor_id` inside `tx`. The file
// is the supervisor's own, written by what its agent can reach, so an event speaks for that
// supervisor only: one naming another supervisor or another session, or one that cannot be
// recorded (refused by normalising or recording), is skipped and a helper_error naming the fault
// is recorded on this supervisor instead (nothing, once the supervisor has ended). Database
// failures are returned.
Status recordOwnHelperEvent(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                            std::string_view supervisor_id, const json::Value& raw);
// Records on the supervisor that one line of its events file was skipped, and why.
Status recordSkippedHelperLine(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               std::string_view supervisor_id, std::string_view fault);

// Records the supervisor program's new events (transport pty_helper) inside `tx`, each through
// recordOwnHelperEvent; a line that is not an event is skipped with recordSkippedHelperLine, and
// the offset moves past every line read. For every other transport it does nothing. It does not
// wait: awaitHelperEvents does, outside any transaction.
Status drainHelperEvents(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                         std::string_view supervisor_id);
// Waits up to `wait` (polling) until the events file named by the pointer's `metadata` holds
// lines beyond its recorded offset; at once for every transport but pty_helper. Reads only the
// file, so it runs with no transaction open.
Status awaitHelperEvents(Context& ctx, const std::string& repo_root, const json::Value& metadata,
                         std::chrono::milliseconds wait);

}  // namespace corvaneld::supervisor
