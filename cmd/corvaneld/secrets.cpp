/*
 * Removes secrets from places where other processes could read them: the argument strings and the
 * environment block are overwritten in place. Callers must copy what they still need first,
 * because the values are gone afterwards.
 */
#include "secrets.h"

#include <string.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

extern char** environ;

namespace corvaneld::daemon {
namespace {

// Both dash styles the flag parser accepts are listed, so neither spelling escapes the wipe.
constexpr std::string_view kURLFlags[] = {"-postgres-url", "--postgres-url"};

// The flag's value when `arg` is "flag=value" for the URL flag, else nullptr; `*bare` is set
// when `arg` is the flag alone, whose value is the next argument.
char* URLFlagValue(char* arg, bool* bare) {
  *bare = false;
  const std::string_view a(arg);
  for (std::string_view flag : kURLFlags) {
    if (a == flag) {
      *bare = true;
      return nullptr;
    }
    // Requiring "=" right after the name keeps a longer flag name from matching.
    if (a.size() > flag.size() && a.substr(0, flag.size()) == flag && a[flag.size()] == '=') {
      return arg + flag.size() + 1;
    }
  }
  return nullptr;
}

}  // namespace

bool MakeNonDumpable() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

void ScrubSecretArguments(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (argv[i] == nullptr) continue;
    bool bare = false;
    if (char* value = URLFlagValue(argv[i], &bare)) {
      explicit_bzero(value, strlen(value));
    } else if (bare && i + 1 < argc && argv[i + 1] != nullptr) {
      explicit_bzero(argv[i + 1], strlen(argv[i + 1]));
      // Steps over the wiped value so it is not examined as a flag.
      i++;
    }
  }
}

void ScrubSecretEnvironment() {
  // Names are copied and unset after the walk, since unsetenv shifts the entries of environ.
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    char* eq = strchr(*e, '=');
    if (eq == nullptr) continue;
    const std::string_view name(*e, static_cast<size_t>(eq - *e));
    if (!base::IsSecretVariable(name)) continue;
    // unsetenv drops the entry but does not clear its bytes, so the value is wiped first.
    explicit_bzero(eq + 1, strlen(eq + 1));
    names.emplace_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

}  // namespace corvaneld::daemon
