#pragma once
// Helpers shared by tests: temporary directories removed at the end of a test, scoped
// environment variables, and waiting for a condition instead of sleeping.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace corvaneld::testing {

// A fresh directory under TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const std::optional<std::string>& value) { Set(name, value); }
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets the process's umask for one scope and restores it after.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// How long a test waits for something that should happen soon: generous, since tests run on
// loaded two-core machines, and only reached when the test fails anyway.
inline constexpr std::chrono::seconds kPatience{120};

// Polls `done` every few milliseconds until it returns true (then true) or `bound` has passed
// (then false). Tests wait for the condition they need this way rather than sleeping for a
// time that assumes a fast machine.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::milliseconds(kPatience));

// A memory charge that grants up to `limit` bytes in all and counts what it granted.
class CountingCharge : public json::MemoryCharge {
 public:
  explicit CountingCharge(size_t limit) : limit_(limit) {}
  bool Charge(size_t bytes) override {
    if (bytes > limit_ - granted) return false;
    granted += bytes;
    return true;
  }
  size_t granted = 0;

 private:
  size_t limit_;
};

// Writes `content` to `path` (tests only; no safety checks).
void WriteTestFile(const std::string& path, const std::string& content);
// Reads a whole file or returns "" (tests only).
std::string ReadTestFile(const std::string& path);
// Every entry beneath `dir`, relative to it, directories with a trailing "/", in name order;
// links are listed, never followed. A top-level entry named `skip` (".git") is left out.
std::vector<std::string> FileTree(const std::string& dir, const std::string& skip = "");

}  // namespace corvaneld::testing
