#pragma once
// The daemon's long-running children (supervised agents) and the control of processes by
// signal. Every child started with SpawnDetached is registered here; one reaper thread holds a
// process descriptor for each and reaps exactly that pid as soon as it exits (never
// waitpid(-1), which would steal the children that Run waits for), so no exited agent lingers
// as a zombie. A child's process group stays known after the child is reaped while members
// of it remain (a lane command that started a helper in the background and exited), and groups
// the daemon did not start itself (a supervisor program's agent) can be made known too. At
// shutdown every registered child's process group and every known group is killed.
// terminateProcess ends a process (and, when it leads one, its process group) with SIGTERM and,
// after a grace period, SIGKILL; WriteFifoBounded writes into a named pipe without ever blocking
// for longer than a bound. All functions are safe from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvaneld {
class Context;
}

namespace corvaneld::base {

// ---- The registry of children ----------------------------------------------------------------

// Runs `spawn` (which starts one child and gives its pid) under the registry's lock and
// registers the child, so that it is reaped when it exits. Once KillRegisteredChildren has run,
// `spawn` is not called and the answer is an error. For process.cpp's SpawnDetached.
Result<int64_t> SpawnRegistered(const std::function<Result<int64_t>()>& spawn);

// True while `pid` is a registered child that has not been reaped.
bool IsRegisteredChild(int64_t pid);
size_t RegisteredChildCount();

// Makes the process group `pgid` known (see IsOwnProcessGroup) until it is empty. `leader_token`
// is the start token of its leader, pgid itself, while that is alive: a live process of that pid
// with another token is a later process that took the number over. For the group of an agent the
// daemon did not start itself, so that shutdown ends it too. Nothing is kept once the registry
// is closed.
void WatchProcessGroup(int64_t pgid, std::string leader_token);

// True when `pgid` is the process group of a registered child that has not been reaped, or a
// known group (a reaped child's, or one watched) that still has a member and whose number no
// other process has taken over. While any member of a group exists the kernel gives its number
// to no new process, so a known group's members are the ones the daemon's child left behind.
bool IsOwnProcessGroup(int64_t pgid);

// Shutdown: refuses further starts and sends SIGKILL to every registered child's process group
// (and to the child itself) and to every known group. Returns at once; the reaper reaps them.
void KillRegisteredChildren();
// Waits up to `bound` until every registered child has been reaped and every known group is
// empty; true when none is left.
bool WaitRegisteredChildren(std::chrono::milliseconds bound);
// Tests only: accept starts again after KillRegisteredChildren.
void ReopenRegistryForTesting();

// ---- Ending a process ---------------------------------------------------------------------------

enum class Termination { kNone, kSigterm, kSigkill };
// "SIGTERM", "SIGKILL", or "" for kNone.
std::string_view TerminationName(Termination t);

struct TerminateTiming {
  std::chrono::milliseconds grace{5000};      // after SIGTERM
  std::chrono::milliseconds term_step{50};    // polling step meanwhile
  std::chrono::milliseconds kill_wait{1000};  // after SIGKILL
  std::chrono::milliseconds kill_step{20};
};

// Ends the process `pid`: nothing (kNone) when it is not alive or the signal cannot be sent;
// otherwise SIGTERM, then up to `grace` for it to be gone (kSigterm), else SIGKILL and up to
// `kill_wait` more (kSigkill, whether or not it is gone by then). When the process leads its own
// process group (as supervised children do: each leads a session), the whole group is signalled
// and waited for, so helpers a lane command started end with it. When `ctx` ends during the
// grace period SIGKILL follows at once.
Termination terminateProcess(Context& ctx, int64_t pid, const TerminateTiming& timing = {});

// Ends the process group `pgid` whose leader is gone, with the same signals and waits as
// terminateProcess: nothing (kNone) when no member of the group is alive or the signal cannot be
// sent. The caller makes sure the group is its own (IsOwnProcessGroup).
Termination terminateProcessGroup(Context& ctx, int64_t pgid, const TerminateTiming& timing = {});

// ---- Named pipes ------------------------------------------------------------------------------

enum class FifoFault {
  kNone,
  kNotFifo,    // something other than a named pipe is at the path
  kNoReader,   // no process had the pipe open for reading within the bound
  kBroken,     // the reader went away during the write (EPIPE)
  kTimedOut,   // the pipe stayed full until the bound passed
  kZeroWrite,  // a write reported 0 bytes and no failure
  kOther,      // any other failure, in `error`
};

struct FifoWrite {
  size_t written = 0;
  FifoFault fault = FifoFault::kNone;
  Error error = Error::Text("");  // the failure's text for every fault but kNone
};

// Writes all of `data` into the named pipe at `path` within `bound`: the path must be a FIFO
// (not followed if it is a symbolic link); the open never blocks and is retried every `retry`
// while the pipe has no reader; writes wait for room only until the same deadline. SIGPIPE never
// reaches the process. When `ctx` ends the write stops with kOther (cancelled).
FifoWrite WriteFifoBounded(Context& ctx, const std::string& path, std::string_view data,
                           std::chrono::milliseconds bound,
                           std::chrono::milliseconds retry = std::chrono::milliseconds(20));

// The writing half of WriteFifoBounded for a descriptor already open (a child's standard input
// made non-blocking): all of `data` within `bound`, waiting for room while the pipe is full;
// `name` names it in failures. SIGPIPE never reaches the process.
FifoWrite WriteDescriptorBounded(Context& ctx, int fd, const std::string& name,
                                 std::string_view data, std::chrono::milliseconds bound);

}  // namespace corvaneld::base
