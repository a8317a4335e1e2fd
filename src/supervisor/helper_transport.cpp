#include "supervisor/helper_transport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/children.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/probes.h"
#include "base/process.h"
#include "rpc/codes.h"
#include "supervisor/records.h"
#include "supervisor/report.h"

namespace corvaneld::supervisor {
namespace {

constexpr std::chrono::nanoseconds kDefaultStartTimeout = std::chrono::seconds(5);
constexpr double kMinStartTimeoutSeconds = 0.1;
constexpr double kMaxStartTimeoutSeconds = 3600;
constexpr std::chrono::milliseconds kStartPollStep{50};
constexpr std::string_view kNotFound =
    "corvanel-supervisor-helper not found; set CORVANEL_SUPERVISOR_HELPER or build "
    "zelo/bin/corvanel-supervisor-helper";

std::string envValue(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

std::string eventType(const json::Value& event) {
  const json::Value* t = event.find("event_type");
  return t != nullptr && t->is_string() ? t->as_string() : "";
}

// The launch specification with its keys in their declared order; empty optional keys left out.
json::Value launchSpec(const supervisionStartConfig& config, std::string_view supervisor_id,
                       std::string_view scratch_dir, std::string_view pipe_path) {
  json::Record spec;
  spec.emplace_back("schema_version", json::Value(kHelperLaunchSchema));
  spec.emplace_back("supervisor_id", json::Value(supervisor_id));
  spec.emplace_back("scratch_dir", json::Value(base::Dir(scratch_dir)));
  json::Array command;
  for (const std::string& part : config.Command) command.push_back(json::Value(part));
  spec.emplace_back("command", json::Value(std::move(command)));
  json::Array env;
  for (std::string entry :
       {"CORVANEL_RUN_ID=" + config.RunID, "CORVANEL_SESSION_ID=" + config.SessionID,
        "CORVANEL_SUPERVISOR_ID=" + std::string(supervisor_id),
        "CORVANEL_REPO=" + config.RepoRoot}) {
    env.push_back(json::Value(std::move(entry)));
  }
  spec.emplace_back("env", json::Value(std::move(env)));
  if (!config.RepoRoot.empty()) spec.emplace_back("working_dir", json::Value(config.RepoRoot));
  if (!pipe_path.empty()) spec.emplace_back("packet_input_path", json::Value(pipe_path));
  return json::Value(std::move(spec));
}

// The events read during the start and the offset after them.
struct StartWait {
  json::Array events;
  int64_t offset = 0;
};

// Waits until the program's events file holds agent_started (success), helper_error or
// agent_exited (failure), whichever comes first; or until the time-out passes or the program
// has ended. Reads only what is new at each poll.
Result<StartWait> waitForHelperAgentStart(Context& ctx, int64_t helper_pid,
                                          const std::string& events_path,
                                          std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  StartWait seen;
  bool helper_gone = false;
  for (;;) {
    HelperEventsRead read = TRY(readHelperEventsFromFile(events_path, seen.offset));
    seen.offset = read.offset;
    // Every event of the read is kept, also those after the decisive one: the offset moves past
    // all of them, so one left out here would never be recorded.
    const size_t first = seen.events.size();
    for (json::Value& event : read.events) seen.events.push_back(std::move(event));
    for (size_t i = first; i < seen.events.size(); ++i) {
      const json::Value& event = seen.events[i];
      const std::string type = eventType(event);
      if (type == "agent_started") return seen;
      if (type == "helper_error") {
        const json::Value* payload = event.find("payload");
        return Errorf("PTY helper failed before attach: %v",
                      payload != nullptr ? *payload : json::Value());
      }
      if (type == "agent_exited") return Error::Text("PTY helper agent exited before attach");
    }
    // Once the program has ended, the read just made saw all it wrote.
    if (helper_gone || std::chrono::steady_clock::now() >= deadline) break;
    helper_gone = !base::IsRegisteredChild(helper_pid);
    if (helper_gone) continue;
    if (ctx.WaitFor(kStartPollStep)) return Error::Cancelled();
  }
  return Errorf("PTY helper did not report agent_started before timeout (events=%d, offset=%d)",
                static_cast<int64_t>(seen.events.size()), seen.offset);
}

// Writes the specification line into the program's standard input within `bound`.
Status writeLaunchLine(Context& ctx, int fd, std::string_view line,
                       std::chrono::nanoseconds bound) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return base::PathError("write", "helper standard input", errno);
  }
  base::FifoWrite w =
      base::WriteDescriptorBounded(ctx, fd, "helper standard input", line,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(bound));
  if (w.fault == base::FifoFault::kNone) return OkStatus();
  if (w.fault == base::FifoFault::kTimedOut) {
    return Errorf("write helper launch specification: timed out after %d of %d bytes",
                  static_cast<int64_t>(w.written), static_cast<int64_t>(line.size()));
  }
  return Errorf("write helper launch specification: %w", w.error);
}

// Ends the program and everything below it that was alive when the start gave up: the
// program first (the real one ends its agent on SIGTERM), then whatever of its descendants, as
// found before, is still the same process.
void endHelper(int64_t helper_pid) {
  Context detached;
  struct Known {
    int64_t pid;
    std::string token;
  };
  std::vector<Known> below;
  for (int64_t pid : base::descendantsOf(helper_pid, kHelperDescendantLevels)) {
    below.push_back({pid, base::processStartToken(pid).value_or("")});
  }
  base::terminateProcess(detached, helper_pid);
  for (const Known& k : below) {
    if (!base::pidAlive(k.pid)) continue;
    if (base::processStartToken(k.pid).value_or("") != k.token) continue;
    base::terminateProcess(detached, k.pid);
  }
}

// True only when no process at all has the number `pid` (an agent that exited at once and was
// reaped); a number that cannot name a process is not taken for one that is gone.
bool noProcessHasPid(int64_t pid) {
  if (pid < 2 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

Result<std::string> resolveSupervisorHelper() {
  const std::string configured = envValue("CORVANEL_SUPERVISOR_HELPER");
  if (!configured.empty()) return configured;
  if (auto found = base::LookPath(std::string(kHelperProgram)); found.ok()) return *found;
  auto cwd = base::Abs("zelo/bin/corvanel-supervisor-helper");
  if (cwd.ok() && base::Exists(*cwd)) return *cwd;
  return Error::Text(std::string(kNotFound));
}

std::chrono::nanoseconds parseHelperStartTimeout(std::string_view text) {
  // Decimal text only, the whole of it: no blanks, no hexadecimal; one optional sign.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return kDefaultStartTimeout;
  double ignored = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ignored,
                                   std::chars_format::general);
  if (end != digits.data() + digits.size()) return kDefaultStartTimeout;
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return kDefaultStartTimeout;
  // The text is a whole decimal number (or inf, nan); strtod also saturates what is out of
  // range: too large reads as infinity, too small as zero.
  double seconds = std::strtod(std::string(digits).c_str(), nullptr);
  if (negative) seconds = -seconds;
  if (std::isnan(seconds) || seconds < kMinStartTimeoutSeconds) return kDefaultStartTimeout;
  if (seconds > kMaxStartTimeoutSeconds) seconds = kMaxStartTimeoutSeconds;
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

std::chrono::nanoseconds helperStartTimeout() {
  return parseHelperStartTimeout(envValue("CORVANEL_SUPERVISOR_HELPER_START_TIMEOUT"));
}

Result<HelperLinesRead> readHelperLinesFromFile(const std::string& path, int64_t offset) {
  HelperLinesRead out;
  out.offset = offset;
  auto chunk = base::ReadFileChunk(path, offset < 0 ? 0 : offset, kHelperEventsReadBytes);
  if (!chunk.ok()) {
    if (chunk.error().IsNotExist()) return out;
    return std::move(chunk).error();
  }
  if (offset >= chunk->size) {
    out.offset = chunk->size;
    return out;
  }
  std::string_view kept = chunk->data;
  const size_t last_newline = kept.rfind('\n');
  if (last_newline == std::string_view::npos) {
    if (kept.size() >= kHelperEventsReadBytes) {
      out.overlong = true;
      out.offset = offset + static_cast<int64_t>(kept.size());
    }
    return out;
  }
  kept = kept.substr(0, last_newline + 1);
  out.offset = offset + static_cast<int64_t>(kept.size());
  out.text = std::string(kept);
  return out;
}

Result<HelperEventsRead> readHelperEventsFromFile(const std::string& path, int64_t offset) {
  HelperLinesRead lines = TRY(readHelperLinesFromFile(path, offset));
  if (lines.overlong) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "helper event line exceeds 8 MiB");
  }
  HelperEventsRead out;
  out.offset = lines.offset;
  if (lines.text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return out;
  out.events = TRY(parseHelperJSONL(lines.text));
  return out;
}

Result<int64_t> agentPIDFromEvents(const json::Array& events) {
  for (const json::Value& event : events) {
    if (eventType(event) != "agent_started") continue;
    const json::Value* payload = event.find("payload");
    const json::Value* pid =
        payload != nullptr && payload->is_map() ? payload->find("pid") : nullptr;
    std::optional<int64_t> value = pid != nullptr ? intValueOptional(*pid) : std::nullopt;
    if (!value) return Error::Text("PTY helper did not report agent pid");
    return *value;
  }
  return Error::Text("PTY helper did not report agent_started");
}

Result<supervisionLaunchResult> launchPTYHelper(Context& ctx, const supervisionStartConfig& config,
                                                std::string_view supervisor_id,
                                                std::string_view scratch_dir,
                                                std::string_view pipe_path,
                                                std::string_view events_path) {
  const std::string helper = TRY(resolveSupervisorHelper());
  const std::string scratch(scratch_dir);
  const std::string events(events_path);
  const std::string launch_path = base::Join(scratch, kHelperLaunchName);

  // Both files live in the supervisor's own directory and are reached through it, opened
  // beneath the repository root, never through a link on the way or at the file's name.
  const ScratchFile events_file = TRY(openScratchFile(config.RepoRoot, events));
  const int dir = events_file.dir.get();
  base::UniqueFd events_fd = TRY(base::OpenBeneath(
      dir, events_file.name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK, 0600));
  if (::fchmod(events_fd.get(), 0600) != 0) return base::PathError("chmod", events, errno);
  const std::string line =
      TRY(json::Write(launchSpec(config, supervisor_id, scratch, pipe_path))) + "\n";
  TRY(base::WriteFileAtomicBeneath(dir, kHelperLaunchName, line, 0600));

  int stdin_pipe[2];
  if (::pipe2(stdin_pipe, O_CLOEXEC) != 0) return base::PathError("pipe", helper, errno);
  base::UniqueFd stdin_read(stdin_pipe[0]);
  base::UniqueFd stdin_write(stdin_pipe[1]);
  base::DetachedSpec spec;
  spec.argv = {helper};
  spec.dir = config.RepoRoot;
  spec.stdin_fd = stdin_read.get();
  spec.stdout_fd = events_fd.get();
  const int64_t helper_pid = TRY(base::SpawnDetached(spec));
  stdin_read.reset();
  events_fd.reset();

  const std::chrono::nanoseconds timeout = helperStartTimeout();
  auto fail = [&](Error error) -> Error {
    endHelper(helper_pid);
    return error;
  };
  if (Status wrote = writeLaunchLine(ctx, stdin_write.get(), line, timeout); !wrote.ok()) {
    return fail(std::move(wrote).error());
  }
  stdin_write.reset();

  auto waited = waitForHelperAgentStart(ctx, helper_pid, events_file.Path(), timeout);
  if (!waited.ok()) return fail(std::move(waited).error());
  auto agent_pid = agentPIDFromEvents(waited->events);
  if (!agent_pid.ok()) return fail(std::move(agent_pid).error());
  // A live pid that is not below the program is no agent of it: a later stop would signal some
  // other process (the database server, the daemon itself). A pid that is already gone is an
  // agent that exited at once; the start answers that, and signals nothing by that number.
  const bool agent_alive = !noProcessHasPid(*agent_pid);
  if (agent_alive && !base::isDescendantOf(*agent_pid, helper_pid, kHelperDescendantLevels)) {
    return fail(Errorf("PTY helper reported agent pid %d that is not its descendant", *agent_pid));
  }

  supervisionLaunchResult out;
  out.PID = *agent_pid;
  out.PIDStartTime = agent_alive ? base::processStartToken(*agent_pid).value_or("") : "";
  // The agent leads a session of its own, outside the program's group: made known, so that
  // shutdown ends it and whatever it started even when the program is killed first.
  if (agent_alive && !out.PIDStartTime.empty() &&
      ::getpgid(static_cast<pid_t>(*agent_pid)) == *agent_pid) {
    base::WatchProcessGroup(*agent_pid, out.PIDStartTime);
  }
  out.HelperPID = helper_pid;
  out.HelperPIDStartTime = base::processStartToken(helper_pid).value_or("");
  out.Metadata = json::Obj({
      {"transport", json::Value("pty_helper")},
      {"helper_binary", json::Value(helper)},
      {"helper_pid", json::Value(static_cast<long long>(helper_pid))},
      {"helper_pid_start_time", json::Value(out.HelperPIDStartTime)},
      {"helper_launch_spec_path", json::Value(launch_path)},
      {"helper_events_path", json::Value(events)},
  });
  out.InitialHelperEvents = std::move(waited->events);
  out.InitialHelperOffset = waited->offset;
  return out;
}

}  // namespace corvaneld::supervisor
