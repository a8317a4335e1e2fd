// The registry methods against a real database and real directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "fixture_pgtest.h"
#include "repositories/init.h"
#include "repositories/paths.h"
#include "repositories/registry.h"

namespace corvaneld::repositories {
namespace {

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::WriteTestFile;
using testing::CodeOf;
using testing::Request;

// Calls the handlers directly with built requests, without an rpc::Server, so the binding of
// method names isn't covered here. The base fixture supplies the database, the context and the
// temporary directories.
class RegistryTest : public testing::RepoDatabaseTest {
 protected:
  // A new service for each call is enough, because it holds nothing but the pointer to the runner.
  Service svc() { return Service(runner()); }
  Result<json::Value> Add(json::Value params) {
    return svc().Add(ctx(), Request("repo.add", params));
  }
  Result<json::Value> Resolve(json::Value params) {
    return svc().Resolve(ctx(), Request("repo.resolve", params));
  }
  Result<json::Value> Remove(json::Value params) {
    return svc().Remove(ctx(), Request("repo.remove", params));
  }
  // Returns an id, so it can't use ASSERT, which needs a void function. A failed registration is
  // recorded and gives "", and the calling test goes on.
  std::string AddOK(const std::string& root, bool init = true) {
    auto r = Add(json::Obj({{"path", root}, {"init", init}}));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->find("repository_id")->as_string() : "";
  }
  // A failing statement ends this helper with a fatal failure, but the calling test still
  // continues with its next line.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    Status st = runner().Exec(ctx(), sql, args);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
};

TEST_F(RegistryTest, Add) {
  const std::string root = NewDir("alpha");
  auto r = Add(json::Obj({{"path", root}, {"init", true}, {"display_name", "Alpha"}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string id = r->find("repository_id")->as_string();
  EXPECT_TRUE(id.starts_with("repo_"));
  // Five characters for "repo_" and 32 hex digits made from 16 random bytes.
  EXPECT_EQ(id.size(), 37u);
  const json::Value want = json::Obj({{"repository_id", id},
                                      {"repo_root", root},
                                      {"repo_identity", *repoIdentity(root)},
                                      {"state_db_path", root + "/.corvanel"},
                                      {"schema_version", 16},
                                      {"state", "active"}});
  // Comparing the written text covers the whole answer, so an unexpected key such as
  // already_registered would fail here too.
  EXPECT_EQ(json::Write(*r).value(), json::Write(want).value());
  db::Row row = RowOf(id);
  EXPECT_EQ(row["display_name"].as_text(), "Alpha");
  EXPECT_TRUE(row["blob_bucket"].is_null());
  EXPECT_EQ(ReadTestFile(root + "/.gitignore"), ".corvanel/\n");

  // Registered already: with init the state directory is still prepared, then the registration
  // is answered.
  ASSERT_EQ(unlink((root + "/.gitignore").c_str()), 0);
  // rmdir takes only empty directories, so this also shows that init left nothing inside scratch.
  ASSERT_EQ(rmdir((root + "/.corvanel/scratch").c_str()), 0);
  auto again = Add(json::Obj({{"path", root}, {"init", true}}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::Write(*again).value(),
            json::Write(json::Obj({{"repository_id", id},
                                   {"repo_root", root},
                                   {"repo_identity", *repoIdentity(root)},
                                   {"state_db_path", root + "/.corvanel"},
                                   {"schema_version", 16},
                                   {"state", "active"},
                                   {"already_registered", true}}))
                .value());
  EXPECT_TRUE(base::IsDir(root + "/.corvanel/scratch"));
  EXPECT_EQ(ReadTestFile(root + "/.gitignore"), ".corvanel/\n");

  // The display name defaults to the root's last element.
  const std::string beta = NewDir("beta");
  EXPECT_EQ(RowOf(AddOK(beta))["display_name"].as_text(), "beta");
}

TEST_F(RegistryTest, AddWithoutInit) {
  const std::string root = NewDir("plain");
  // The string "true" isn't the JSON value, so Add prepares nothing and then misses the state
  // directory.
  auto missing = Add(json::Obj({{"path", root}, {"init", "true"}}));
  EXPECT_EQ(CodeOf(missing), "repo_scratch_missing");
  EXPECT_EQ(missing.error().text(),
            "repo scratch is not initialized; rerun repo add with --init or run corvanel init "
            "first");
  // A state directory without scratch is enough, and nothing is created.
  ASSERT_EQ(mkdir((root + "/.corvanel").c_str(), 0755), 0);
  // Leaving init out has the same effect as false: the existing directory is accepted as it
  // stands.
  ASSERT_TRUE(Add(json::Obj({{"path", root}})).ok());
  EXPECT_FALSE(base::Exists(root + "/.corvanel/scratch"));
  EXPECT_FALSE(base::Exists(root + "/.gitignore"));
}

// The refusals follow the order of the checks in Add: the parameter, the path, old SQLite state,
// the state directory and last the rows in the database.
TEST_F(RegistryTest, AddRefusals) {
  // A number isn't text, so it is refused just like a missing path.
  EXPECT_EQ(CodeOf(Add(json::Obj({{"path", 7}}))), "schema_invalid");
  EXPECT_EQ(Add(json::Obj({})).error().text(), "repo.add requires path");
  // The traversal rule is applied before the path is looked up; otherwise this would be
  // repo_not_found.
  EXPECT_EQ(CodeOf(Add(json::Obj({{"path", tmp_.path() + "/a/../b"}}))), "path_traversal");
  EXPECT_EQ(CodeOf(Add(json::Obj({{"path", tmp_.Join("none")}}))), "repo_not_found");

  const std::string old = NewDir("old");
  ASSERT_EQ(mkdir((old + "/.corvanel").c_str(), 0755), 0);
  WriteTestFile(old + "/.corvanel/state.sqlite3", "x");
  // With init true the state directory would be prepared, but the SQLite file is noticed first and
  // decides the answer.
  auto sqlite = Add(json::Obj({{"path", old}, {"init", true}}));
  EXPECT_EQ(CodeOf(sqlite), "sqlite_source_present");
  EXPECT_EQ(sqlite.error().text(),
            "repo-local SQLite state exists and SQLite import windows are closed; archive or "
            "remove .corvanel/state.sqlite3 before registering");
  // The refusal carries no details, so the message alone has to tell the user which file to move.
  EXPECT_TRUE(sqlite.error().AsRpc()->details().is_null());

  const std::string linked = NewDir("linked");
  const std::string outside = NewDir("outside");
  // The target is an existing directory, so it is the link itself that is refused and not a
  // dangling path.
  ASSERT_EQ(symlink(outside.c_str(), (linked + "/.corvanel").c_str()), 0);
  auto link = Add(json::Obj({{"path", linked}, {"init", true}}));
  EXPECT_EQ(CodeOf(link), "symlink_refused");
  EXPECT_EQ(link.error().text(), "repo scratch directory symlink is not allowed");

  // A directory re-created at a live registration's root.
  const std::string root = NewDir("moved");
  AddOK(root);
  // Renaming keeps the first directory and its inode in use, so the new one must get another inode
  // and with it another identity. Deleting the directory instead could let the file system hand
  // out the same number again.
  ASSERT_EQ(rename(root.c_str(), tmp_.Join("moved-away").c_str()), 0);
  NewDir("moved");
  // The lookup by identity finds nothing for the new inode, then the lookup by root finds the live
  // row with the old identity, which makes it a conflict.
  auto conflict = Add(json::Obj({{"path", root}, {"init", true}}));
  EXPECT_EQ(CodeOf(conflict), "path_conflict");
  EXPECT_EQ(conflict.error().text(),
            "active repository path is occupied by a different repo identity");
}

TEST_F(RegistryTest, ListAndResolve) {
  // Expects a table without rows, so it has to run before this test inserts anything.
  auto empty = svc().List(ctx(), Request("repo.list", json::Obj({})));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::Write(*empty).value(), R"({"repositories":[]})");

  // Two registrations at the same instant are ordered by id; the older one comes first.
  Exec(
      "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, state_db_path, "
      "display_name, registered_at, last_seen_at, last_schema_version, state) VALUES "
      "('repo_b', 'i_b', '/r/b', '/r/b/.corvanel', 'b', '2026-01-02T03:04:05.25Z', NULL, 16, "
      "'active'), "
      "('repo_a', 'i_a', '/r/a', '/r/a/.corvanel', 'a', '2026-01-02T03:04:05.25Z', NULL, 16, "
      "'removed'), "
      "('repo_c', 'i_c', '/r/c', '/r/c/.corvanel', 'c', '2025-12-31T00:00:00Z', NULL, 15, "
      "'active')");
  auto listed = svc().List(ctx(), Request("repo.list", json::Obj({})));
  ASSERT_TRUE(listed.ok());
  const json::Array& repos = listed->find("repositories")->as_array();
  ASSERT_EQ(repos.size(), 3u);
  // The registration from 2025 leads. The other two share a timestamp, so repo_a comes before
  // repo_b although it was inserted after it, and being removed doesn't hide it.
  EXPECT_EQ(*repos[0].find("repository_id"), json::Value("repo_c"));
  EXPECT_EQ(*repos[1].find("repository_id"), json::Value("repo_a"));
  EXPECT_EQ(*repos[2].find("repository_id"), json::Value("repo_b"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : repos[1].as_object()) keys.push_back(k);
  // The keys come out in alphabetical order. last_schema_version has its column name here, where
  // repo.resolve says schema_version.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"display_name", "last_schema_version", "last_seen_at",
                                      "registered_at", "removed_at", "repo_identity", "repo_root",
                                      "repository_id", "state", "state_db_path"}));
  // The time comes back as it was written, in UTC and with its fraction not padded by zeros.
  EXPECT_EQ(*repos[1].find("registered_at"), json::Value("2026-01-02T03:04:05.25Z"));
  EXPECT_EQ(*repos[1].find("state"), json::Value("removed"));

  const std::string root = NewDir("res");
  const std::string id = AddOK(root);
  // Covers both parameter names, and a trailing "/." that has to be cleaned away before the root
  // can match.
  for (json::Value params :
       {json::Obj({{"path", root + "/."}}), json::Obj({{"repo_root", root}})}) {
    auto r = Resolve(params);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r->find("repository_id"), json::Value(id));
    EXPECT_EQ(*r->find("schema_version"), json::Value(16));
    EXPECT_EQ(*r->find("display_name"), json::Value("res"));
    EXPECT_TRUE(r->find("removed_at")->is_null());
    // Ten is the number of fields that publicRepository writes; adding one there means changing
    // this count.
    EXPECT_EQ(r->as_object().size(), 10u);
  }
  EXPECT_EQ(Resolve(json::Obj({})).error().text(), "repo.resolve requires path");

  ASSERT_TRUE(Remove(json::Obj({{"id", id}})).ok());
  // The directory is still there, so the path resolves and it is the lookup of a live row that
  // fails.
  auto gone = Resolve(json::Obj({{"path", root}}));
  EXPECT_EQ(CodeOf(gone), "repo_not_registered");
  EXPECT_EQ(gone.error().text(), "active repository path is not registered: " + root);
}

TEST_F(RegistryTest, RemoveRevokesGrantsAndRetiresCursors) {
  const std::string root = NewDir("rm");
  const std::string id = AddOK(root);
  // A second repository whose grant and cursor must come through the removal untouched.
  const std::string other = AddOK(NewDir("keep"));
  Exec(
      "INSERT INTO corvaneld.clients (client_id, client_kind, display_name, token_id, token_hash, "
      "token_salt, created_at) VALUES ('dclient_1', 'operator', 'op', 'dtok_1', 'h', 's', now())");
  Exec(
      "INSERT INTO corvaneld.client_capabilities (capability_id, client_id, repository_id, "
      "capability, granted_at, expires_at, revoked_at) VALUES "
      "('dcap_1', 'dclient_1', $1::text, 'read', now(), NULL, NULL), "
      "('dcap_2', 'dclient_1', $1::text, 'write', now(), now() - interval '1 day', NULL), "
      "('dcap_3', 'dclient_1', $1::text, 'admin', now(), NULL, now() - interval '1 day'), "
      "('dcap_4', 'dclient_1', NULL, 'admin', now(), NULL, NULL), "
      "('dcap_5', 'dclient_1', $2::text, 'read', now(), NULL, NULL)",
      {id, other});
  Exec(
      "INSERT INTO corvaneld.scheduler_cursors (repository_id, run_id, cursor_kind, state) VALUES "
      "($1::text, 'run_1', 'sweep', 'active'), ($1::text, 'run_2', 'sweep', 'sweep_degraded'), "
      "($2::text, 'run_3', 'sweep', 'active')",
      {id, other});

  // Of the five grants only dcap_1 and dcap_2 qualify, the second although it has expired. dcap_3
  // was revoked before, dcap_4 names no repository and dcap_5 belongs to the other one, so the
  // answer reports 2.
  auto r = Remove(json::Obj({{"id", id}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(
      json::Write(*r).value(),
      json::Write(
          json::Obj({{"repository_id", id}, {"state", "removed"}, {"revoked_capabilities", 2}}))
          .value());
  db::Row row = RowOf(id);
  EXPECT_EQ(row["state"].as_text(), "removed");
  EXPECT_FALSE(row["removed_at"].is_null());
  // dcap_3 is revoked as well but without this reason, so it would raise the count to 3 if the
  // update had touched it.
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.client_capabilities WHERE revoked_reason = "
                  "'repo_removed'"),
            2);
  // dcap_4 and dcap_5 are the two that stay live.
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.client_capabilities WHERE revoked_at IS NULL"),
            2);
  // run_1 was active and run_2 degraded; both are retired, while run_3 of the other repository
  // isn't.
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.scheduler_cursors WHERE state = 'removed'"), 2);
  // The repository's files stay.
  EXPECT_EQ(ReadTestFile(root + "/.gitignore"), ".corvanel/\n");

  // Uses the other parameter name. The row is found although it is removed, and the answer has
  // already_removed in place of a count of revoked grants.
  auto again = Remove(json::Obj({{"repository_id", id}}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::Write(*again).value(),
            json::Write(
                json::Obj({{"repository_id", id}, {"state", "removed"}, {"already_removed", true}}))
                .value());

  EXPECT_EQ(Remove(json::Obj({})).error().text(), "repo.remove requires id");
  // The quotes in the id show that the message escapes what the caller sent.
  auto unknown = Remove(json::Obj({{"id", "repo_\"nope\""}}));
  EXPECT_EQ(CodeOf(unknown), "not_found");
  EXPECT_EQ(unknown.error().text(), "unknown daemon repository \"repo_\\\"nope\\\"\"");
}

TEST_F(RegistryTest, RemoveByPathPrefersTheLiveRegistration) {
  const std::string root = NewDir("again");
  const std::string first = AddOK(root);
  ASSERT_TRUE(Remove(json::Obj({{"id", first}})).ok());
  // Registered again after removal; make the live row's id sort after the removed one's.
  Exec(
      "UPDATE corvaneld.repositories SET repository_id = 'repo_0000' WHERE repository_id = "
      "$1::text",
      {first});
  // The same directory has the same identity, yet this adds a new row because a removed one no
  // longer holds the identity or the root. Two rows now share the root, and repo_0000 sorts first,
  // so a lookup that simply took the lowest id would return the removed one.
  const std::string second = AddOK(root);
  ASSERT_NE(second, first);
  // The slash has to be cleaned away for the path to match the stored root.
  auto r = Remove(json::Obj({{"id", root + "/"}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r->find("repository_id"), json::Value(second));
  // Had the removed row been picked, this key would be present.
  EXPECT_EQ(r->find("already_removed"), nullptr);

  // A directory that no longer exists is looked up by the text as it is.
  const std::string gone = NewDir("gone");
  const std::string gone_id = AddOK(gone);
  // The directories must be empty for rmdir, so what init created is taken away from the inside
  // out.
  ASSERT_EQ(rmdir((gone + "/.corvanel/scratch").c_str()), 0);
  ASSERT_EQ(rmdir((gone + "/.corvanel").c_str()), 0);
  ASSERT_EQ(unlink((gone + "/.gitignore").c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  // With the directory gone the path can't be made canonical, but the text equals the stored root
  // and still matches.
  auto by_text = Remove(json::Obj({{"id", gone}}));
  ASSERT_TRUE(by_text.ok()) << by_text.error().text();
  EXPECT_EQ(*by_text->find("repository_id"), json::Value(gone_id));
  // The slash was harmless for the root above because that directory exists. Here nothing cleans
  // the text, so it differs from the stored root by one character and matches no row.
  EXPECT_EQ(CodeOf(Remove(json::Obj({{"id", gone + "/"}}))), "not_found");
}

}  // namespace
}  // namespace corvaneld::repositories
