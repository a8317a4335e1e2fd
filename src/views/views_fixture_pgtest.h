#pragma once
// The fixture pieces of the read views' database tests: the views' table added to the handlers
// a test can call, and files of the repository read back as the tests' own independent reader
// sees them. Include from *_pgtest.cpp files only.
#include <gtest/gtest.h>

#include <string>

#include "artifacts/store_fixture_pgtest.h"
#include "base/files.h"
#include "views/register.h"

namespace corvaneld::runtest {

inline const bool kViewsTable = addFixtureTable(views::Bindings());

// The names in a directory (not following links), sorted, joined by blanks.
inline std::string Listing(const std::string& dir) {
  auto entries = base::ListDir(dir);
  if (!entries.ok()) return "<" + entries.error().text() + ">";
  std::string out;
  for (const auto& e : *entries) out += (out.empty() ? "" : " ") + e.name;
  return out;
}

}  // namespace corvaneld::runtest
