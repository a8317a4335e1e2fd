/*
 * Runs archive.create against a real database and a repository directory on disk, then checks the
 * files by content and by directory listing. The fixture prepares one started run with a session
 * and a blocker whose values are awkward for the JSON writers. The first test calls the handler
 * directly over a connection pool of its own; the others go through the fixture's request helpers.
 * The refusal test compares listings from before and after, so a refused request that still wrote
 * something would show.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_check.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "views/archive.h"
#include "views/views_fixture_pgtest.h"

namespace corvaneld::runtest {
namespace {

using testing::ReadTestFile;
using testing::WriteTestFile;

class ArchiveTest : public RunEngineTest {
 protected:
  void SetUp() override {
    RunEngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp() only returns from that function, so it has to
    // be tested here before a run is prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    run_ = Prepare();
    ASSERT_FALSE(run_.empty());
    Ok("run.start", json::Obj({{"run_id", run_}}));
    SeedSession(run_, "sess_a");
    // Text the JSON writers treat specially, a jsonb float and a time with a fraction.
    Exec(
        "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, severity, "
        "blocker_kind, description, state, created_at, payload_json) VALUES ($1::text, 'blk_a', "
        "$2::text, 'warning', 'k', $3::text, 'open', '2026-05-01T10:00:00.987654Z', "
        "'{\"f\": 1.5, \"n\": 3, \"s\": \"<&>\"}'::jsonb)",
        {kRepo, run_, "a<b&c\u2028d"});
  }

  json::Value Archive(const std::string& out) {
    return Ok("archive.create", json::Obj({{"run_id", run_}, {"out", out}}));
  }

  json::Value VerifyArchive(const std::string& dir) { return testing::VerifyRunArchive(dir); }

  std::string run_;
};

// The seeded blocker time 10:00:00.987654Z must come out as 15:30:00+05:30: five and a half hours
// later on the clock, with the fraction cut and not rounded up to 15:30:01.
TEST_F(ArchiveTest, ArchiveFilesMatchTheirManifestUnderANonUtcSession) {
  // A session offset of +05:30: times keep the offset the database delivers them in.
  Exec("ALTER DATABASE " + database_name() + " SET timezone TO 'Asia/Kolkata'");
  // Opened after the ALTER DATABASE, since PostgreSQL applies such a setting only to sessions that
  // start later.
  auto pool = db::Connect(ctx(), url(), "archive-tz");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  rpc::Envelope env;
  env.method = "archive.create";
  env.params = json::Obj({{"repository_id", kRepo}, {"run_id", run_}, {"out", "archives/run1"}});
  auto got = views::HandleArchiveCreate(ctx(), pool->runner(), env);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(CanonicalText(*got->find("out")), "\"archives/run1\"");
  EXPECT_EQ(CanonicalText(*got->find("manifest_path")), "\"archives/run1/manifest.json\"");
  EXPECT_EQ(CanonicalText(*got->find("status")), "\"archived\"");

  const std::string dir = repo_.Join("archives/run1");
  const json::Value manifest = VerifyArchive(dir);
  EXPECT_EQ(CanonicalText(*got->find("bundle_sha256")),
            CanonicalText(*manifest.find("bundle_sha256")));
  EXPECT_EQ(CanonicalText(*got->find("row_counts")), CanonicalText(*manifest.find("row_counts")));
  EXPECT_EQ(Listing(dir),
            "artifacts.jsonl blockers.jsonl command_requests.jsonl events.jsonl "
            "job_dependencies.jsonl job_worktrees.jsonl jobs.jsonl leases.jsonl manifest.json "
            "process_executions.jsonl process_supervisor_pointers.jsonl "
            "process_supervisors.jsonl queue_messages.jsonl run.json sessions.jsonl "
            "verdicts.jsonl work_packets.jsonl workflow_snapshot.json");
  for (const auto& [key, want] : std::vector<std::pair<const char*, std::string>>{
           {"schema_version", "\"corvanel.run_archive.v1\""},
           {"corvanel_version", "\"unknown\""},
           {"archive_kind", "\"run\""},
           {"archive_contract_version", "1"},
           {"repository_id", "\"repo_run\""},
           {"run_id", "\"" + run_ + "\""}}) {
    EXPECT_EQ(CanonicalText(*manifest.find(key)), want) << key;
  }
  EXPECT_EQ(CanonicalText(*manifest.find("repo_root")), "\"" + repo_.path() + "\"");
  const json::Value& counts = *manifest.find("row_counts");
  // The 15 JSON-lines kinds plus run and workflow_snapshot make 17. The listing above has 18 names
  // because the manifest has no count of its own.
  EXPECT_EQ(counts.as_object().size(), 17u);
  EXPECT_EQ(CanonicalText(*counts.find("jobs")), "3");
  EXPECT_EQ(CanonicalText(*counts.find("job_dependencies")), "2");
  EXPECT_EQ(CanonicalText(*counts.find("blockers")), "1");
  EXPECT_EQ(CanonicalText(*counts.find("verdicts")), "0");
  // A table without rows for the run still leaves its file, holding one newline.
  EXPECT_EQ(ReadTestFile(dir + "/verdicts.jsonl"), "\n");

  // Written as they are: "<" and "&" plain, U+2028 escaped, the jsonb numbers in their
  // shortest form, the time in whole seconds at the session's offset.
  EXPECT_EQ(ReadTestFile(dir + "/blockers.jsonl"),
            "{\"blocker_id\":\"blk_a\",\"blocker_kind\":\"k\",\"created_at\":"
            "\"2026-05-01T15:30:00+05:30\",\"description\":\"a<b&c\\u2028d\",\"job_id\":null,"
            "\"payload_json\":{\"f\":1.5,\"n\":3,\"s\":\"<&>\"},\"repository_id\":\"repo_run\","
            "\"resolved_at\":null,\"run_id\":\"" +
                run_ + "\",\"session_id\":null,\"severity\":\"warning\",\"state\":\"open\"}\n");
  const std::string run_json = ReadTestFile(dir + "/run.json");
  EXPECT_EQ(run_json.substr(0, 4), "{\n  ");
  EXPECT_EQ(run_json.back(), '\n');
  EXPECT_NE(run_json.find("\"run_id\": \"" + run_ + "\""), std::string::npos);
  EXPECT_EQ(ReadTestFile(dir + "/manifest.json").find("\\u003c"), std::string::npos);
  EXPECT_NE(ReadTestFile(dir + "/manifest.json").find("\"generated_at\": \""), std::string::npos);
}

TEST_F(ArchiveTest, ASecondArchiveReplacesTheFirstAndLeavesOtherFiles) {
  ASSERT_EQ(mkdir(repo_.Join("arch").c_str(), 0755), 0);
  // This is not an archive file name, so it neither blocks the archive nor is touched by it.
  WriteTestFile(repo_.Join("arch/notes.txt"), "mine\n");
  Archive("arch");
  const std::string first_blockers = ReadTestFile(repo_.Join("arch/blockers.jsonl"));
  // Changes one archived row, so an unchanged blockers.jsonl would show that the second archive
  // did not replace the first.
  Exec("UPDATE corvaneld.blockers SET state = 'resolved' WHERE blocker_id = 'blk_a'");
  // Accepted because the first call left a manifest with the run archive's schema_version.
  const json::Value again = Archive("arch");
  VerifyArchive(repo_.Join("arch"));
  EXPECT_NE(ReadTestFile(repo_.Join("arch/blockers.jsonl")), first_blockers);
  EXPECT_EQ(ReadTestFile(repo_.Join("arch/notes.txt")), "mine\n");
  EXPECT_EQ(Listing(repo_.Join("arch")).find(".tmp"), std::string::npos);

  // The repository root itself, and a directory name that merely begins like .corvanel.
  EXPECT_EQ(CanonicalText(*Archive(".").find("manifest_path")), "\"manifest.json\"");
  EXPECT_EQ(CanonicalText(*Archive(".corvanelx").find("out")), "\".corvanelx\"");
}

TEST_F(ArchiveTest, RefusedTargetsWriteNothing) {
  testing::TempDir outside;
  // The link leads out of the repository, so following it would write into the outside directory,
  // whose listing must still be empty at the end.
  ASSERT_EQ(symlink(outside.path().c_str(), repo_.Join("link").c_str()), 0);
  WriteTestFile(repo_.Join("plain"), "x");
  ASSERT_EQ(mkdir(repo_.Join("foreign").c_str(), 0755), 0);
  // An archive file name with no manifest beside it.
  WriteTestFile(repo_.Join("foreign/run.json"), "{\"mine\": true}\n");
  ASSERT_EQ(mkdir(repo_.Join("fake").c_str(), 0755), 0);
  // A manifest is there, but its schema_version is not the run archive's.
  WriteTestFile(repo_.Join("fake/manifest.json"), "{\"schema_version\": \"other\"}\n");
  ASSERT_EQ(mkdir(repo_.Join("odd").c_str(), 0755), 0);
  // The manifest written next has the right schema_version, so only the directory standing under
  // the name of an archive file can cause the refusal.
  ASSERT_EQ(mkdir(repo_.Join("odd/events.jsonl").c_str(), 0755), 0);
  WriteTestFile(repo_.Join("odd/manifest.json"),
                "{\"schema_version\": \"corvanel.run_archive.v1\"}");
  // The listings are joined by "|", so one comparison covers four directories, and the part before
  // the first "|" is the repository root's alone, which the last check uses.
  const std::string before = Listing(repo_.path()) + "|" + Listing(repo_.Join("foreign")) + "|" +
                             Listing(repo_.Join("fake")) + "|" + Listing(repo_.Join("odd"));

  struct Case {
    std::string out;
    std::string refusal;
  };
  // Among the paths, a/../../x climbs above the root, and a/../.corvanel/x reaches the reserved
  // directory only once the ".." is resolved. The NUL case passes the length 3, because a string
  // built from the bare literal would end at the NUL. The targets foreign, fake and odd have
  // acceptable paths and fail on what the directories hold.
  const std::vector<Case> cases = {
      {"../x", "path_outside_scope: path must stay inside the repository"},
      {"a/../../x", "path_outside_scope: path must stay inside the repository"},
      {"/tmp/x", "path_outside_scope: path must be repo-relative"},
      {"a/../.corvanel/x", "path_outside_scope: path must not be under .corvanel"},
      {".corvanel", "path_outside_scope: path must not be under .corvanel"},
      {".git/archive", "path_outside_scope: path must not be under .git"},
      {"plain", "path_outside_scope: --out must be a directory"},
      {"plain/sub", "path_outside_scope: path must not pass through a file: plain"},
      {"link", "path_outside_scope: path must not pass through a symbolic link: link"},
      {"link/deeper", "path_outside_scope: path must not pass through a symbolic link: link"},
      {std::string("a\0b", 3), "path_outside_scope: path must not contain a NUL byte"},
      {"foreign", "path_conflict: archive target holds files that are not a run archive"},
      {"fake", "path_conflict: archive target holds files that are not a run archive"},
      {"odd", "path_conflict: archive target holds files that are not a run archive"},
      {"", "schema_invalid: archive.create requires out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("archive.create", json::Obj({{"run_id", run_}, {"out", c.out}})), c.refusal)
        << c.out;
  }
  EXPECT_EQ(Listing(repo_.path()) + "|" + Listing(repo_.Join("foreign")) + "|" +
                Listing(repo_.Join("fake")) + "|" + Listing(repo_.Join("odd")),
            before);
  EXPECT_EQ(Listing(outside.path()), "");

  // The target is acceptable here, so the unknown run is what gets refused.
  EXPECT_EQ(Refusal("archive.create", json::Obj({{"run_id", "run_none"}, {"out", "x"}})),
            "not_found: run not found: run_none");
  EXPECT_EQ(Refusal("archive.create", json::Obj({{"out", "x"}})),
            "schema_invalid: archive.create requires run_id");
  // Comes last, because from here on requests for this repository are refused, even this one with
  // a valid run and target.
  Exec("UPDATE corvaneld.repositories SET state = 'missing' WHERE repository_id = $1::text",
       {kRepo});
  EXPECT_EQ(Refusal("archive.create", json::Obj({{"run_id", run_}, {"out", "x"}})),
            "repo_not_registered: repository is not registered: repo_run");
  // The three calls above named x as their target, so its absence from the root shows that the
  // directory is not made before the request has passed its checks.
  EXPECT_EQ(Listing(repo_.path()), before.substr(0, before.find('|')));
}

}  // namespace
}  // namespace corvaneld::runtest
