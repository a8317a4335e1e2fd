/*
 * Runs the flag parser over a table of command lines and searches the usage text for expected
 * fragments. Each row starts from a fresh Flags with a known socket path, parses, and compares the
 * outcome first, then the resulting fields. The rows cover both dash styles, both ways of giving a
 * value, the places where parsing stops, and malformed input.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace corvaneld::daemon {
namespace {

// The member defaults equal what an untouched Flags holds in the test, so a row spells out fields
// only as far as the last one it changes. Initialisation is positional: a new field belongs at the
// end, or the existing rows shift.
struct FlagCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string socket = "/def.sock";
  bool migrate = true;
  bool describe = false;
  double interval = 60;
  bool max_provided = false;
  int64_t max_value = 0;
};

TEST(Flags, ParsesTheDaemonCommandLine) {
  const FlagCase cases[] = {
      {{}, ParseOutcome::kOk},
      {{"--socket", "/a.sock"}, ParseOutcome::kOk, "/a.sock"},
      {{"-socket=/b.sock"}, ParseOutcome::kOk, "/b.sock"},
      {{"--migrate=false"}, ParseOutcome::kOk, "/def.sock", false},
      {{"-describe"}, ParseOutcome::kOk, "/def.sock", true, true},
      // A boolean takes a value only after "=": the next argument ends the flags.
      {{"--migrate", "false", "--socket", "/x"}, ParseOutcome::kOk},
      {{"--sweep-interval-seconds", "0.05"}, ParseOutcome::kOk, "/def.sock", true, false, 0.05},
      {{"--max-sweeps=0"}, ParseOutcome::kOk, "/def.sock", true, false, 60, true, 0},
      {{"--max-sweeps", "-3"}, ParseOutcome::kOk, "/def.sock", true, false, 60, true, -3},
      {{"stop", "--socket", "/x"}, ParseOutcome::kOk},
      {{"--", "--socket", "/x"}, ParseOutcome::kOk},
      {{"--max-sweeps", "1.5"}, ParseOutcome::kError},
      {{"--sweep-interval-seconds", "soon"}, ParseOutcome::kError},
      {{"--migrate=maybe"}, ParseOutcome::kError},
      {{"--nope"}, ParseOutcome::kError},
      {{"--socket"}, ParseOutcome::kError},
      {{"-h"}, ParseOutcome::kHelp},
      {{"--help"}, ParseOutcome::kHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Flags f;
    f.socket = "/def.sock";
    ParseResult r = ParseFlags(c.args, f);
    EXPECT_EQ(r.outcome, c.outcome) << r.problem;
    // Help and error rows compare the outcome alone, since flags accepted before the stop may
    // already have changed the fields.
    if (c.outcome != ParseOutcome::kOk) continue;
    EXPECT_EQ(f.socket, c.socket);
    EXPECT_EQ(f.migrate, c.migrate);
    EXPECT_EQ(f.describe, c.describe);
    EXPECT_DOUBLE_EQ(f.sweep_interval_seconds, c.interval);
    EXPECT_EQ(f.max_sweeps.provided, c.max_provided);
    EXPECT_EQ(f.max_sweeps.value, c.max_value);
  }
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  Flags f;
  f.socket = "/run/x.sock";
  std::string usage = UsageText("corvaneld", f);
  // The socket default is expected in quotes, and "(default 60)" needs the double 60 printed
  // without a fraction. That fragment fits both the sweep interval and the request-line timeout,
  // so it does not tell them apart.
  for (const char* text :
       {"Unix socket path", "PostgreSQL connection URL",
        "apply daemon PostgreSQL migrations before serving when a URL is configured",
        "print daemon metadata and exit",
        "verify embedded migration SHAs against SQL files at this path before serving",
        "seconds between resident recovery sweeps",
        "maximum resident recovery sweeps before exiting; when set to 0, one startup sweep still "
        "runs",
        "\"/run/x.sock\"", "(default 60)"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvaneld::daemon
