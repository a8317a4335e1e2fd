#pragma once
// The daemon's command line: one or two leading dashes, the value after "=" or as the next
// argument (booleans only after "="), parsing stops at the first argument that is not a flag.
// Used by the start-up thread only.
#include <cstdint>
#include <string>
#include <vector>

namespace corvaneld::daemon {

// An integer flag that remembers whether it was given at all.
struct OptionalIntFlag {
  int64_t value = 0;
  bool provided = false;
};

struct Flags {
  std::string socket;
  std::string postgres_url;
  bool migrate = true;
  bool describe = false;
  std::string migrations_sha_source;
  double sweep_interval_seconds = 60;
  OptionalIntFlag max_sweeps;
  // Bounds on client connections (see rpc::ServerLimits).
  int64_t max_connections = 1024;
  double request_line_timeout_seconds = 60;
  int64_t request_memory_budget_mib = 512;
};

enum class ParseOutcome { kOk, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string problem;  // for kError: what was wrong, printed before the usage text
};

// Parses argv[1..] into `flags`, whose fields hold the defaults on entry.
ParseResult ParseFlags(const std::vector<std::string>& args, Flags& flags);

// The usage text listing every flag with its help text and default.
std::string UsageText(const std::string& program, const Flags& defaults);

}  // namespace corvaneld::daemon
