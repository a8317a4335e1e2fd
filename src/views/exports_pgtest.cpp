/*
 * Drives evidence.export, run.summary and corpus.export against a real database and a repository
 * on disk. The fixture leaves one started run behind, and the tests add artifacts to it through
 * direct inserts with predictable ids and times, so the expected order can be worked out by hand.
 * The evidence test compares three views of one export: the reply, the bytes on disk and the JSON
 * embedded in them. The others cover refused targets, the summary without a blob client, and how
 * the corpus reads its limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "views/doctor.h"
#include "views/views_fixture_pgtest.h"

namespace corvaneld::runtest {
namespace {

using testing::ReadTestFile;
using testing::WriteTestFile;

// Gives each test a prepared and started run in run_, so the expected state in replies is
// "running".
class ExportsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal assertion in the base SetUp returns only from that function, so it has to be
    // checked here before Prepare() uses the store.
    if (IsSkipped() || HasFatalFailure()) return;
    run_ = Prepare();
    ASSERT_FALSE(run_.empty());
    Ok("run.start", json::Obj({{"run_id", run_}}));
  }

  // `count` artifact rows of the run's draft job, one second apart from 10:00 on, named a<i>.
  void SeedArtifacts(int count, const std::string& run_id) {
    // The zero-padded number makes text order equal numeric order, and g is also the offset in
    // seconds: g = 600 gives art_<run>_0600 at 10:10:00. lpad cuts longer numbers to four
    // characters, so a count above 9999 would produce duplicate ids. The angle brackets in
    // logical_name are there for the escaping check of the evidence file.
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
        "created_at) SELECT $1::text, 'art_' || $2::text || '_' || lpad(g::text, 4, '0'), "
        "$2::text, 'job_' || $2::text || '_draft', '<a' || g || '>', 'handoff', 'docs/a' || g, "
        "md5(g::text), 1, 'create', '2026-05-01T10:00:00Z'::timestamptz + "
        "make_interval(secs => g) FROM generate_series(1, $3::int) g",
        {kRepo, run_id, count});
  }

  // Collects the text at `key` from each row in reply order, so callers can check sorting as well
  // as content. Each row must have the key, because the result of find is dereferenced directly.
  static std::vector<std::string> Ids(const json::Value& rows, const char* key) {
    std::vector<std::string> out;
    for (const json::Value& r : rows.as_array()) out.push_back(r.find(key)->as_string());
    return out;
  }

  std::string run_;
};

TEST_F(ExportsTest, EvidenceFileEmbedsTheSnapshot) {
  // 600 rows exceed the 500 that the export embeds, so the oldest hundred, 0001 to 0100, must drop
  // out and 0101 becomes the last id.
  SeedArtifacts(600, run_);
  const json::Value got =
      Ok("evidence.export", json::Obj({{"run_id", run_}, {"path", "out/e.md"}}));
  EXPECT_EQ(CanonicalText(*got.find("status")), "\"exported\"");
  EXPECT_EQ(CanonicalText(*got.find("path")), "\"out/e.md\"");
  const std::string bytes = ReadTestFile(repo_.Join("out/e.md"));
  // The hash and size are recomputed from the file on disk, which ties the reply to what was
  // really written. CanonicalText keeps the JSON quotes, hence the added ones.
  EXPECT_EQ(CanonicalText(*got.find("sha256")), "\"" + base::Sha256Hex(bytes) + "\"");
  EXPECT_EQ(CanonicalText(*got.find("bytes")), std::to_string(bytes.size()));

  // The 500 newest artifacts, newest first.
  const std::vector<std::string> ids = Ids(*got.find("artifacts"), "artifact_id");
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(ids.front(), "art_" + run_ + "_0600");
  EXPECT_EQ(ids.back(), "art_" + run_ + "_0101");
  // The doctor ran with the request and wrote its probe.
  EXPECT_EQ(CanonicalText(*got.find("doctor")->find("blob")->find("bucket_status")), "\"ok\"");
  EXPECT_NE(Keys().find(views::kDoctorProbeKey), std::string::npos);

  // The expected head runs on into the JSON up to its first key, which also pins the two-space
  // indentation and the fence.
  const std::string head = "# Corvanel Evidence Export\n\n- run_id: `" + run_ +
                           "`\n- state: `running`\n- branch: `feature/x`\n\n## "
                           "Snapshot\n\n```json\n{\n  \"artifacts\": [\n";
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  const std::string tail = "\n}\n```\n";
  // Has to be fatal: with a shorter file the unsigned subtraction below would wrap around and
  // substr would throw.
  ASSERT_GT(bytes.size(), head.size() + tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  // The opening fence with its line feed is 8 characters and the closing one is 4. What lies
  // between is the JSON plus a final line feed, which the parser takes as whitespace.
  const size_t json_at = bytes.find("```json\n") + 8;
  auto snapshot = json::Parse(bytes.substr(json_at, bytes.size() - 4 - json_at));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
  json::Value want = got;
  // These five keys belong to the reply alone. The hash and size describe the finished file, so
  // they cannot be part of its own content; without them the reply must equal the embedded
  // snapshot.
  for (const char* key : {"status", "run_id", "path", "sha256", "bytes"}) {
    want.as_object().erase(key);
  }
  EXPECT_EQ(CanonicalText(*snapshot), CanonicalText(want));
  // Names such as <a600> must reach the Markdown file with their angle brackets as JSON escapes,
  // never raw.
  EXPECT_EQ(bytes.find("<a"), std::string::npos);
  EXPECT_NE(bytes.find("\\u003ca600\\u003e"), std::string::npos);
  EXPECT_EQ(CanonicalText(*got.find("runs")),
            CanonicalText(json::Arr({json::Obj({{"branch_name", "feature/x"},
                                                {"completed_at", json::Value()},
                                                {"run_id", run_},
                                                {"state", "running"}})})));

  // A later export replaces the earlier one; a run without a branch has no branch line.
  Exec("UPDATE corvaneld.runs SET branch_name = NULL WHERE run_id = $1::text", {run_});
  Ok("evidence.export", json::Obj({{"run_id", run_}, {"path", "out/e.md"}}));
  EXPECT_NE(ReadTestFile(repo_.Join("out/e.md")).find("- state: `running`\n\n## Snapshot"),
            std::string::npos);
  // The directory holds just the target, so neither export left a temporary file beside it.
  EXPECT_EQ(Listing(repo_.Join("out")), "e.md");
}

// Runs each bad target against a repository prepared with links, a plain file and a directory,
// then checks that nothing changed. Several cases pair a bad path with the unknown run run_none
// and still expect the path refusal, which fixes the order: those path checks come before the run
// lookup.
TEST_F(ExportsTest, RefusedEvidenceTargetsWriteNothing) {
  testing::TempDir outside;
  WriteTestFile(outside.Join("victim.md"), "keep\n");
  ASSERT_EQ(symlink(outside.path().c_str(), repo_.Join("linkdir").c_str()), 0);
  ASSERT_EQ(symlink(outside.Join("victim.md").c_str(), repo_.Join("linkfile.md").c_str()), 0);
  WriteTestFile(repo_.Join("README.md"), "# Project\n");
  WriteTestFile(repo_.Join("almost.md"), "# Corvanel Evidence Export");  // no line feed
  ASSERT_EQ(mkdir(repo_.Join("docs").c_str(), 0755), 0);
  // Taken after the setup, so a file left by a refused export in the root or in docs shows up as a
  // difference.
  const std::string before = Listing(repo_.path()) + "|" + Listing(repo_.Join("docs"));

  struct Case {
    std::string path;
    // An empty run stands for the fixture's run_, so that the refusal can only come from the path.
    std::string run;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"/tmp/e.md", "run_none", "path_outside_scope: path must be repo-relative"},
      {"docs/../../e.md", "run_none", "path_outside_scope: path must stay inside the repository"},
      {".corvanel/e.md", "run_none", "path_outside_scope: path must not be under .corvanel"},
      {".git/e.md", "run_none", "path_outside_scope: path must not be under .git"},
      {"docs", "run_none", "path_outside_scope: --path must be a file"},
      {".", "run_none", "path_outside_scope: --path must be a file"},
      {"linkdir/victim.md", "",
       "path_outside_scope: path must not pass through a symbolic link: linkdir"},
      {"linkfile.md", "",
       "path_outside_scope: path must not pass through a symbolic link: linkfile.md"},
      {"README.md/e.md", "", "path_outside_scope: path must not pass through a file: README.md"},
      {"README.md", "", "path_conflict: evidence target exists and is not an evidence export"},
      {"almost.md", "", "path_conflict: evidence target exists and is not an evidence export"},
      {"docs/e.md", "run_none", "not_found: run not found: run_none"},
      {"", "", "schema_invalid: evidence.export requires path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal("evidence.export",
                      json::Obj({{"run_id", c.run.empty() ? run_ : c.run}, {"path", c.path}})),
              c.refusal)
        << c.path;
  }
  EXPECT_EQ(Refusal("evidence.export", json::Obj({{"path", "e.md"}})),
            "schema_invalid: evidence.export requires run_id");
  EXPECT_EQ(Listing(repo_.path()) + "|" + Listing(repo_.Join("docs")), before);
  // Listings compare names only, so the contents of the files that were aimed at are checked
  // separately.
  EXPECT_EQ(ReadTestFile(outside.Join("victim.md")), "keep\n");
  EXPECT_EQ(ReadTestFile(repo_.Join("README.md")), "# Project\n");
}

TEST_F(ExportsTest, RunSummaryEmbedsTheDoctor) {
  // Without a client the doctor's blob section shrinks to configured: false, and the summary must
  // still succeed.
  UseClient(nullptr);
  SeedArtifacts(2, run_);
  const json::Value got = Ok("run.summary", json::Obj({{"run_id", run_}}));
  EXPECT_EQ(CanonicalText(*got.find("doctor")->find("blob")), R"({"configured":false})");
  std::vector<std::string> jobs = Ids(*got.find("jobs"), "workflow_job_id");
  // Sorted here because the test does not fix the order of jobs; the artifacts below are compared
  // as they come, oldest first, the reverse of the evidence export.
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, (std::vector<std::string>{"build", "draft", "review"}));
  EXPECT_EQ(Ids(*got.find("artifacts"), "artifact_id"),
            (std::vector<std::string>{"art_" + run_ + "_0001", "art_" + run_ + "_0002"}));
  EXPECT_EQ(CanonicalText(*got.find("verdicts")), "[]");
  const json::Value& run = *got.find("run");
  // Pins the number of fields, so adding or dropping one in the run object fails here.
  EXPECT_EQ(run.as_object().size(), 9u);
  EXPECT_EQ(CanonicalText(*run.find("state")), "\"running\"");
  EXPECT_EQ(CanonicalText(*got.find("jobs")->as_array()[0].find("attempt")), "1");

  EXPECT_EQ(Refusal("run.summary", json::Obj({{"run_id", "run_none"}})),
            "not_found: run not found");
  EXPECT_EQ(Refusal("run.summary", json::Obj({})), "schema_invalid: run.summary requires run_id");
}

// Seeds 1203 artifacts over two runs, more than the largest limit, so each case is cut by its
// limit and not by a lack of rows.
TEST_F(ExportsTest, CorpusExportIsNewestFirstWithinItsLimit) {
  const std::string other = Prepare();
  SeedArtifacts(1200, run_);
  SeedArtifacts(3, other);
  struct Case {
    json::Value limit;  // null: absent
    size_t rows;
  };
  // The fallback and the maximum are both 1000, so 0, -4, "seven" and 5000 look alike here. The
  // fraction of 2.9 is dropped to give 2, and the text "7" counts as a number.
  const std::vector<Case> cases = {
      {json::Value(), 1000},
      {json::Value::NumberText("0"), 1000},
      {json::Value::NumberText("5000"), 1000},
      {json::Value::NumberText("10"), 10},
      {json::Value::NumberText("2.9"), 2},
      {json::Value("7"), 7},
      {json::Value("seven"), 1000},
      {json::Value::NumberText("-4"), 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CanonicalText(c.limit));
    json::Value params = json::Obj({});
    // The null case leaves the key out altogether, which tests an absent limit and not an explicit
    // null.
    if (!c.limit.is_null()) params["limit"] = c.limit;
    const json::Value got = Ok("corpus.export", params);
    EXPECT_EQ(CanonicalText(*got.find("limit")), std::to_string(c.rows));
    EXPECT_EQ(CanonicalText(*got.find("row_count")), std::to_string(c.rows));
    EXPECT_EQ(CanonicalText(*got.find("corpus_contract_version")), "1");
    EXPECT_EQ(CanonicalText(*got.find("repository_id")), "\"repo_run\"");
    const std::vector<std::string> ids = Ids(*got.find("rows"), "artifact_id");
    // Fatal, because front() on an empty list would be undefined.
    ASSERT_EQ(ids.size(), c.rows);
    // Both runs' artifacts share the seconds 1 to 3; the newest second holds the main run's.
    EXPECT_EQ(ids.front(), "art_" + run_ + "_1200");
  }
  // One row is enough to pin the whole shape. The newest is number 1200, and 1200 seconds after
  // 10:00:00 is 10:20:00. Its byline is null since the seed sets no author, and its hash is the
  // md5 text the seed stored.
  const json::Value row = Ok("corpus.export", json::Obj({{"limit", json::Value::NumberText("1")}}));
  EXPECT_EQ(CanonicalText(row.find("rows")->as_array()[0]),
            CanonicalText(json::Obj({{"artifact_id", "art_" + run_ + "_1200"},
                                     {"byline", json::Value()},
                                     {"content_sha256", Scalar("SELECT md5('1200') AS v")},
                                     {"kind", "handoff"},
                                     {"logical_name", "<a1200>"},
                                     {"path", "docs/a1200"},
                                     {"published_at", "2026-05-01T10:20:00Z"},
                                     {"run_id", run_}})));
}

}  // namespace
}  // namespace corvaneld::runtest
