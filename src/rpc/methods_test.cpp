/*
 * Pins the built-in method table by its totals, sample rows, alias pairs, byte order, describe
 * output and etag, so that an edit to the table shows up as a failing expectation. The table is
 * read along two paths: directly, through the sorted, public-map and describe functions, and
 * through a MethodRegistry filled from the same entries. Each test that needs a registry builds
 * its own, so an added method never reaches the daemon's shared one. A deliberate table change has
 * to update the totals and the pinned etag together.
 */
#include "rpc/methods.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::rpc {
namespace {

// Computed independently from the published table (sorted list of eight-key objects, compact,
// keys sorted) and pinned: a change here means clients will see a different method table.
constexpr const char* kPinnedETag =
    "sha256:92ff30a6451fe316b775a0d1565668692f27a771e6e948164f914c39f5287d77";

// A value that cannot be written records a failure here and yields an empty string, so the
// caller's comparison fails as well instead of the test aborting.
std::string Compact(const json::Value& v) {
  Result<std::string> s = json::Write(v);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : std::string();
}

// The three scope totals add up to the table size, 91 + 13 + 4 = 108, and an entry can raise only
// one of them, so no entry can carry a mode outside the three.
TEST(MethodTableTest, Counts) {
  const auto& entries = methodEntries();
  EXPECT_EQ(entries.size(), 108u);
  int single = 0, global = 0, cross = 0, deprecated = 0;
  std::set<std::string> names;
  for (const MethodEntry& e : entries) {
    SCOPED_TRACE(e.method);
    EXPECT_TRUE(names.insert(e.method).second) << "duplicate name";
    if (e.repository_scope_mode == kScopeSingleRepo) ++single;
    if (e.repository_scope_mode == kScopeDaemonGlobal) ++global;
    if (e.repository_scope_mode == kScopeCrossRepo) ++cross;
    if (e.deprecated) ++deprecated;
    // The server uses the flag to demand a repository_id and the mode to decide which repository
    // the authorizer sees. If the two drifted apart, a single_repo method could reach the
    // authorizer with an empty repository.
    EXPECT_EQ(e.repository_scope, e.repository_scope_mode == kScopeSingleRepo);
    EXPECT_EQ(e.params_schema_version, 1);
    EXPECT_EQ(e.audit_class, "metadata");
    EXPECT_EQ(e.min_envelope, 1);
    if (e.method == "daemon.hello") {
      EXPECT_FALSE(e.required_capability.has_value());
    } else {
      // The fatal form is needed because the lines below dereference the optional.
      ASSERT_TRUE(e.required_capability.has_value());
      EXPECT_TRUE(IsCapability(*e.required_capability));
      // Both names are valid capabilities, so IsCapability alone would accept them; no entry in
      // the static table may require either.
      EXPECT_NE(*e.required_capability, "apply");
      EXPECT_NE(*e.required_capability, "surgical_recovery");
    }
  }
  EXPECT_EQ(single, 91);
  EXPECT_EQ(global, 13);
  EXPECT_EQ(cross, 4);
  EXPECT_EQ(deprecated, 10);
  EXPECT_EQ(names.count("doctor.blob_block"), 0u);
}

TEST(MethodTableTest, SampleRows) {
  struct Row {
    const char* method;
    const char* capability;  // nullptr: none
    std::string_view mode;
    bool deprecated;
  };
  // The rows mix scopes under one prefix: repo.resolve is daemon_global while repo.init is
  // single_repo, so a method's scope cannot be read off its name.
  const Row rows[] = {
      {"daemon.hello", nullptr, kScopeDaemonGlobal, false},
      {"daemon.describe", "read", kScopeDaemonGlobal, false},
      {"escalation.resolve", "admin", kScopeSingleRepo, false},
      {"dashboard.all", "read", kScopeDaemonGlobal, false},
      {"repo.resolve", "read", kScopeDaemonGlobal, false},
      {"repo.init", "admin", kScopeSingleRepo, false},
      {"supervise.status", "read", kScopeSingleRepo, false},
      {"work.send_message", "write", kScopeSingleRepo, false},
      {"recovery.auto", "recovery", kScopeSingleRepo, true},
      {"cross_repo.cancel", "recovery", kScopeCrossRepo, false},
      {"cross_repo.why", "read", kScopeCrossRepo, false},
      {"claim_next", "claim", kScopeSingleRepo, true},
      {"submit_review", "review", kScopeSingleRepo, true},
      {"daemon.migrate", "admin", kScopeDaemonGlobal, false},
  };
  MethodRegistry registry;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    std::optional<MethodEntry> e = registry.Lookup(r.method);
    ASSERT_TRUE(e.has_value());
    if (r.capability == nullptr) {
      EXPECT_FALSE(e->required_capability.has_value());
    } else {
      // An absent capability becomes a text that no row expects, giving a plain mismatch instead
      // of an invalid dereference.
      EXPECT_EQ(e->required_capability.value_or("<none>"), r.capability);
    }
    EXPECT_EQ(e->repository_scope_mode, r.mode);
    EXPECT_EQ(e->deprecated, r.deprecated);
  }
}

// The ten pairs cover every deprecated entry, since Counts finds exactly ten. A new alias
// therefore needs a pair here and a higher total there.
TEST(MethodTableTest, DeprecatedAliasesMatchTheirCurrentNames) {
  const std::pair<const char*, const char*> aliases[] = {
      {"ack", "work.ack"},
      {"heartbeat", "work.heartbeat"},
      {"release", "work.release"},
      {"block", "work.block"},
      {"complete", "work.complete"},
      {"publish_artifact", "artifact.publish"},
      {"claim_next", "work.claim_next"},
      {"verdict", "review.verdict"},
      {"submit_review", "review.submit"},
      {"recovery.auto", "recovery.sweep"},
  };
  MethodRegistry registry;
  for (const auto& [old_name, current] : aliases) {
    SCOPED_TRACE(old_name);
    std::optional<MethodEntry> a = registry.Lookup(old_name);
    std::optional<MethodEntry> b = registry.Lookup(current);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->deprecated);
    EXPECT_FALSE(b->deprecated);
    // Capability and scope mode decide how a call is authorized, so equality here keeps an old
    // name from granting more, or less, than its current one.
    EXPECT_EQ(a->required_capability, b->required_capability);
    EXPECT_EQ(a->repository_scope_mode, b->repository_scope_mode);
  }
}

TEST(MethodTableTest, SortedByBytes) {
  std::vector<MethodEntry> sorted = SortedMethods();
  ASSERT_EQ(sorted.size(), 108u);
  EXPECT_EQ(sorted.front().method, "ack");
  EXPECT_EQ(sorted.back().method, "worktree.release");
  // Strictly less proves two things at once: the order is right and no name occurs twice.
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1].method, sorted[i].method);
}

// Records keep their fields in declared order, starting with method, unlike the key-sorted maps
// that are hashed for the etag.
TEST(MethodTableTest, DescribeListsRecordsInDeclaredOrder) {
  json::Value d = DescribeMethods();
  const json::Value* methods = d.find("methods");
  ASSERT_NE(methods, nullptr);
  ASSERT_TRUE(methods->is_array());
  ASSERT_EQ(methods->as_array().size(), 108u);
  EXPECT_EQ(Compact(methods->as_array().front()),
            R"({"method":"ack","required_capability":"claim","repository_scope":true,)"
            R"("repository_scope_mode":"single_repo","params_schema_version":1,)"
            R"("audit_class":"metadata","min_envelope":1,"deprecated":true})");
  bool saw_hello = false;
  for (const json::Value& m : methods->as_array()) {
    EXPECT_NE(m.find("method")->as_string(), "doctor.blob_block");
    if (m.find("method")->as_string() == "daemon.hello") {
      saw_hello = true;
      // A missing capability is written as an explicit null; the key is not dropped.
      EXPECT_EQ(Compact(m),
                R"({"method":"daemon.hello","required_capability":null,"repository_scope":false,)"
                R"("repository_scope_mode":"daemon_global","params_schema_version":1,)"
                R"("audit_class":"metadata","min_envelope":1,"deprecated":false})");
    }
  }
  // Without this, a table lacking daemon.hello would skip the comparison in the loop and still
  // pass.
  EXPECT_TRUE(saw_hello);
  // The response writes the two keys sorted.
  std::string text = Compact(d);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"methods":[)", 0), 0u);
  EXPECT_NE(text.find(std::string(R"(],"methods_etag":")") + kPinnedETag + "\"}"),
            std::string::npos);
}

// Entries are sorted before hashing, so reordering the declared table leaves the etag alone, while
// a changed name or field moves it. The literal map below helps tell a changed encoding from
// changed table contents.
TEST(MethodTableTest, ETagPinnedAndHashesPublicMaps) {
  EXPECT_EQ(MethodsETag(), kPinnedETag);
  EXPECT_EQ(Compact(methodEntryPublicMap(SortedMethods().front())),
            R"({"audit_class":"metadata","deprecated":true,"method":"ack","min_envelope":1,)"
            R"("params_schema_version":1,"repository_scope":true,)"
            R"("repository_scope_mode":"single_repo","required_capability":"claim"})");
}

TEST(MethodRegistryTest, AddedMethodIsServedButNotListed) {
  MethodRegistry registry;
  EXPECT_EQ(registry.size(), 108u);
  EXPECT_FALSE(registry.Lookup("doctor.blob_block").has_value());
  registry.AddMethod(NewMethodEntry("doctor.blob_block", "read", kScopeDaemonGlobal));
  EXPECT_EQ(registry.size(), 109u);
  std::optional<MethodEntry> e = registry.Lookup("doctor.blob_block");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->required_capability.value_or(""), "read");
  // NewMethodEntry derives the flag from the scope mode, so daemon_global yields false without the
  // caller setting it.
  EXPECT_FALSE(e->repository_scope);
  EXPECT_EQ(e->repository_scope_mode, kScopeDaemonGlobal);
  EXPECT_EQ(e->params_schema_version, 1);
  EXPECT_EQ(e->audit_class, "metadata");
  EXPECT_EQ(e->min_envelope, 1);
  EXPECT_FALSE(e->deprecated);
  // Adding again replaces; the listed table and the etag do not move.
  registry.AddMethod(NewMethodEntry("doctor.blob_block", "read", kScopeDaemonGlobal));
  EXPECT_EQ(registry.size(), 109u);
  EXPECT_EQ(MethodsETag(), kPinnedETag);
  // The describe result is a temporary that lives until the end of the full expression, so the
  // pointer from find must be used within it, as here, and not stored.
  EXPECT_EQ(DescribeMethods().find("methods")->as_array().size(), 108u);
}

}  // namespace
}  // namespace corvaneld::rpc
