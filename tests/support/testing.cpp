/*
 * Implements the shared test helpers on top of POSIX calls and the standard library. The scoped
 * classes record what they must undo when they are built or first changed, and undo it in their
 * destructors; the rest are free functions that keep no state.
 */
#include "testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"

namespace corvaneld::testing {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Tested before the clock, so the condition is tried at least once even with a zero bound.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvaneld-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  // mkdtemp replaces the X's in place, so `tmpl` now holds the real name.
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first Set of a name saves its value; setting it twice still restores what was there
  // before the scope.
  if (saved_.count(name) == 0) {
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void WriteTestFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Fills `out` rather than returning a list because ASSERT_TRUE needs a void function.
void WalkTree(const std::string& dir, const std::string& prefix, const std::string& skip,
              std::vector<std::string>& out) {
  auto list = base::ListDir(dir);
  ASSERT_TRUE(list.ok()) << list.error().text();
  for (const auto& e : *list) {
    // An empty prefix means the top level, so a nested entry of the same name is still listed.
    if (prefix.empty() && !skip.empty() && e.name == skip) continue;
    if (e.kind == base::FileKind::kDirectory) {
      out.push_back(prefix + e.name + "/");
      WalkTree(dir + "/" + e.name, prefix + e.name + "/", "", out);
    } else {
      out.push_back(prefix + e.name);
    }
  }
}

}  // namespace

std::vector<std::string> FileTree(const std::string& dir, const std::string& skip) {
  std::vector<std::string> out;
  WalkTree(dir, "", skip, out);
  return out;
}

}  // namespace corvaneld::testing
