#pragma once
// Keeps the daemon's secrets (database URL and password, object-storage keys) out of reach of
// the other processes of its user: hooks and agents that run as the same user can read
// /proc/<pid>/environ and /proc/<pid>/cmdline of a dumpable process, and every local user can
// read the command line. Called by the start-up thread only.

namespace corvaneld::daemon {

// Marks the process non-dumpable: no core file, and processes of the same user may neither
// attach to it nor read its memory or /proc environment. Fails only when the kernel refuses.
bool MakeNonDumpable();

// Overwrites, where they lie, the values given to the postgres-url flag ("--postgres-url=V",
// "--postgres-url V", with one dash or two), so /proc/<pid>/cmdline no longer shows them. The
// caller has copied the arguments it parses.
void ScrubSecretArguments(int argc, char** argv);

// Overwrites, where they lie, the values of the secret variables of the process environment
// (the original block is what /proc/<pid>/environ shows) and removes the variables. Call once
// everything that reads them at start-up has read them.
void ScrubSecretEnvironment();

}  // namespace corvaneld::daemon
