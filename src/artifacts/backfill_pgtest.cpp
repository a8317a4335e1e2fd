// Blob backfill against the database, real files in a temporary repository and moto_server
// (skipped without it): the dry run and the real one with their row, event and object, the
// answer once a key is recorded, every refusal leaving the row, the events and the bucket as they
// were, and the answers only a bent client gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "artifacts/backfill.h"
#include "artifacts/store_fixture_pgtest.h"
#include "base/crypto.h"
#include "blob/names.h"

namespace corvaneld::artifacts {
namespace {
using namespace corvaneld::runtest;

using corvaneld::testing::WriteTestFile;

// Fixture that gives each test a prepared run, its draft job and a docs directory in the temporary
// repository. Tests seed artifact rows directly in the table and then go through the RPC route, so
// the handler is covered as well.
class BackfillTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only ends that function, so without this test the
    // lines below would run with no environment behind them.
    if (IsSkipped() || HasFatalFailure()) return;
    run_ = Prepare();
    ASSERT_FALSE(run_.empty());
    job_ = JobID(run_, "draft");
    ASSERT_EQ(mkdir(repo_.Join("docs").c_str(), 0755), 0);
  }

  // An artifact row of the draft job as a publication without object storage leaves it.
  void Seed(const std::string& id, const std::string& kind, const std::string& repo_path,
            const std::string& content_sha256, const std::string& job_id = "") {
    // The id doubles as the logical name, so keys in these tests end in the row's id. The blob
    // columns are not named in the insert and stay null. For job_id, empty means the draft job and
    // "-" becomes a null job through NULLIF.
    Exec(
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
        "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
        "created_at) VALUES ($1::text, $2::text, $3::text, NULLIF($4::text, ''), $2::text, "
        "$5::text, $6::text, $7::text, 1, 'create', now())",
        {kRepo, id, run_, job_id == "-" ? "" : (job_id.empty() ? job_ : job_id), kind, repo_path,
         content_sha256});
  }
  // A finding file and its row.
  std::string Finding(const std::string& id, const std::string& path, const std::string& text) {
    // File and row agree when this returns. A test that wants drift overwrites the file
    // afterwards, as art_edited does.
    WriteTestFile(repo_.Join(path), text);
    Seed(id, "finding", path, base::Sha256Hex(text));
    return base::Sha256Hex(text);
  }

  // dry_run is left out when false, so real runs also cover the case of an absent parameter.
  json::Value Backfill(const std::string& id, bool dry_run = false) {
    json::Value params = json::Obj({{"artifact_id", id}});
    if (dry_run) params["dry_run"] = true;
    return Ok("artifact.backfill_blob", std::move(params));
  }
  // "code: message details" of a refused back-fill; never the secret key.
  std::string Refused(const std::string& id, bool dry_run = false) {
    // Turns whatever comes back into one comparable string. An unexpected success or an error that
    // is not an RPC error gets its own prefix, so a mismatch shows what happened instead.
    json::Value params = json::Obj({{"artifact_id", id}});
    if (dry_run) params["dry_run"] = true;
    auto got = Call("artifact.backfill_blob", std::move(params));
    if (got.ok()) return "<succeeded> " + CanonicalText(*got);
    const std::string text = got.error().text();
    EXPECT_EQ(text.find(Secret()), std::string::npos) << text;
    if (got.error().kind() != ErrorKind::kRpc) return "internal_error: " + text;
    std::string out = got.error().code() + ": " + text;
    if (!got.error().details().is_null()) out += " " + CanonicalText(got.error().details());
    return out;
  }

  // A null column shows as "-", so a row that was not back-filled reads "- - -".
  std::string BlobColumns(const std::string& id) {
    return Scalar(
        "SELECT coalesce(blob_key, '-') || ' ' || coalesce(blob_sha256, '-') || ' ' || "
        "coalesce(blob_content_type, '-') AS v FROM corvaneld.artifacts WHERE artifact_id = "
        "$1::text",
        {id});
  }
  // What a refusal must leave as it was: every row's blob columns, the events, the objects.
  std::string Trace() {
    // Three effects in one string: the number of events, the number of rows with a key, and the
    // keys in the bucket. Comparing it before and after a call shows whether the call left a mark
    // in any of them.
    return Scalar(
               "SELECT count(*)::text || ' events, ' || (SELECT count(*) FROM "
               "corvaneld.artifacts WHERE blob_key IS NOT NULL)::text || ' stored' AS v "
               "FROM corvaneld.events") +
           ", keys [" + Keys() + "]";
  }

  std::string run_, job_;
};

// Takes one artifact through its three answers in order. Each step depends on the one before: the
// dry run must leave nothing behind, and the skipped answer needs the key that the real run
// recorded.
TEST_F(BackfillTest, DryRunThenBackfillThenSkipped) {
  const std::string text = "---\nschema_version: corvanel.finding.v1\n---\n# F\n";
  const std::string digest = Finding("art_f", "docs/f.md", text);
  const std::string key = blob::ArtifactKey(run_, job_, "art_f");
  const std::string before = Trace();

  // Serves as the expected answer for both runs, since the real one differs only in its status.
  const json::Value would = json::Obj({{"status", "would_backfill"},
                                       {"artifact_id", "art_f"},
                                       {"blob_key", key},
                                       {"blob_sha256", digest},
                                       {"size_bytes", static_cast<int64_t>(text.size())},
                                       {"kind", "finding"}});
  EXPECT_EQ(CanonicalText(Backfill("art_f", true)), CanonicalText(would));
  // The dry run did all its checks yet added no event, key or object.
  EXPECT_EQ(Trace(), before);

  json::Value done = Backfill("art_f");
  json::Value want = would;
  want["status"] = "backfilled";
  EXPECT_EQ(CanonicalText(done), CanonicalText(want));
  // The content type comes from the .md ending of repo_path. The next two checks read the object
  // back from the store, so the row is not the only evidence.
  EXPECT_EQ(BlobColumns("art_f"), key + " " + digest + " text/markdown; charset=utf-8");
  EXPECT_EQ(client_->GetBytes(ctx(), bucket_, key, digest).value(), text);
  EXPECT_EQ(client_->HeadObject(ctx(), bucket_, key)->ContentType, "text/markdown; charset=utf-8");
  // The event carries the same members as the answer apart from status.
  json::Value payload = want;
  payload.as_object().erase("status");
  EXPECT_EQ(LastPayload("artifact.blob_backfilled"), CanonicalText(payload));
  // The back-fill names run, job and artifact but neither a lease nor a session, so the last two
  // columns must be null.
  EXPECT_EQ(Scalar("SELECT run_id || ' ' || job_id || ' ' || artifact_id || ' ' || "
                   "coalesce(lease_id, '-') || ' ' || coalesce(actor_session_id, '-') AS v FROM "
                   "corvaneld.events WHERE event_type = 'artifact.blob_backfilled'"),
            run_ + " " + job_ + " art_f - -");
  VerifyChain();

  // Once a key is recorded the answer stays, dry run or not, even with the file gone.
  ASSERT_EQ(unlink(repo_.Join("docs/f.md").c_str()), 0);
  const std::string after = Trace();
  for (bool dry : {true, false}) {
    EXPECT_EQ(
        CanonicalText(Backfill("art_f", dry)),
        CanonicalText(json::Obj(
            {{"status", "skipped_already_in_blob"}, {"artifact_id", "art_f"}, {"blob_key", key}})));
  }
  EXPECT_EQ(Trace(), after);

  // A kind no publication writes any more but which was routed: accepted.
  WriteTestFile(repo_.Join("docs/note.txt"), "note");
  Seed("art_note", "progress_note", "docs/note.txt", base::Sha256Hex("note"));
  EXPECT_EQ(Backfill("art_note").find("status")->as_string(), "backfilled");
  EXPECT_EQ(BlobColumns("art_note"), blob::ArtifactKey(run_, job_, "art_note") + " " +
                                         base::Sha256Hex("note") + " text/plain; charset=utf-8");
}

// Each seeded row breaks a particular check, and art_ok breaks none so that it can reach the
// bucket lookup later. The trace is taken after seeding, so it covers only what the refused calls
// do.
TEST_F(BackfillTest, RefusalsLeaveRowEventsAndBucketAlone) {
  const std::string text = "body\n";
  const std::string digest = base::Sha256Hex(text);
  Finding("art_ok", "docs/ok.md", text);
  // The digest is wrong as well, with a character too many, yet the kind must be what is reported.
  // That pins the order of the checks: the file's hash is not consulted for a kind that is not
  // routed.
  Seed("art_decision", "decision", "docs/ok.md", digest + "0");
  Seed("art_nojob", "finding", "docs/ok.md", digest + "1", "-");
  // This path leads back to a file that exists, and the next one holds its two dots inside a file
  // name. Both are refused on the text of the path alone.
  Seed("art_dotted", "finding", "docs/../docs/ok.md", digest);
  Seed("art_twodots", "finding", "docs/a..b.md", digest);
  Seed("art_abs", "finding", "/etc/hostname", digest);
  Finding("art_edited", "docs/edited.md", text + "1");
  // The row keeps the digest of "body\n1" while the file now holds "body\n2", so the two hashes in
  // the expected message differ.
  WriteTestFile(repo_.Join("docs/edited.md"), text + "2");
  Seed("art_gone", "finding", "docs/gone.md", digest);
  // A file replaced by a link to bytes that would even match: refused, never followed.
  testing::TempDir outside;
  WriteTestFile(outside.Join("l.md"), text);
  ASSERT_EQ(symlink(outside.Join("l.md").c_str(), repo_.Join("docs/l.md").c_str()), 0);
  Seed("art_link", "finding", "docs/l.md", digest + "2");
  // Opening a FIFO to read normally waits for a writer, so this case also shows that the read does
  // not hang on one.
  ASSERT_EQ(mkfifo(repo_.Join("docs/pipe.md").c_str(), 0600), 0);
  Seed("art_fifo", "finding", "docs/pipe.md", digest + "3");
  // A logical name (here the row's id) whose key a normalising store would move elsewhere.
  Finding("art_up/..", "docs/up.md", text + "up");

  const std::string before = Trace();
  const std::string root = repo_.path();
  // Canonical text sorts the members, so repo_path comes first here although the code builds the
  // object with repo_root first.
  auto where = [&](const std::string& path) {
    return " {\"repo_path\":\"" + path + "\",\"repo_root\":\"" + root + "\"}";
  };
  const std::string sanitized = "schema_invalid: repo_path must be a sanitized repo-relative path";
  // One refusal per entry: the artifact asked for and the whole expected text, so code, message
  // and details are compared at once.
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"art_none", "not_found: artifact not found: art_none"},
      {"art_decision",
       "invalid_transition: artifact kind \"decision\" is not blob-routed (see blobRoutedKinds); "
       "only finding/synthesis/*_ledger/etc. are eligible for backfill {\"skipped_kind\":"
       "\"decision\"}"},
      {"art_nojob",
       "invalid_transition: artifact row missing run_id / job_id / logical_name / repo_path / "
       "repo_root for blob key derivation"},
      {"art_dotted", sanitized},
      {"art_twodots", sanitized},
      {"art_abs", sanitized},
      {"art_edited",
       "sha256_mismatch: file body sha256 does not match artifact.content_sha256 \u2014 repo file "
       "has drifted from the published artifact {\"file_sha\":\"" +
           base::Sha256Hex(text + "2") + "\",\"repo_path\":\"docs/edited.md\",\"row_sha\":\"" +
           base::Sha256Hex(text + "1") + "\"}"},
      {"art_gone", "file_read_failed: artifact file does not exist" + where("docs/gone.md")},
      {"art_link", "file_read_failed: artifact path must not pass through a symbolic link" +
                       where("docs/l.md")},
      {"art_fifo", "file_read_failed: artifact file is not a regular file" + where("docs/pipe.md")},
      {"art_up/..", "artifact_error: object key \"runs/" + run_ + "/jobs/" + job_ +
                        "/artifacts/art_up/..\" has an empty, \".\" or \"..\" path segment"},
  };
  for (const auto& c : cases) {
    // Both modes must give the same refusal, because these checks all come before the point where
    // a dry run returns.
    for (bool dry : {true, false}) {
      SCOPED_TRACE(c.id + (dry ? " dry" : ""));
      EXPECT_EQ(Refused(c.id, dry), c.want);
    }
  }
  // One comparison after the loop is enough, since a mark left by any of the calls would still
  // show in the counts or the keys.
  EXPECT_EQ(Trace(), before);

  // Without a bucket (or with the repository removed), a dry run is refused too.
  const std::string no_bucket =
      "blob_disabled: repository repo_run has no blob_bucket configured "
      "{\"repository_id\":\"repo_run\"}";
  // art_ok passes the row and file checks, so the missing bucket is what stops it. The bucket is
  // then restored, so that the next refusal can only come from the repository's state.
  SetBucket("");
  EXPECT_EQ(Refused("art_ok", true), no_bucket);
  SetBucket(bucket_);
  Exec("UPDATE corvaneld.repositories SET state = 'removed'");
  EXPECT_EQ(Refused("art_ok"), no_bucket);
  Exec("UPDATE corvaneld.repositories SET state = 'active'");

  // From here on there is no client, yet the two requests below must still be refused for their
  // parameters, which shows that those are checked first.
  UseClient(nullptr);
  EXPECT_EQ(Refused("art_ok"),
            "blob_disabled: daemon is not configured for blob storage (CORVANEL_BLOB_ENDPOINT "
            "unset)");
  EXPECT_EQ(Refusal("artifact.backfill_blob", json::Obj({{"artifact_id", 7}})),
            "schema_invalid: artifact.backfill_blob requires artifact_id");
  // No artifact_id is given either, so the answer shows that the repository is checked before the
  // artifact.
  EXPECT_EQ(Refusal("artifact.backfill_blob", json::Obj({{"repository_id", ""}})),
            "repo_not_registered: daemon RPC route requires repository_id");
  EXPECT_EQ(Trace(), before);
}

// Uses a client that can be told to misreport, to reach the checks made around the upload. Unlike
// the earlier refusals, these happen after the point where a dry run would have returned.
TEST_F(BackfillTest, AnswersOnlyABentStoreGive) {
  const std::string digest = Finding("art_b", "docs/b.md", "bent\n");
  const std::string key = blob::ArtifactKey(run_, job_, "art_b");
  const std::string before = Trace();
  auto bent = UseBentClient();
  // The client reports a digest of 64 f characters, which cannot match the file's, so the call
  // must fail before the row is touched.
  bent->put_digest = std::string(64, 'f');
  EXPECT_EQ(Refused("art_b"), "blob_publish_failed: sha256 mismatch after upload {\"bucket\":\"" +
                                  bucket_ + "\",\"expected\":\"" + digest + "\",\"got\":\"" +
                                  std::string(64, 'f') + "\",\"key\":\"" + key + "\"}");
  bent->put_digest.clear();
  // The file "bent\n" is 5 bytes and the client now claims 1. The digest override is cleared
  // first, so that the size is the only thing wrong.
  bent->stat_size = 1;
  EXPECT_EQ(Refused("art_b"),
            "blob_publish_failed: blob.PutBytes: size mismatch: put=5 stat=1 "
            "{\"bucket\":\"" +
                bucket_ + "\",\"key\":\"" + key + "\"}");
  // The row and the events are as they were; the object stored on the way stays in the bucket.
  EXPECT_EQ(BlobColumns("art_b"), "- - -");
  // The part before ", keys" holds the event and row counts and must be unchanged. Only the key
  // list differs, now holding the one object that was sent.
  EXPECT_EQ(Trace(), before.substr(0, before.find(", keys")) + ", keys [" + key + "]");

  // A logical name no key may carry is refused before anything is sent.
  bent->stat_size = -1;
  WriteTestFile(repo_.Join("docs/c.md"), "c");
  // The newline passes the segment check, which refuses only empty, "." and ".." segments, so the
  // refusal comes from the put step and carries its code. In the expected details the newline
  // appears as an escaped \n.
  Seed("art\nc", "finding", "docs/c.md", base::Sha256Hex("c"));
  EXPECT_EQ(Refused("art\nc"),
            "blob_publish_failed: blob.PutBytes: put: object key holds a control character "
            "{\"bucket\":\"" +
                bucket_ + "\",\"key\":\"" + "runs/" + run_ + "/jobs/" + job_ +
                "/artifacts/art\\nc\"}");
}

}  // namespace
}  // namespace corvaneld::artifacts
