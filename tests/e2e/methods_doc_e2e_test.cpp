// The methods reference, docs/methods.md, against the method table the built daemon serves
// (daemon.describe): every method of the table has an entry, with the table's capability and
// scope, so the reference cannot fall behind the table unnoticed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "testing.h"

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

}  // namespace
}  // namespace corvaneld::e2e
