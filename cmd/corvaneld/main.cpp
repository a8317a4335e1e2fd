#include <string>
#include <vector>

#include "daemon.h"
#include "secrets.h"

int main(int argc, char** argv) {
  // Before anything else: nobody else may read this process's memory or /proc environment,
  // and the command line (readable by every local user) loses the database URL once copied.
  corvaneld::daemon::MakeNonDumpable();
  std::vector<std::string> args(argv + 1, argv + argc);
  corvaneld::daemon::ScrubSecretArguments(argc, argv);
  return corvaneld::daemon::Main(argc > 0 ? argv[0] : "corvaneld", args);
}
