// Artifact contents, blob backfill and the historical corpus through the built daemon's socket
// against a real repository and moto_server (the test skips without it). Findings published while
// the daemon ran without object storage are back-filled once it runs with it, and their objects
// carry the rows' digests; artifact.get_content answers the published bytes from the bucket and
// from the repository file; a link planted in place of an artifact file is refused by both; the
// corpus lists more than a page of keys and fetches a file back byte for byte. No answer and no
// log line carries the store's secret key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "blob/names.h"
#include "chain_check.h"
#include "daemon_harness.h"
#include "store_fixture.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-content-e2e",
  "workflow_version": "1", "name": "Content E2E",
  "branch": {"mode": "auto", "suggested_name": "feature/content"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}},
  "context_docs": [], "parallelism": {},
  "jobs": [{"id": "write", "type": "draft", "role_id": "writer", "lane_id": "main",
            "write_scope": {"allowed_paths": ["findings"]}}],
  "edges": [], "cycles": []}
)";

class ContentE2E : public StoreDaemonTest {
 protected:
  void SetUp() override {
    StoreDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_id_ = Sprintf("repo_content%d", getpid());
    root_ = dir_.Join("repo");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/findings").c_str(), 0755), 0);
    WriteTestFile(root_ + "/workflow.json", kWorkflow);
  }

  // (Re)starts the daemon, with object storage or without, and shakes hands.
  void Start(bool with_storage) {
    const DaemonOptions options = with_storage ? WithStore() : DaemonOptions{};
    if (token_.empty()) {
      StartWithAdminToken(options);
    } else {
      ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
    }
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // No answer carries the store's secret key.
  void CheckAnswer(const json::Value& r) override {
    EXPECT_EQ(CanonicalText(r).find(config_.SecretKey), std::string::npos) << CanonicalText(r);
  }

  std::string root_;
};

TEST_F(ContentE2E, BackfillContentReadsAndCorpusThroughTheSocket) {
  // ---- Without object storage: published, read from the file, nothing to back-fill into.
  Start(false);
  json::Value init = Ok("repo.init", json::Obj({{"path", root_}}));
  ASSERT_EQ(At(init, {"blob_bucket"}).type(), json::Type::kNull) << CanonicalText(init);
  const std::string run_id = StartRun("workflow.json");
  ASSERT_FALSE(HasFailure()) << "the run did not start";
  const std::string session = Str(Ok("session.register", json::Obj({{"run_id", run_id},
                                                                    {"role", "writer"},
                                                                    {"lane", "main"},
                                                                    {"operator_label", "ops"}})),
                                  {"session_id"});
  json::Value claim = Ok("work.claim_next", json::Obj({{"session_id", session}}));
  const std::string job = Str(claim, {"packet", "job", "job_id"});
  const std::string lease = Str(claim, {"packet", "lease", "lease_id"});
  const std::string byline = Str(claim, {"packet", "job", "author", "line"});
  Ok("work.ack", json::Obj({{"session_id", session},
                            {"message_id", Str(claim, {"packet", "lease", "message_id"})},
                            {"lease_id", lease}}));
  auto publish = [&](const std::string& kind, const std::string& name, const std::string& path,
                     const std::string& text) {
    WriteTestFile(root_ + "/" + path, text);
    json::Value r = Ok("artifact.publish", json::Obj({{"session_id", session},
                                                      {"job_id", job},
                                                      {"lease_id", lease},
                                                      {"kind", kind},
                                                      {"logical_name", name},
                                                      {"path", path}}));
    EXPECT_EQ(At(r, {"blob_key"}).type(), json::Type::kNull) << CanonicalText(r);
    return Str(r, {"artifact_id"});
  };
  auto finding = [&](const std::string& body) {
    return "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
           "verdict_intent: accept\n---\n# Finding\n" +
           byline + "\n\n" + body + "\n";
  };
  const std::string text_a = finding("First.");
  const std::string text_b = finding("Second.");
  const std::string art_a = publish("finding", "fa", "findings/a.md", text_a);
  const std::string art_b = publish("finding", "fb", "findings/b.md", text_b);
  const std::string art_h = publish("handoff", "h", "findings/h.json", "{\"x\":1}");

  EXPECT_EQ(Refusal("artifact.backfill_blob", json::Obj({{"artifact_id", art_a}})),
            "blob_disabled: daemon is not configured for blob storage (CORVANEL_BLOB_ENDPOINT "
            "unset)");
  EXPECT_EQ(Refusal("corpus.list_historical_dogfoods", json::Value::EmptyObject()),
            "blob_disabled: daemon is not configured for blob storage");
  json::Value from_file = Ok("artifact.get_content", json::Obj({{"artifact_id", art_a}}));
  EXPECT_EQ(Str(from_file, {"source"}), "repo_path");
  EXPECT_EQ(base::Base64Decode(Str(from_file, {"body_base64"})).value(), text_a);

  // ---- With object storage: the bucket is claimed, the findings back-filled.
  ASSERT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  Start(true);
  json::Value claimed =
      Ok("repo.init", json::Obj({{"path", root_}, {"apply_blob_creation", true}}));
  const std::string bucket = Str(claimed, {"blob_bucket"});
  ASSERT_FALSE(bucket.empty()) << CanonicalText(claimed);

  const std::string key_a = blob::ArtifactKey(run_id, job, "fa");
  json::Value dry =
      Ok("artifact.backfill_blob", json::Obj({{"artifact_id", art_a}, {"dry_run", true}}));
  EXPECT_EQ(Str(dry, {"status"}), "would_backfill");
  EXPECT_EQ(Str(dry, {"blob_key"}), key_a);
  EXPECT_FALSE(store_client_->RemoteSha256(ctx(), bucket, key_a)->Exists);
  json::Value done = Ok("artifact.backfill_blob", json::Obj({{"artifact_id", art_a}}));
  EXPECT_EQ(Str(done, {"status"}), "backfilled");
  const std::string row_sha = Scalar(
      "SELECT content_sha256 AS v FROM corvaneld.artifacts WHERE artifact_id = $1::text", {art_a});
  EXPECT_EQ(row_sha, base::Sha256Hex(text_a));
  EXPECT_EQ(Scalar("SELECT blob_sha256 || ' ' || blob_key AS v FROM corvaneld.artifacts WHERE "
                   "artifact_id = $1::text",
                   {art_a}),
            row_sha + " " + key_a);
  EXPECT_EQ(store_client_->RemoteSha256(ctx(), bucket, key_a)->Sha256, row_sha);
  EXPECT_EQ(Str(Ok("artifact.backfill_blob", json::Obj({{"artifact_id", art_a}})), {"status"}),
            "skipped_already_in_blob");

  // The stored copy answers even once the file has gone.
  ASSERT_EQ(unlink((root_ + "/findings/a.md").c_str()), 0);
  json::Value from_blob = Ok("artifact.get_content", json::Obj({{"artifact_id", art_a}}));
  EXPECT_EQ(Str(from_blob, {"source"}), "blob");
  EXPECT_EQ(Str(from_blob, {"content_type"}), "text/markdown; charset=utf-8");
  EXPECT_EQ(base::Base64Decode(Str(from_blob, {"body_base64"})).value(), text_a);
  json::Value handoff = Ok("artifact.get_content", json::Obj({{"artifact_id", art_h}}));
  EXPECT_EQ(Str(handoff, {"source"}), "repo_path");
  EXPECT_EQ(base::Base64Decode(Str(handoff, {"body_base64"})).value(), "{\"x\":1}");

  // A link planted in place of an artifact file, pointing at the same bytes: refused, not
  // followed, by the back-fill and by the content read; nothing is stored.
  TempDir outside;
  WriteTestFile(outside.Join("b.md"), text_b);
  ASSERT_EQ(unlink((root_ + "/findings/b.md").c_str()), 0);
  ASSERT_EQ(symlink(outside.Join("b.md").c_str(), (root_ + "/findings/b.md").c_str()), 0);
  const std::string link = "artifact path must not pass through a symbolic link";
  EXPECT_EQ(Refusal("artifact.backfill_blob", json::Obj({{"artifact_id", art_b}})),
            "file_read_failed: " + link);
  EXPECT_EQ(Refusal("artifact.get_content", json::Obj({{"artifact_id", art_b}})),
            "artifact_error: " + link);
  EXPECT_FALSE(
      store_client_->RemoteSha256(ctx(), bucket, blob::ArtifactKey(run_id, job, "fb"))->Exists);

  json::Value listed = Ok("artifact.list_for_run", json::Obj({{"run_id", run_id}}));
  EXPECT_EQ(CanonicalText(At(listed, {"count"})), "3");

  // ---- The corpus: a file migrated in base64 comes back byte for byte.
  std::string bytes;
  for (int i = 0; i < 512; ++i) bytes += static_cast<char>((i * 7) & 0xff);
  json::Value migrated = Ok("corpus.migrate_historical_dogfood_file",
                            json::Obj({{"dogfood_id", "df-e2e"},
                                       {"rel_path", "./logs/run.bin"},
                                       {"body_base64", base::Base64Encode(bytes)}}));
  EXPECT_EQ(Str(migrated, {"status"}), "uploaded");
  EXPECT_EQ(Str(migrated, {"blob_key"}), "dogfood-historical/df-e2e/logs/run.bin");
  json::Value fetched = Ok("corpus.fetch_historical_dogfood_file",
                           json::Obj({{"dogfood_id", "df-e2e"}, {"rel_path", "logs/run.bin"}}));
  EXPECT_EQ(base::Base64Decode(Str(fetched, {"body_base64"})).value(), bytes);
  EXPECT_EQ(Str(fetched, {"sha256"}), base::Sha256Hex(bytes));
  EXPECT_EQ(Refusal("corpus.migrate_historical_dogfood_file",
                    json::Obj({{"dogfood_id", "df-e2e"},
                               {"rel_path", "x.md"},
                               {"body_base64", base::Base64Encode("x")},
                               {"content_type", "text/plain\r\nX-Amz-Meta-Forged: 1"}})),
            "schema_invalid: content_type must be printable ASCII");
  // Keys the store cannot take are the client's mistake, said before the store is asked; keys
  // that a normalising store would move elsewhere in the bucket are refused as artifact names.
  struct KeyCase {
    std::string dogfood_id, rel_path, want;
  };
  const KeyCase key_cases[] = {
      {"df\x01"
       "e2e",
       "x.md", "schema_invalid: object key holds a control character"},
      {"df-e2e", "logs/\x7f.md", "schema_invalid: object key holds a control character"},
      {"df-e2e", std::string(1100, 'k') + ".md",
       "schema_invalid: object key is longer than 1024 bytes"},
      {"df-e2e", "logs//run.md",
       R"(artifact_error: object key "dogfood-historical/df-e2e/logs//run.md" has an empty, )"
       R"("." or ".." path segment)"},
      {"df-e2e", "logs/./run.md",
       R"(artifact_error: object key "dogfood-historical/df-e2e/logs/./run.md" has an empty, )"
       R"("." or ".." path segment)"},
      {"df-e2e", "logs/",
       R"(artifact_error: object key "dogfood-historical/df-e2e/logs/" has an empty, "." or )"
       R"(".." path segment)"},
  };
  for (const KeyCase& c : key_cases) {
    SCOPED_TRACE(c.rel_path.substr(0, 40));
    EXPECT_EQ(Refusal("corpus.migrate_historical_dogfood_file",
                      json::Obj({{"dogfood_id", c.dogfood_id},
                                 {"rel_path", c.rel_path},
                                 {"body_base64", base::Base64Encode("x")}})),
              c.want);
  }

  // More keys under one id than one page of the store's listing (1000): stored directly, with
  // their digests, a few at a time, then listed and one fetched through the daemon.
  constexpr int kMany = 1001;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < kMany; i += 4) {
        const std::string body = std::to_string(i);
        if (!store_->PutObject(bucket, Sprintf("dogfood-historical/df-many/f%04d.txt", i), body,
                               base::Sha256Hex(body))) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(failures.load(), 0);
  json::Value files =
      Ok("corpus.list_historical_dogfood_files", json::Obj({{"dogfood_id", "df-many"}}));
  const json::Array& file_list = At(files, {"files"}).as_array();
  ASSERT_EQ(file_list.size(), static_cast<size_t>(kMany));
  EXPECT_EQ(Str(file_list.front(), {"rel_path"}), "f0000.txt");
  EXPECT_EQ(Str(file_list.back(), {"rel_path"}), "f1000.txt");
  json::Value ids = Ok("corpus.list_historical_dogfoods", json::Value::EmptyObject());
  EXPECT_EQ(CanonicalText(At(ids, {"dogfood_ids"})), "[\"df-e2e\",\"df-many\"]");
  json::Value last = Ok("corpus.fetch_historical_dogfood_file",
                        json::Obj({{"dogfood_id", "df-many"}, {"rel_path", "f1000.txt"}}));
  EXPECT_EQ(base::Base64Decode(Str(last, {"body_base64"})).value(), "1000");

  ExpectChainHolds(repo_id_);
  ASSERT_EQ(daemon_->StopWith(SIGTERM), 0);
  EXPECT_EQ(daemon_->stderr_text().find(config_.SecretKey), std::string::npos);
}

}  // namespace
}  // namespace corvaneld::e2e
