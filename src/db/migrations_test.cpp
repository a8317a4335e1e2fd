/*
 * Checks the embedded migration files and the code that lists, hashes and compares them with a
 * source directory. The first tests hold the embedded set to fixed names, order, versions and
 * sums, using kFileNames as the expected sequence. The next ones pass small made-up lists through
 * the same listing code. SourceDirTest then writes the embedded files to a temporary directory,
 * alters them and expects an exact error text or prefix. The last test removes every configured
 * database URL and expects connecting to fail.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "testing.h"

namespace corvaneld::db {
namespace {

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// Tests compare by position, so the entry at index i must be the file of version i + 1. A new
// migration is appended here, and the count in ListTenVersionsInOrder and the pinned sums change
// with it.
const std::vector<std::string> kFileNames = {
    "0001_baseline.sql",
    "0002_rpc_supervision_apply.sql",
    "0003_cross_repo_mcp.sql",
    "0004_dogfood_surgical_recovery.sql",
    "0005_repo_local_workflow_state.sql",
    "0006_events_chain_anchors.sql",
    "0007_decision_propagation.sql",
    "0008_lane_evidence_publish_guard.sql",
    "0009_blob_storage.sql",
    "0010_artifact_blob_update_trigger.sql",
};

TEST(EmbeddedMigrations, AreTheSourceFilesByteForByte) {
  const char* src = std::getenv("CORVANELD_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "CORVANELD_SOURCE_DIR is not set";
  std::vector<MigrationFile> files = EmbeddedMigrationFiles();
  // Stops the test on a different count, since the loop indexes both lists with the same i.
  ASSERT_EQ(files.size(), kFileNames.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].name, kFileNames[i]);
    std::string on_disk = ReadTestFile(std::string(src) + "/src/db/sql/" + files[i].name);
    // Without this, an empty embedded file and an empty file on disk would pass as equal.
    EXPECT_FALSE(on_disk.empty()) << files[i].name;
    // Compared as bytes: a line ending or an escape changed on the way would show here.
    EXPECT_TRUE(files[i].content == on_disk) << files[i].name;
  }
  // The same directory must also satisfy the library's own comparison.
  EXPECT_TRUE(VerifyMigrationsSHASource(std::string(src) + "/src/db/sql").ok());
}

TEST(EmbeddedMigrations, ListTenVersionsInOrder) {
  auto migrations = Migrations();
  // gtest evaluates the streamed message on failure alone, so error() is not called on a good
  // result.
  ASSERT_TRUE(migrations.ok()) << migrations.error().text();
  ASSERT_EQ(migrations->size(), 10u);
  for (size_t i = 0; i < migrations->size(); ++i) {
    const Migration& m = (*migrations)[i];
    // Index 0 must give version 1 and index 9 version 10, which rules out gaps and duplicates.
    EXPECT_EQ(m.version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(m.path, "sql/" + kFileNames[i]);
    EXPECT_FALSE(m.label.empty());
    // The sum covers the SQL text alone; path and label do not enter it.
    EXPECT_EQ(SHA256(m), base::Sha256Hex(m.sql));
  }
  EXPECT_EQ(migrations->back().version, LatestDaemonDBVersion);
  EXPECT_EQ((*migrations)[0].label, "baseline daemon postgres substrate");
  EXPECT_EQ(MigrationLockKey, 332933);
}

// Any change to a migration file changes the schema that deployed databases recorded; such a
// change must be a new file, never an edit. Update these sums only together with a new file.
TEST(EmbeddedMigrations, SumsArePinned) {
  const std::map<std::string, std::string> pinned = {
      {"0001_baseline.sql", "6cf1c93cf9154c2aea0bdb8b5abe7704efcf5835cbf040389753c7eef842a362"},
      {"0002_rpc_supervision_apply.sql",
       "5834c68800a8cde0ca9e88bd3310c510f34f63bcab292960c237212e5b9b8d77"},
      {"0003_cross_repo_mcp.sql",
       "02857a32dea55bb236814f59423266c7de6694e76d9cb75fdbfe99dcfdae4a09"},
      {"0004_dogfood_surgical_recovery.sql",
       "564fbc29a59b520ed35b3749bc3e8169ab1dda542b5a22340905de0d007a6a54"},
      {"0005_repo_local_workflow_state.sql",
       "af0585c848309c102d365acb9ab280e7fea33c13c6a324ffe47ee5a7f5133fbd"},
      {"0006_events_chain_anchors.sql",
       "e6cd75176ce913c22f3715eb7169754b8313ce2ff4a5c6b027edbbdecd79f948"},
      {"0007_decision_propagation.sql",
       "254827b1f93a9c3d80f7f2e91f145e75061ca74b961ef7b3636714891ec251d0"},
      {"0008_lane_evidence_publish_guard.sql",
       "f91b80e1cae1ca92d485bb8b6c269acbe610b44ce3ab0f99ce43cda3245339c9"},
      {"0009_blob_storage.sql", "c55e2ece421b006fff6bcca4858188cd2f40f722574ceea7271845cae43ac7c4"},
      {"0010_artifact_blob_update_trigger.sql",
       "c31ebadb46e1cc1e5dcbfd65e6fbc9e1af8372c6caa33d1a8105b19fdb0d34a3"},
  };
  auto set = MigrationSHASet();
  ASSERT_TRUE(set.ok()) << set.error().text();
  // Comparing whole maps also catches a file added or removed, not just a changed sum.
  EXPECT_EQ(*set, pinned);
}

TEST(MigrationsFromFiles, VersionsLabelsAndOrder) {
  // The input is out of order and holds a name without the .sql ending: README.md is dropped, the
  // rest come back as versions 1, 2 and 11, and the gap after 2 is accepted.
  auto got = MigrationsFromFiles({
      {"0011_later.sql", "c"},
      {"README.md", "not a migration"},
      {"0002_b.sql", "b"},
      {"0001_a.sql", "a"},
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].version, 1);
  // The label follows the version number, not the file name: 0001_a.sql gets the label of the
  // baseline.
  EXPECT_EQ((*got)[0].label, "baseline daemon postgres substrate");
  EXPECT_EQ((*got)[1].path, "sql/0002_b.sql");
  EXPECT_EQ((*got)[2].version, 11);
  EXPECT_EQ((*got)[2].label, "");  // no label known for a version this daemon does not know
  EXPECT_EQ((*got)[2].sql, "c");
}

TEST(MigrationsFromFiles, NameWithoutIntegerPrefixFailsTheWholeList) {
  // In turn: no digits before the underscore, no underscore at all, nothing before the underscore,
  // and digits followed by a letter. One such name fails the list even though 0001_a.sql beside it
  // is good.
  for (const char* name : {"x_baseline.sql", "0007.sql", "_0001.sql", "1a_b.sql"}) {
    auto got = MigrationsFromFiles({{"0001_a.sql", "a"}, {name, "b"}});
    EXPECT_FALSE(got.ok()) << name;
  }
}

// A source directory filled with the embedded files, then changed by each case.
class SourceDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const MigrationFile& f : EmbeddedMigrationFiles())
      WriteTestFile(dir_.Join(f.name), f.content);
  }
  TempDir dir_;
};

TEST_F(SourceDirTest, UnchangedSourceAndIgnoredEntriesPass) {
  WriteTestFile(dir_.Join("README.md"), "notes");
  // The name ends in .sql, so the entry has to be passed over for being a directory.
  ASSERT_EQ(mkdir(dir_.Join("old.sql").c_str(), 0700), 0);  // a directory, not a file
  Status s = VerifyMigrationsSHASource(dir_.path());
  EXPECT_TRUE(s.ok()) << s.error().text();
}

TEST_F(SourceDirTest, ReportsTheFirstProblem) {
  // Index 1 is version 2, the file that the "changed file" case overwrites.
  std::string sum2 = base::Sha256Hex(EmbeddedMigrationFiles()[1].content);
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"extra newer file",
       [](const TempDir& d) { WriteTestFile(d.Join("0011_next.sql"), "SELECT 1;\n"); },
       "source migration 0011_next.sql is newer than the embedded Zelo daemon migrations; "
       "rebuild zelo/bin/corvaneld"},
      {"missing fourth file",
       [](const TempDir& d) { unlink(d.Join("0004_dogfood_surgical_recovery.sql").c_str()); },
       "source migration 0004_dogfood_surgical_recovery.sql is missing"},
      {"changed file",
       [](const TempDir& d) {
         WriteTestFile(d.Join("0002_rpc_supervision_apply.sql"), "changed\n");
       },
       "migration 0002_rpc_supervision_apply.sql sha mismatch: embedded=" + sum2 +
           " source=" + base::Sha256Hex("changed\n")},
      {"embedded files are examined before extra ones",
       [](const TempDir& d) {
         // Two problems at once, an extra 0011 and a missing 0010: the expected text names the
         // missing one, which fixes the order of the checks.
         WriteTestFile(d.Join("0011_next.sql"), "SELECT 1;\n");
         unlink(d.Join("0010_artifact_blob_update_trigger.sql").c_str());
       },
       "source migration 0010_artifact_blob_update_trigger.sql is missing"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that one case's change cannot cause the next one's error.
    TempDir dir;
    for (const MigrationFile& f : EmbeddedMigrationFiles())
      WriteTestFile(dir.Join(f.name), f.content);
    c.change(dir);
    Status s = VerifyMigrationsSHASource(dir.path());
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().text(), c.want) << c.what;
  }
}

TEST_F(SourceDirTest, UnreadableDirectoryOrFile) {
  Status missing = VerifyMigrationsSHASource(dir_.Join("nope"));
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 finding index 0 means "starts with"; what follows the prefix is left
  // open.
  EXPECT_EQ(missing.error().text().rfind("read source migration directory: ", 0), 0u)
      << missing.error().text();

  unlink(dir_.Join("0005_repo_local_workflow_state.sql").c_str());
  // A dangling link is still listed in the directory but cannot be opened, so the error is "read"
  // and not "is missing". Unlike a file mode, this also stops a test running as root. The unlink
  // comes first because symlink fails on an existing name.
  ASSERT_EQ(
      symlink(dir_.Join("gone").c_str(), dir_.Join("0005_repo_local_workflow_state.sql").c_str()),
      0);
  Status dangling = VerifyMigrationsSHASource(dir_.path());
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().text().rfind(
                "read source migration 0005_repo_local_workflow_state.sql: ", 0),
            0u)
      << dangling.error().text();
}

TEST(VerifyMigrationsSHASourceAgainst, UsesTheGivenFiles) {
  TempDir dir;
  WriteTestFile(dir.Join("0001_a.sql"), "a");
  // Passing with a single file shows that the given list is compared, not the ten embedded files.
  EXPECT_TRUE(VerifyMigrationsSHASourceAgainst({{"0001_a.sql", "a"}}, dir.path()).ok());
  Status bad = VerifyMigrationsSHASourceAgainst({{"x.sql", "a"}}, dir.path());
  EXPECT_FALSE(bad.ok());  // the embedded set itself cannot be listed
}

TEST(ConnectAndMigrateConfig, NoURLFromAnySource) {
  corvaneld::testing::TempDir home;
  const char* old_env = std::getenv("CORVANEL_DAEMON_DB_URL");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied into strings because setenv and unsetenv may invalidate the pointers getenv returned.
  std::optional<std::string> saved_env =
      old_env ? std::optional<std::string>(old_env) : std::nullopt;
  std::optional<std::string> saved_xdg =
      old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  unsetenv("CORVANEL_DAEMON_DB_URL");
  // Points the configuration lookup at an empty directory, so a developer's own settings cannot
  // supply a URL.
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  Context ctx;
  auto got = ConnectAndMigrate(ctx, "", "test");
  // The environment is restored before the assertions, because a failing ASSERT returns at once
  // and would leave it changed for later tests. This variable needs no else branch: if it was
  // unset before, it still is.
  if (saved_env) setenv("CORVANEL_DAEMON_DB_URL", saved_env->c_str(), 1);
  if (saved_xdg) {
    setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "daemon PostgreSQL URL is not configured");
}

}  // namespace
}  // namespace corvaneld::db
