#pragma once
// Helpers shared by tests: temporary directories removed at the end of a test.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// Writes `content` to `path` (tests only; no safety checks).
void WriteTestFile(const std::string& path, const std::string& content);
// Reads a whole file or returns "" (tests only).
std::string ReadTestFile(const std::string& path);

}  // namespace corvaneld::testing
