// The methods reference, docs/methods.md, against the method table the built daemon serves
// (daemon.describe): every method of the table has an entry, with the table's capability and
// scope, so the reference cannot fall behind the table unnoticed. Its map of next_actions
// identifiers is held against the daemon's own table of them in the same way.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"
#include "toolkit/next_actions.h"

namespace corvaneld::e2e {
namespace {

struct Documented {
  std::string capability;  // "none" for a method that needs no token
  std::string scope;
};

// The entries of the reference: lines of the form
// - **`METHOD`** (`CAPABILITY`, `SCOPE`): purpose...
// A method documented twice is reported by name.
std::map<std::string, Documented> ReferenceEntries(const std::string& markdown,
                                                   std::string* twice) {
  std::map<std::string, Documented> out;
  size_t at = 0;
  while (at < markdown.size()) {
    size_t end = markdown.find('\n', at);
    if (end == std::string::npos) end = markdown.size();
    const std::string line = markdown.substr(at, end - at);
    at = end + 1;
    const std::string open = "- **`";
    if (line.rfind(open, 0) != 0) continue;
    const size_t name_end = line.find("`** (`", open.size());
    if (name_end == std::string::npos) continue;
    const std::string name = line.substr(open.size(), name_end - open.size());
    const size_t cap_begin = name_end + 6;
    const size_t cap_end = line.find("`, `", cap_begin);
    if (cap_end == std::string::npos) continue;
    const size_t scope_begin = cap_end + 4;
    const size_t scope_end = line.find("`):", scope_begin);
    if (scope_end == std::string::npos) continue;
    Documented d{line.substr(cap_begin, cap_end - cap_begin),
                 line.substr(scope_begin, scope_end - scope_begin)};
    if (!out.emplace(name, std::move(d)).second) *twice += name + " ";
  }
  return out;
}

class MethodsReference : public DaemonTest {};

TEST_F(MethodsReference, EveryMethodOfTheTableIsDocumentedWithItsCapabilityAndScope) {
  const char* source = getenv("CORVANELD_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "CORVANELD_SOURCE_DIR not set";
  std::string twice;
  const std::map<std::string, Documented> documented =
      ReferenceEntries(ReadTestFile(std::string(source) + "/docs/methods.md"), &twice);
  EXPECT_EQ(twice, "") << "documented more than once";

  ASSERT_NO_FATAL_FAILURE(StartWithAdminToken());
  ASSERT_NO_FATAL_FAILURE(Connect());
  const json::Value described = Ok("daemon.describe", json::Obj({}));
  const json::Value& methods = At(described, {"methods"});
  ASSERT_TRUE(methods.is_array()) << CanonicalText(described);
  ASSERT_FALSE(methods.as_array().empty());
  for (const json::Value& entry : methods.as_array()) {
    const std::string name = Str(entry, {"method"});
    const json::Value& capability = At(entry, {"required_capability"});
    const Documented want{capability.is_null() ? "none" : Str(entry, {"required_capability"}),
                          Str(entry, {"repository_scope_mode"})};
    auto it = documented.find(name);
    if (it == documented.end()) {
      ADD_FAILURE() << name << " is missing from docs/methods.md";
      continue;
    }
    EXPECT_EQ(it->second.capability, want.capability) << name;
    EXPECT_EQ(it->second.scope, want.scope) << name;
  }
}

// The identifiers the reference's "## Next actions" section maps: its lines of the form
// - `IDENTIFIER`: meaning...
// An identifier mapped twice is reported by name.
std::set<std::string> MappedNextActions(const std::string& markdown, std::string* twice) {
  std::set<std::string> out;
  const size_t begin = markdown.find("\n## Next actions\n");
  if (begin == std::string::npos) return out;
  size_t end = markdown.find("\n## ", begin + 1);
  if (end == std::string::npos) end = markdown.size();
  size_t at = begin + 1;
  while (at < end) {
    size_t eol = markdown.find('\n', at);
    if (eol == std::string::npos || eol > end) eol = end;
    const std::string line = markdown.substr(at, eol - at);
    at = eol + 1;
    if (line.rfind("- `", 0) != 0) continue;
    const size_t close = line.find("`:", 3);
    if (close == std::string::npos) continue;
    if (!out.insert(line.substr(3, close - 3)).second) *twice += line.substr(3, close - 3) + " ";
  }
  return out;
}

// Every identifier an answer's next_actions can hold (the daemon's table) is mapped, and the map
// names no identifier the daemon never answers.
TEST(NextActionsMap, EveryIdentifierTheDaemonAnswersIsMappedAndNoOther) {
  const char* source = getenv("CORVANELD_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "CORVANELD_SOURCE_DIR not set";
  std::string twice;
  const std::set<std::string> mapped =
      MappedNextActions(ReadTestFile(std::string(source) + "/docs/methods.md"), &twice);
  EXPECT_EQ(twice, "") << "mapped more than once";
  std::set<std::string> answered;
  for (std::string_view name : toolkit::kNextActionNames) {
    answered.emplace(name);
    EXPECT_EQ(mapped.count(std::string(name)), 1u)
        << name << " is missing from the next actions of docs/methods.md";
  }
  for (const std::string& name : mapped) {
    EXPECT_EQ(answered.count(name), 1u) << name << " is mapped but no answer holds it";
  }
}

}  // namespace
}  // namespace corvaneld::e2e
