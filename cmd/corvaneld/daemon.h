#pragma once
// The corvaneld process: command line, start-up in its fixed order, serving, and shutdown.
#include <string>
#include <vector>

#include "base/error.h"

namespace corvaneld::daemon {

// Runs the process with argv[1..] and returns its exit status (0, 1 or 2).
int Main(const std::string& program, const std::vector<std::string>& args);

// XDG_RUNTIME_DIR, else TMPDIR, else /tmp, joined with corvanel/daemon-zelo.sock.
std::string defaultSocketPath();

// Creates the socket directory (mode 700 for what is created) and refuses an existing one that
// others could tamper with: a symbolic link, a directory owned by neither this user nor root, or
// one that group or others may write without the sticky bit.
Status ensureSocketDirectory(const std::string& dir);

}  // namespace corvaneld::daemon
