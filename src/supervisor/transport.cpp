/*
 * Starts supervised child processes, writes to their stdin through a named pipe, and records the
 * events that a pty helper leaves in a file. For one-shot delivery over a plain pipe, the launch
 * parks a write end in a process-wide map, and releasePipeKeeper later takes it out. Scratch paths
 * are reached through openScratchFile, which pins the parent directory beneath the repository
 * root. For helper events, awaitHelperEvents polls until there is something to read;
 * drainHelperEvents then records the lines and stores the new offset in the supervisor's metadata,
 * where the next drain picks up.
 */
#include "supervisor/transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/children.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/probes.h"
#include "base/process.h"
#include "rpc/codes.h"
#include "supervisor/helper_transport.h"
#include "supervisor/records.h"
#include "supervisor/report.h"

namespace corvaneld::supervisor {
namespace {

// Pause between two polls of the events file in awaitHelperEvents.
constexpr std::chrono::milliseconds kDrainStep{50};
// A NULL cwd comes back as an empty string, which openScratchFile refuses as a root.
constexpr std::string_view kSupervisorRoot =
    "SELECT coalesce(cwd, '') FROM corvaneld.process_supervisors WHERE repository_id = $1::text "
    "AND supervisor_id = $2::text";

// Write ends held open for one-shot pipes, by pipe path, until their packet is written.
struct Keepers {
  std::mutex mu;
  // The transparent comparator lets releasePipeKeeper look up a string_view without building a
  // string.
  std::map<std::string, base::UniqueFd, std::less<>> fds;
};
Keepers& keepers() {
  // Allocated once and never deleted, so the map and its mutex stay usable even while other static
  // objects are being destroyed at exit.
  static Keepers* k = new Keepers();
  return *k;
}

Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}

// "open stdin fifo: open <path>: <reason>", keeping the system failure as the cause.
Error openFifoError(const std::string& path, int errnum) {
  Error cause = base::PathError("open", path, errnum);
  return Error::Wrap("open stdin fifo: " + cause.text(), cause);
}

}  // namespace

// The test pins these four entries, in this order, as the last ones of the result.
std::vector<std::string> supervisedEnv(std::string_view repo_root, std::string_view run_id,
                                       std::string_view session_id,
                                       std::string_view supervisor_id) {
  return base::ChildEnvironment({
      "CORVANEL_RUN_ID=" + std::string(run_id),
      "CORVANEL_SESSION_ID=" + std::string(session_id),
      "CORVANEL_SUPERVISOR_ID=" + std::string(supervisor_id),
      "CORVANEL_REPO=" + std::string(repo_root),
  });
}

Result<supervisionLaunchResult> launchSupervisedProcess(
    Context& ctx, const supervisionStartConfig& config, std::string_view supervisor_id,
    std::string_view scratch_dir, std::string_view pipe_path, std::string_view events_path) {
  // Any transport other than pty_helper takes the pipe path, which has no use for the scratch
  // directory or the events file.
  if (config.Transport == "pty_helper") {
    return launchPTYHelper(ctx, config, supervisor_id, scratch_dir, pipe_path, events_path);
  }
  return launchPipeProcess(ctx, config, supervisor_id, pipe_path);
}

Result<supervisionLaunchResult> launchPipeProcess(Context& ctx,
                                                  const supervisionStartConfig& config,
                                                  std::string_view supervisor_id,
                                                  std::string_view pipe_path) {
  (void)ctx;
  const std::string path(pipe_path);
  // Delivery decides how the child meets end of file. A persistent pipe is opened read-write, so
  // the child holds a write end itself and sees no end of file when other writers close. A
  // one-shot pipe is opened read-only, so closing the last write end ends its input.
  const bool one_shot = config.StdinDelivery == "one_shot_eof";
  // Neither open may block: read-write never does, and a read-only open waits for no writer
  // when it is non-blocking. The child's copy is made blocking again before it starts.
  // The pipe is reached through its directory beneath the repository root, never through a
  // link on the way.
  auto file = openScratchFile(config.RepoRoot, path);
  if (!file.ok()) return openFifoError(path, file.error().errnum());
  const int dir = file->dir.get();
  const int flags = (one_shot ? O_RDONLY | O_NONBLOCK : O_RDWR) | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd child_stdin(::openat(dir, file->name.c_str(), flags));
  if (!child_stdin.valid()) return openFifoError(path, errno);
  base::UniqueFd keeper;
  if (one_shot) {
    // The order matters: a non-blocking write-only open of a FIFO fails with ENXIO unless a reader
    // exists, and child_stdin is that reader. The keeper stops the child from reading end of file
    // before the packet has been written.
    keeper.reset(::openat(dir, file->name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // Setting the flags without O_NONBLOCK makes reads block again. The flags belong to the open
    // file description, so the child's inherited stdin sees the change too.
    if (!keeper.valid() || ::fcntl(child_stdin.get(), F_SETFL, O_RDONLY) != 0) {
      return openFifoError(path, errno);
    }
  }
  base::DetachedSpec spec;
  spec.argv = config.Command;
  spec.dir = config.RepoRoot;
  spec.env = supervisedEnv(config.RepoRoot, config.RunID, config.SessionID, supervisor_id);
  spec.stdin_fd = child_stdin.get();
  auto pid = base::SpawnDetached(spec);
  // The keeper is still a local here, so a failed spawn leaves nothing behind in the map.
  if (!pid.ok()) {
    Error cause = std::move(pid).error();
    std::string text = "cmd.Start: " + cause.text();
    return Error::Wrap(std::move(text), std::move(cause));
  }
  if (one_shot) {
    std::lock_guard<std::mutex> lock(keepers().mu);
    // Assigning through the path replaces a keeper left from an earlier launch on the same pipe.
    keepers().fds[path] = std::move(keeper);
  }
  supervisionLaunchResult out;
  out.PID = *pid;
  // The child is already running, so a start token that cannot be read becomes an empty string
  // instead of failing the launch.
  out.PIDStartTime = base::processStartToken(*pid).value_or("");
  return out;
}

// Dropping the keeper lets a one-shot child reach end of file once it has read what is buffered
// and no other writer remains. A path without a keeper is a no-op, so persistent pipes and
// repeated calls are fine.
void releasePipeKeeper(std::string_view pipe_path) {
  // Declared outside the locked block so that the descriptor is closed after the mutex is
  // released.
  base::UniqueFd released;
  {
    std::lock_guard<std::mutex> lock(keepers().mu);
    auto it = keepers().fds.find(pipe_path);
    if (it == keepers().fds.end()) return;
    released = std::move(it->second);
    keepers().fds.erase(it);
  }
}

// Gives a path for calls that take no directory descriptor: with dir 7 and name "in" it is
// "/proc/self/fd/7/in". It holds only in this process and only while this ScratchFile keeps dir
// open.
std::string ScratchFile::Path() const {
  return "/proc/self/fd/" + std::to_string(dir.get()) + "/" + name;
}

// Opens the parent directory only, so the file itself need not exist. With root "/repo", the path
// "/repo/a/b/in" opens "a/b" and keeps the name "in", while "/other/in" gives the relative
// directory "../other" and is refused with EXDEV. An empty root or a relative path is refused the
// same way.
Result<ScratchFile> openScratchFile(const std::string& repo_root, const std::string& path) {
  auto rel = base::Rel(repo_root, base::Dir(path));
  if (repo_root.empty() || !base::IsAbs(path) || !rel.ok() || *rel == ".." ||
      rel->rfind("../", 0) == 0) {
    return base::PathError("open", path, EXDEV);
  }
  ScratchFile out;
  // O_PATH is enough because the descriptor only anchors later openat and unlinkat calls; it
  // cannot be used to list the directory.
  out.dir = TRY(base::OpenBeneath(repo_root, *rel, O_PATH | O_DIRECTORY));
  out.name = base::Base(path);
  return out;
}

// Drops the keeper first, which needs only the path string, so it happens even when the directory
// can no longer be opened. The removal is best effort and reports nothing.
void releaseSupervisorPipe(const std::string& repo_root, const std::string& pipe_path) {
  if (pipe_path.empty()) return;
  releasePipeKeeper(pipe_path);
  if (auto file = openScratchFile(repo_root, pipe_path); file.ok()) {
    ::unlinkat(file->dir.get(), file->name.c_str(), 0);
  }
}

void removeSupervisorScratch(const std::string& repo_root, const std::string& scratch_path) {
  // Only a directory of the repository's scratch directory is a supervisor's.
  if (scratch_path.empty() || base::Dir(scratch_path) != base::Join(repo_root, kScratchRel)) {
    return;
  }
  // Here the "file" is the scratch directory itself: scratch->dir is its parent and scratch->name
  // its own last component.
  auto scratch = openScratchFile(repo_root, scratch_path);
  if (!scratch.ok()) return;
  // With O_NOFOLLOW a symbolic link in the directory's place makes the open fail, so the contents
  // of its target are not deleted.
  const int fd = ::openat(scratch->dir.get(), scratch->name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd and closedir closes it; only the failure branch closes it by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Names are collected before anything is deleted, since readdir need not give a consistent
  // listing while entries are being removed.
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Without AT_REMOVEDIR this does not remove subdirectories. If one is present, the directory is
  // not empty and the final removal fails, leaving it in place.
  for (const std::string& name : names) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
  ::unlinkat(scratch->dir.get(), scratch->name.c_str(), AT_REMOVEDIR);
}

Result<int64_t> writeToPipe(Context& ctx, const std::string& repo_root,
                            const std::string& pipe_path, std::string_view payload,
                            int64_t* written) {
  // Reset before anything can fail, then set after the write attempt, so a caller can see how many
  // bytes went in even when an error is returned.
  if (written != nullptr) *written = 0;
  auto file = openScratchFile(repo_root, pipe_path);
  if (!file.ok()) {
    // A missing directory keeps its own not-found error so callers can tell it apart; other
    // failures to reach the pipe become an invalid transition.
    if (file.error().IsNotExist()) return std::move(file).error();
    return invalidTransition("supervisor stdin pipe is not a named pipe: " + pipe_path);
  }
  // The path runs through file's directory descriptor, so file must outlive this call.
  base::FifoWrite w =
      base::WriteFifoBounded(ctx, file->Path(), payload, kPipeWriteBound, kPipeOpenRetry);
  if (written != nullptr) *written = static_cast<int64_t>(w.written);
  switch (w.fault) {
    case base::FifoFault::kNone:
      return static_cast<int64_t>(w.written);
    case base::FifoFault::kNotFifo:
      return invalidTransition("supervisor stdin pipe is not a named pipe: " + pipe_path);
    case base::FifoFault::kNoReader:
    case base::FifoFault::kBroken:
      return invalidTransition("supervisor pipe is broken; child has closed stdin");
    case base::FifoFault::kTimedOut:
      return invalidTransition(Sprintf("supervisor pipe write timed out after %d of %d bytes",
                                       static_cast<int64_t>(w.written),
                                       static_cast<int64_t>(payload.size())));
    case base::FifoFault::kZeroWrite:
      return invalidTransition("supervisor pipe write returned zero bytes");
    case base::FifoFault::kOther:
      break;
  }
  return std::move(w.error);
}

// Leaves a trace of a line that could not be used by recording a helper_error event in its place.
// An RPC refusal of that record is swallowed so the drain can go on; any other error is returned
// and stops it.
Status recordSkippedHelperLine(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                               std::string_view supervisor_id, std::string_view fault) {
  superviseReportEvent skipped;
  skipped.EventType = "helper_error";
  skipped.SupervisorID = std::string(supervisor_id);
  skipped.Payload =
      json::Obj({{"error", json::Value("skipped helper event line: " + std::string(fault))}});
  auto recorded = recordSuperviseReportEvent(ctx, tx, repository_id, skipped);
  // A supervisor that has ended (an agent_exited earlier in the same file) takes no record.
  if (!recorded.ok() && recorded.error().AsRpc() == nullptr) return std::move(recorded).error();
  return OkStatus();
}

Status recordOwnHelperEvent(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                            std::string_view supervisor_id, const json::Value& raw) {
  auto event = normalizeSuperviseReportEvent(raw, "", supervisor_id, 0);
  if (!event.ok()) {
    return recordSkippedHelperLine(ctx, tx, repository_id, supervisor_id, event.error().text());
  }
  // The supervisor's own id is passed to the normalizer, but the line may carry an id too, so the
  // result is still compared before it is recorded.
  if (event->SupervisorID != supervisor_id) {
    return recordSkippedHelperLine(
        ctx, tx, repository_id, supervisor_id,
        Sprintf("the event names another supervisor: %q", event->SupervisorID));
  }
  // Refusals (another session, an ended supervisor) come before anything is written.
  auto recorded = recordSuperviseReportEvent(ctx, tx, repository_id, *event);
  if (recorded.ok()) return OkStatus();
  // An error without an RPC form is not a verdict on the event, so it ends the drain; a refusal
  // only costs this one line.
  if (recorded.error().AsRpc() == nullptr) return std::move(recorded).error();
  return recordSkippedHelperLine(ctx, tx, repository_id, supervisor_id, recorded.error().text());
}

namespace {

// The events file and the offset already recorded, for a supervisor of transport pty_helper;
// nothing for every other transport.
struct HelperEventsSource {
  std::string path;
  int64_t offset = 0;
};
std::optional<HelperEventsSource> helperEventsSource(const json::Value& metadata) {
  const json::Value* transport = metadata.find("transport");
  const json::Value* events_path = metadata.find("helper_events_path");
  if (transport == nullptr || !transport->is_string() || transport->as_string() != "pty_helper") {
    return std::nullopt;
  }
  if (events_path == nullptr || !events_path->is_string() || events_path->as_string().empty()) {
    return std::nullopt;
  }
  HelperEventsSource out{.path = events_path->as_string()};
  if (const json::Value* stored = metadata.find("helper_events_offset")) {
    // A missing offset, or one that is not an integer, means reading from the start of the file.
    out.offset = intValueOptional(*stored).value_or(0);
  }
  return out;
}

}  // namespace

// Only waits and records nothing. OK is returned both when lines are ready and when the wait runs
// out, so the caller learns which by draining.
Status awaitHelperEvents(Context& ctx, const std::string& repo_root, const json::Value& metadata,
                         std::chrono::milliseconds wait) {
  const std::optional<HelperEventsSource> source = helperEventsSource(metadata);
  if (!source.has_value()) return OkStatus();
  const ScratchFile events = TRY(openScratchFile(repo_root, source->path));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const HelperLinesRead read = TRY(readHelperLinesFromFile(events.Path(), source->offset));
    // The deadline is tested after the read, so even a zero wait reads once. With a wait of 120 ms
    // the reads fall at about 0, 50, 100 and 150 ms, and the last one returns. An overlong line
    // counts as ready because the drain must record it.
    if (!read.text.empty() || read.overlong || std::chrono::steady_clock::now() > deadline) {
      return OkStatus();
    }
    if (ctx.WaitFor(kDrainStep)) return Error::Cancelled();
  }
}

// Reads from the stored offset, turns each line into a recorded event or a helper_error, then
// moves the offset forward. Events and offset are written through the same tx, so they belong to
// one unit of work.
Status drainHelperEvents(Context& ctx, db::TxRunner& tx, std::string_view repository_id,
                         std::string_view supervisor_id) {
  const json::Value metadata = TRY(pointerMetadata(ctx, tx, repository_id, supervisor_id));
  const std::optional<HelperEventsSource> source = helperEventsSource(metadata);
  if (!source.has_value()) return OkStatus();
  const int64_t offset = source->offset;
  const std::string root =
      TRY(tx.QueryScalar(ctx, kSupervisorRoot, {repository_id, supervisor_id}));
  const ScratchFile events = TRY(openScratchFile(root, source->path));
  const HelperLinesRead read = TRY(readHelperLinesFromFile(events.Path(), offset));
  if (read.overlong) {
    // The overlong line costs one helper_error, and any text that came with it is still processed
    // below.
    TRY(recordSkippedHelperLine(ctx, tx, repository_id, supervisor_id, "a line exceeds 8 MiB"));
  }
  std::string_view text = read.text;
  size_t line_no = 0;
  // For "a\nb\n" the passes take "a" (end 1, next start 2) and "b" (end 3, next start 4), then
  // stop at the size of 4. Text after the last newline would be taken as a line of its own.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Line numbers start at 1 for this read, not for the file, so a number in an error message
    // counts from the stored offset.
    auto line = parseHelperJSONLine(text.substr(start, end - start), ++line_no);
    if (!line.ok()) {
      // A line that fails to parse is recorded and passed over; one that parses to no value is
      // skipped silently.
      TRY(recordSkippedHelperLine(ctx, tx, repository_id, supervisor_id, line.error().text()));
    } else if (line->has_value()) {
      TRY(recordOwnHelperEvent(ctx, tx, repository_id, supervisor_id, **line));
    }
    start = end + 1;
  }
  // Reached only when no line ended the drain with an error, so after such an error the stored
  // offset is unchanged. If nothing was consumed, the metadata is not written.
  if (read.offset != offset) {
    return mergePointerMetadata(
        ctx, tx, repository_id, supervisor_id,
        json::Obj({{"helper_events_offset", json::Value(static_cast<long long>(read.offset))}}));
  }
  return OkStatus();
}

}  // namespace corvaneld::supervisor
