/*
 * Checks that secrets are gone from the bytes where they first lay, not only from later lookups.
 * The flag and variable tests keep raw pointers to those bytes and read through them once the
 * scrub has run. The dumpable flag belongs to a whole process, so that test forks and reports back
 * through the child's exit status.
 */
#include "secrets.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvaneld::daemon {
namespace {

// The arguments after scrubbing, each read up to its first NUL.
std::vector<std::string> Scrubbed(std::vector<std::string> args) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  // These pointers lead into storage's own strings, so storage must not grow or be reassigned
  // while argv is in use.
  for (std::string& s : storage) argv.push_back(s.data());
  ScrubSecretArguments(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> out;
  // A value overwritten with NULs reads as "", while "--postgres-url=" keeps its name because only
  // the bytes after the sign go.
  for (char* a : argv) out.emplace_back(a);
  return out;
}

TEST(Secrets, URLFlagValuesAreOverwrittenInPlace) {
  using V = std::vector<std::string>;
  const struct {
    V args;
    V want;
  } cases[] = {
      {{"corvaneld", "--postgres-url", "postgres://u:pw@h/db", "--migrate=false"},
       {"corvaneld", "--postgres-url", "", "--migrate=false"}},
      {{"corvaneld", "-postgres-url=postgres://u:pw@h/db", "--socket", "/s"},
       {"corvaneld", "-postgres-url=", "--socket", "/s"}},
      {{"corvaneld", "--postgres-url=host=h password=pw", "x", "--postgres-url", "again"},
       {"corvaneld", "--postgres-url=", "x", "--postgres-url", ""}},
      // Other flags and look-alikes are left as they are; a flag at the end has no value.
      {{"corvaneld", "--postgres-urls=keep", "--socket", "keep", "--postgres-url"},
       {"corvaneld", "--postgres-urls=keep", "--socket", "keep", "--postgres-url"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrubbed(c.args), c.want) << c.args[1];
}

TEST(Secrets, SecretVariablesAreOverwrittenAndRemoved) {
  const char* secrets[] = {"CORVANEL_DAEMON_DB_URL", "PGPASSWORD", "CORVANEL_BLOB_ACCESS_KEY",
                           "CORVANEL_BLOB_SECRET_KEY"};
  std::vector<char*> values;
  for (const char* name : secrets) {
    ASSERT_EQ(setenv(name, "s3cret-value", 1), 0);
    // Fetched before the scrub: afterwards getenv finds no such name, and only this pointer still
    // reaches the old bytes.
    values.push_back(getenv(name));
  }
  ASSERT_EQ(setenv("CORVANEL_BLOB_ENDPOINT", "http://127.0.0.1:9", 1), 0);
  ScrubSecretEnvironment();
  for (size_t i = 0; i < values.size(); i++) {
    EXPECT_EQ(getenv(secrets[i]), nullptr) << secrets[i];
    // The bytes where the value lay are gone too.
    EXPECT_EQ(std::string(values[i]), "") << secrets[i];
  }
  EXPECT_STREQ(getenv("CORVANEL_BLOB_ENDPOINT"), "http://127.0.0.1:9");
  unsetenv("CORVANEL_BLOB_ENDPOINT");
}

TEST(Secrets, ProcessBecomesNonDumpable) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code names the failed step: 2 for a child not dumpable at the start, 3 for a
    // refused call, 4 for a flag that did not change. _exit also skips the exit handlers inherited
    // from the test process.
    if (prctl(PR_GET_DUMPABLE) != 1) _exit(2);
    if (!MakeNonDumpable()) _exit(3);
    _exit(prctl(PR_GET_DUMPABLE) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvaneld::daemon
