#pragma once
// An independent reader of a run archive directory: every file its manifest lists is read back
// and checked against its entry (SHA-256, size, row count, each JSON line parsed), and the
// manifest's seal is recomputed from its own bytes with the tests' canonical text rather than the
// daemon's encoder. Include from test files only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "chain_check.h"
#include "testing.h"

namespace corvaneld::testing {

// Checks the archive in `dir` and returns its manifest (null when it cannot be read).
inline json::Value VerifyRunArchive(const std::string& dir) {
  auto manifest = json::Parse(ReadTestFile(dir + "/manifest.json"));
  EXPECT_TRUE(manifest.ok()) << dir;
  if (!manifest.ok()) return json::Value();
  const json::Value* files = manifest->find("files");
  EXPECT_NE(files, nullptr);
  if (files == nullptr) return json::Value();
  EXPECT_EQ(files->as_object().size(), 17u);
  for (const auto& [name, entry] : files->as_object()) {
    SCOPED_TRACE(name);
    const std::string bytes = ReadTestFile(dir + "/" + name);
    EXPECT_EQ(CanonicalText(*entry.find("sha256")), "\"" + base::Sha256Hex(bytes) + "\"");
    EXPECT_EQ(CanonicalText(*entry.find("bytes")), std::to_string(bytes.size()));
    size_t rows = 1;
    const bool lines = name.size() > 6 && name.substr(name.size() - 6) == ".jsonl";
    if (lines && bytes == "\n") {
      rows = 0;
    } else if (lines) {
      rows = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
      for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find('\n', at);
        EXPECT_TRUE(json::Parse(bytes.substr(at, end - at)).ok());
        at = end + 1;
      }
    }
    EXPECT_EQ(CanonicalText(*entry.find("rows")), std::to_string(rows));
    EXPECT_EQ(CanonicalText(*manifest->find("row_counts")
                                 ->find(lines ? name.substr(0, name.size() - 6)
                                              : name.substr(0, name.size() - 5))),
              std::to_string(rows));
  }
  json::Value sealed = *manifest;
  const std::string bundle = CanonicalText(*sealed.find("bundle_sha256"));
  sealed.as_object().erase("bundle_sha256");
  // A manifest holds no "<", ">" or "&", so the tests' canonical text is its sealed form.
  EXPECT_EQ(bundle, "\"" + base::Sha256Hex(CanonicalText(sealed)) + "\"");
  return *manifest;
}

}  // namespace corvaneld::testing
