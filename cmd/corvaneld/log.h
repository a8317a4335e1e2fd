#pragma once
// The daemon's few log lines: standard error, each prefixed with the local date and time.
// Thread-safe.
#include <string>

namespace corvaneld::daemon {

void LogLine(const std::string& text);

}  // namespace corvaneld::daemon
