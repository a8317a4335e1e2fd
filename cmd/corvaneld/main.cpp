#include <string>
#include <vector>

#include "daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvaneld::daemon::Main(argc > 0 ? argv[0] : "corvaneld", args);
}
