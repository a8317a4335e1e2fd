#pragma once
// Helpers shared by tests: temporary directories removed at the end of a test.
#include <string>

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

// Writes `content` to `path` (tests only; no safety checks).
void WriteTestFile(const std::string& path, const std::string& content);
// Reads a whole file or returns "" (tests only).
std::string ReadTestFile(const std::string& path);

}  // namespace corvaneld::testing
