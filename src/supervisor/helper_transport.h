#pragma once
// The supervisor-program transport ("pty_helper"): the daemon starts corvanel-supervisor-helper
// with a launch specification, waits until the program reports through its events file that the
// agent has started, and later reads the lines the program appends to that file, from the offset
// already recorded. Any thread; the start wait blocks its caller up to the start time-out.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "supervisor/transport.h"

namespace corvaneld::supervisor {

inline constexpr std::string_view kHelperProgram = "corvanel-supervisor-helper";
inline constexpr std::string_view kHelperLaunchSchema = "corvanel.supervisor_helper.launch.v1";
inline constexpr std::string_view kHelperLaunchName = "helper-launch.json";
// How far up the parent chain an agent pid may sit below the program.
inline constexpr int kHelperDescendantLevels = 8;
// Bytes of the events file one read takes at most; a single line must fit in them.
inline constexpr size_t kHelperEventsReadBytes = 8u << 20;

// The program's path: CORVANEL_SUPERVISOR_HELPER as given when set, else the program on PATH,
// else zelo/bin/corvanel-supervisor-helper under the working directory when it exists.
Result<std::string> resolveSupervisorHelper();

// CORVANEL_SUPERVISOR_HELPER_START_TIMEOUT in decimal seconds (the whole text, an optional
// sign): unset, empty, unparsable, NaN or below 0.1 give 5 s; above an hour gives an hour.
std::chrono::nanoseconds helperStartTimeout();
std::chrono::nanoseconds parseHelperStartTimeout(std::string_view text);

// The events of the complete lines after `offset` and the offset after them. The file is opened
// without following a link and must be a regular file; at most kHelperEventsReadBytes are read
// from the offset (a line longer than that fails with schema_invalid); a missing file reads as
// nothing new; an offset beyond the end moves back to the end.
struct HelperEventsRead {
  json::Array events;
  int64_t offset = 0;
};
Result<HelperEventsRead> readHelperEventsFromFile(const std::string& path, int64_t offset);

// The same read without decoding: the complete lines after `offset` as text (empty when there
// are none) and the offset after them. A line longer than kHelperEventsReadBytes is no failure
// here: `overlong` is set, and the offset moves past the bytes read of it.
struct HelperLinesRead {
  std::string text;
  int64_t offset = 0;
  bool overlong = false;
};
Result<HelperLinesRead> readHelperLinesFromFile(const std::string& path, int64_t offset);

// The pid of the first agent_started event's payload.
Result<int64_t> agentPIDFromEvents(const json::Array& events);

// Starts the program for one supervisor and waits for its agent (see the file comment). Every
// failure after the program started ends the program and whatever it started before returning.
Result<supervisionLaunchResult> launchPTYHelper(Context& ctx, const supervisionStartConfig& config,
                                                std::string_view supervisor_id,
                                                std::string_view scratch_dir,
                                                std::string_view pipe_path,
                                                std::string_view events_path);

}  // namespace corvaneld::supervisor
