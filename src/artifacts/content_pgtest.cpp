// Artifact content reads over rows written by the test, real files in a temporary repository
// and moto_server (skipped without it): the stored copy always wins over the file, every digest
// check, files replaced by links or FIFOs refused through the safe file layer, paths that leave
// the root refused before anything is opened, and the run listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "artifacts/content.h"
#include "artifacts/read_store_fixture_pgtest.h"
#include "base/crypto.h"

namespace corvaneld::artifacts {
namespace {
using namespace corvaneld::runtest;

using corvaneld::testing::CanonicalText;
using corvaneld::testing::WriteTestFile;
using runtest::kRepo;

class ContentTest : public ReadStoreTest {
 protected:
  void SetUp() override {
    ReadStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    run_ = Prepare();
    ASSERT_FALSE(run_.empty());
    ASSERT_EQ(mkdir(repo_.Join("docs").c_str(), 0755), 0);
  }

  // One artifact row of the run's draft job named after its id; empty blob texts are null.
  void Seed(const std::string& id, const std::string& repo_path, const std::string& content_sha256,
            const std::string& blob_key = "", const std::string& blob_sha256 = "",
            const std::string& blob_content_type = "",
            const std::string& created_at = "2026-05-01T10:00:00Z") {
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
        "created_at, blob_key, blob_sha256, blob_content_type) VALUES ($1::text, $2::text, "
        "$3::text, $4::text, $2::text, 'finding', $5::text, $6::text, 3, 'create', "
        "$7::timestamptz, NULLIF($8::text, ''), NULLIF($9::text, ''), NULLIF($10::text, ''))",
        {kRepo, id, run_, JobID(run_, "draft"), repo_path, content_sha256, created_at, blob_key,
         blob_sha256, blob_content_type});
  }

  json::Value Get(const std::string& id) {
    return Good("artifact.get_content", json::Obj({{"artifact_id", id}}));
  }
  std::string Refused(const std::string& id) {
    return Bad("artifact.get_content", json::Obj({{"artifact_id", id}}));
  }

  std::string run_;
};

TEST_F(ContentTest, RepositoryFilesAreReadSafelyAndVerified) {
  const std::string text = "# A\nbody\n";
  const std::string digest = base::Sha256Hex(text);
  WriteTestFile(repo_.Join("docs/a.md"), text);
  Seed("art_file", "docs/a.md", digest);
  EXPECT_EQ(CanonicalText(Get("art_file")),
            CanonicalText(json::Obj({{"artifact_id", "art_file"},
                                     {"content_type", "application/octet-stream"},
                                     {"body_base64", base::Base64Encode(text)},
                                     {"sha256", digest},
                                     {"verified", true},
                                     {"source", "repo_path"}})));
  // Without object storage a file-backed artifact reads the same.
  UseClient(nullptr);
  EXPECT_EQ(Get("art_file").find("source")->as_string(), "repo_path");

  // ".." that stays inside the root is read; nothing is opened for one that leaves it.
  Seed("art_dotted", "docs/../docs/a.md", digest + "");
  EXPECT_EQ(Get("art_dotted").find("sha256")->as_string(), digest);
  Seed("art_escape", "../outside.md", digest);
  EXPECT_EQ(
      Refused("art_escape"),
      "artifact_error: artifact repo_path escapes repo_root {\"artifact_id\":\"art_escape\"}");

  // Not recorded: returned unverified. Empty: an empty body.
  WriteTestFile(repo_.Join("docs/free.md"), "");
  Seed("art_free", "docs/free.md", "");
  json::Value free = Get("art_free");
  EXPECT_EQ(free.find("body_base64")->as_string(), "");
  EXPECT_EQ(free.find("sha256")->as_string(), "");
  EXPECT_FALSE(free.find("verified")->as_bool());

  // Edited after publication.
  WriteTestFile(repo_.Join("docs/a.md"), text + "edit\n");
  EXPECT_EQ(Refused("art_file"), "artifact_error: repo_path sha256 mismatch {\"expected\":\"" +
                                     digest + "\",\"got\":\"" + base::Sha256Hex(text + "edit\n") +
                                     "\"}");

  // Replaced by a link to a file outside (whose bytes would even match), or reached through a
  // linked directory: refused, never followed.
  testing::TempDir outside;
  WriteTestFile(outside.Join("a.md"), text);
  ASSERT_EQ(unlink(repo_.Join("docs/a.md").c_str()), 0);
  ASSERT_EQ(symlink(outside.Join("a.md").c_str(), repo_.Join("docs/a.md").c_str()), 0);
  const std::string link = "artifact_error: artifact path must not pass through a symbolic link";
  EXPECT_EQ(Refused("art_file"), link);
  ASSERT_EQ(symlink(outside.path().c_str(), repo_.Join("linked").c_str()), 0);
  Seed("art_via_dir", "linked/a.md", digest);
  EXPECT_EQ(Refused("art_via_dir"), link);

  // A FIFO is never opened for reading; a directory and a missing file answer as such.
  ASSERT_EQ(mkfifo(repo_.Join("docs/pipe.md").c_str(), 0600), 0);
  Seed("art_fifo", "docs/pipe.md", digest + "0");
  EXPECT_EQ(Refused("art_fifo"), "artifact_error: artifact file is not a regular file");
  Seed("art_dir", "docs", digest + "1");
  EXPECT_EQ(Refused("art_dir"), "artifact_error: read " + repo_.Join("docs") + ": is a directory");
  Seed("art_gone", "docs/gone.md", digest);
  EXPECT_EQ(Refused("art_gone"),
            "not_found: artifact body file does not exist on disk "
            "{\"artifact_id\":\"art_gone\",\"repo_path\":\"docs/gone.md\"}");
  Seed("art_nopath", "", digest + "2");
  EXPECT_EQ(Refused("art_nopath"),
            "artifact_error: artifact has neither blob_key nor repo_path "
            "{\"artifact_id\":\"art_nopath\"}");

  EXPECT_EQ(Refused("art_none"), "not_found: artifact not found: art_none");
  EXPECT_EQ(Bad("artifact.get_content", json::Obj({{"artifact_id", 7}})),
            "schema_invalid: artifact.get_content requires artifact_id");
  EXPECT_EQ(Bad("artifact.get_content", json::Obj({{"repository_id", ""}})),
            "repo_not_registered: daemon RPC route requires repository_id");
  Exec("UPDATE corvaneld.repositories SET state = 'removed'");
  EXPECT_EQ(Refused("art_free"), "not_found: repository not registered: repo_run");
}

TEST_F(ContentTest, StoredCopiesAlwaysWinAndAreVerified) {
  const std::string text = "stored body\n";
  const std::string digest = base::Sha256Hex(text);
  const std::string key = "runs/r/jobs/j/artifacts/stored";
  ASSERT_TRUE(client_->PutBytes(ctx(), bucket_, key, "text/markdown", text).ok());
  // The file in the repository differs: the store is read all the same.
  WriteTestFile(repo_.Join("docs/s.md"), "other bytes\n");
  Seed("art_blob", "docs/s.md", digest, key, digest, "text/markdown; charset=utf-8");
  EXPECT_EQ(CanonicalText(Get("art_blob")),
            CanonicalText(json::Obj({{"artifact_id", "art_blob"},
                                     {"content_type", "text/markdown; charset=utf-8"},
                                     {"body_base64", base::Base64Encode(text)},
                                     {"sha256", digest},
                                     {"verified", true},
                                     {"source", "blob"}})));
  // No blob digest recorded: checked against the content digest; no type: octet-stream.
  Seed("art_blob2", "docs/s2.md", digest, key, "", "");
  json::Value second = Get("art_blob2");
  EXPECT_EQ(second.find("sha256")->as_string(), digest);
  EXPECT_EQ(second.find("content_type")->as_string(), "application/octet-stream");

  const std::string where = "{\"bucket\":\"" + bucket_ + "\",\"key\":\"" + key + "\"}";
  const std::string other = std::string(64, 'a');
  Seed("art_drift", "docs/s3.md", digest, key, other, "");
  EXPECT_EQ(Refused("art_drift"), "blob_read_failed: blob.GetBytes: sha256 mismatch: expected=" +
                                      other + " got=" + digest + " " + where);
  Seed("art_nodigest", "docs/s4.md", "", key, "", "");
  EXPECT_EQ(Refused("art_nodigest"), "blob_read_failed: blob.GetBytes: empty expectedSha256 for " +
                                         bucket_ + "/" + key + " " + where);
  Seed("art_lost", "docs/s5.md", digest, "runs/r/jobs/j/artifacts/lost", digest, "");
  EXPECT_TRUE(Refused("art_lost").starts_with("blob_read_failed: blob.GetBytes: read: "))
      << Refused("art_lost");

  // Never a fall-back to the file.
  SetBucket("");
  EXPECT_EQ(Refused("art_blob"),
            "blob_disabled: artifact art_blob references blob storage but repository repo_run has "
            "no blob_bucket configured {\"blob_key\":\"" +
                key + "\"}");
  UseClient(nullptr);
  EXPECT_EQ(Refused("art_blob"),
            "blob_disabled: artifact art_blob references blob storage but the daemon is configured "
            "without CORVANEL_BLOB_ENDPOINT {\"blob_key\":\"" +
                key + "\"}");
}

// The encoded body is charged to the request before it is made, from the file's size or the
// object's announced length: twelve bytes take sixteen, which a share of fifteen refuses before
// anything is encoded, and a share of sixteen grants exactly.
TEST_F(ContentTest, BodiesAreChargedToTheRequestsShareOfTheBudget) {
  const std::string text = "twelve bytes";
  const std::string digest = base::Sha256Hex(text);
  WriteTestFile(repo_.Join("docs/c.md"), text);
  Seed("art_charged", "docs/c.md", digest);
  const std::string key = "runs/r/jobs/j/artifacts/charged";
  ASSERT_TRUE(client_->PutBytes(ctx(), bucket_, key, "text/plain", text).ok());
  Seed("art_charged_blob", "docs/c2.md", digest, key, digest, "");
  for (const std::string id : {"art_charged", "art_charged_blob"}) {
    testing::CountingCharge tight(15);
    ctx().set_memory_charge(&tight);
    EXPECT_EQ(Refused(id),
              "request_budget_exhausted: daemon RPC answer refused: its 16 bytes do not fit the "
              "daemon's request memory budget now {\"answer_bytes\":16}")
        << id;
    EXPECT_EQ(tight.granted, 0u) << id;
    testing::CountingCharge exact(16);
    ctx().set_memory_charge(&exact);
    EXPECT_EQ(Get(id).find("body_base64")->as_string(), base::Base64Encode(text)) << id;
    EXPECT_EQ(exact.granted, 16u) << id;
    ctx().set_memory_charge(nullptr);
  }
}

TEST_F(ContentTest, ListForRunOldestFirst) {
  Seed("art_late", "docs/l.md", "aa", "runs/x", "bb", "text/plain", "2026-05-01T12:00:00Z");
  Seed("art_early", "docs/e.md", "cc", "", "", "", "2026-05-01T09:00:00Z");
  json::Value listed = Good("artifact.list_for_run", json::Obj({{"run_id", run_}}));
  EXPECT_EQ(listed.find("run_id")->as_string(), run_);
  EXPECT_EQ(CanonicalText(*listed.find("count")), "2");
  const json::Array& items = listed.find("items")->as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("artifact_id")->as_string(), "art_early");
  EXPECT_EQ(CanonicalText(items[1]),
            CanonicalText(json::Obj({{"artifact_id", "art_late"},
                                     {"run_id", run_},
                                     {"job_id", JobID(run_, "draft")},
                                     {"session_id", json::Value()},
                                     {"logical_name", "art_late"},
                                     {"artifact_kind", "finding"},
                                     {"repo_path", "docs/l.md"},
                                     {"content_sha256", "aa"},
                                     {"size_bytes", 3},
                                     {"publish_mode", "create"},
                                     {"created_at", "2026-05-01T12:00:00Z"},
                                     {"author_line", json::Value()},
                                     {"blob_key", "runs/x"},
                                     {"blob_sha256", "bb"},
                                     {"blob_content_type", "text/plain"}})));
  // A run without artifacts, one that does not exist, another repository's: nothing.
  for (const std::string& run : {Prepare(), std::string("run_none")}) {
    json::Value empty = Good("artifact.list_for_run", json::Obj({{"run_id", run}}));
    EXPECT_EQ(CanonicalText(empty),
              CanonicalText(json::Obj(
                  {{"run_id", run}, {"count", 0}, {"items", json::Value::EmptyArray()}})));
  }
  testing::TempDir other;
  SeedRepository("repo_other", other.path());
  EXPECT_EQ(CanonicalText(*Good("artifact.list_for_run",
                                json::Obj({{"repository_id", "repo_other"}, {"run_id", run_}}))
                               .find("count")),
            "0");
  for (json::Value bad : {json::Value(""), json::Value(7), json::Value()}) {
    EXPECT_EQ(Bad("artifact.list_for_run", json::Obj({{"run_id", bad}})),
              "schema_invalid: artifact.list_for_run requires run_id");
  }
}

}  // namespace
}  // namespace corvaneld::artifacts
