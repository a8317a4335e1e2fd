#pragma once
// The supervisor program: runs one lane command on a pseudo-terminal of its own, hands it each
// work packet line that arrives on the supervisor's named pipe, and reports what happens as
// event lines on standard output (the daemon appends them to the supervisor's events file).
// Single-threaded: one poll loop over the terminal, the named pipe and a signal descriptor.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvaneld::helper {

inline constexpr std::string_view kLaunchSchema = "corvanel.supervisor_helper.launch.v1";
inline constexpr std::string_view kEventSchema = "corvanel.supervisor_helper.event.v1";

// The launch specification the daemon writes as one line on standard input.
struct LaunchSpec {
  std::string supervisor_id;
  std::string scratch_dir;
  std::vector<std::string> command;
  std::vector<std::string> env;  // "NAME=value" entries given to the agent on top of ours
  std::string working_dir;
  std::string packet_input_path;
};

// Reads the specification from its JSON line: an object whose schema_version (when present) is
// ours, with a non-empty command of non-empty strings; the other keys are optional texts.
Result<LaunchSpec> ParseLaunchSpec(std::string_view line);

// The packet id of a packet line (a JSON object with a string packet_id), else "".
std::string PacketIDOf(std::string_view line);

// The whole program: reads the specification from standard input, runs the agent and reports
// on standard output. Returns the process's exit status: the agent's exit code (128 plus the
// signal when a signal ended it), or 2 when the agent could not be started.
int Main();

}  // namespace corvaneld::helper
