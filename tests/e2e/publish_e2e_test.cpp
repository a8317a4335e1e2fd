// Publishing through the built daemon's socket against a real repository and moto_server (the
// test skips without it): an agent holding a lease publishes a Markdown finding that lands in
// the repository's bucket with its hash, a repeat answers already_published, other bytes under
// the same name are refused, and every unsafe or invalid publication leaves no row, no event and
// no object behind; against a store that trickles its answers, the upload ends at its deadline
// without holding the repository. The event chain is recomputed from its rows afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "blob/names.h"
#include "blob/scripted_store_testing.h"
#include "chain_check.h"
#include "daemon_harness.h"
#include "store_fixture.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-publish-e2e",
  "workflow_version": "1", "name": "Publish E2E",
  "branch": {"mode": "auto", "suggested_name": "feature/publish"}, "coordinator": {},
  "lanes": {"main": {"display_model": "Model X"}}, "roles": {"reviewer": {}},
  "context_docs": [], "parallelism": {},
  "jobs": [{"id": "review", "type": "draft", "role_id": "reviewer", "lane_id": "main",
            "write_scope": {"allowed_paths": ["findings"]},
            "expected_artifacts": [{"logical_name": "finding", "kind": "finding",
                                    "path": "findings/f.md", "required": true}]}],
  "edges": [], "cycles": []}
)";

std::string Finding(const std::string& byline) {
  return "---\nschema_version: \"corvanel.finding.v1\"\nartifact_kind: finding\n"
         "verdict_intent: accept_with_findings\nseverity: low\n---\n# Finding\n\n" +
         byline + "\n\nThe finding.\n";
}

class PublishE2E : public StoreDaemonTest {
 protected:
  void SetUp() override {
    StoreDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = dir_.Join("repo");
    bucket_ = StartWithStoreRepository(Sprintf("repo_pub%d", getpid()), root_);
    if (HasFailure()) return;
    WriteTestFile(root_ + "/workflow.json", kWorkflow);
    ASSERT_EQ(mkdir((root_ + "/findings").c_str(), 0755), 0);
  }

  // Rows, events and stored objects: what a refusal must leave as it was.
  std::string Trace() {
    return Scalar("SELECT count(*)::text AS v FROM corvaneld.artifacts") + " artifacts, " +
           Scalar("SELECT count(*)::text AS v FROM corvaneld.events") + " events, " +
           std::to_string(Objects()) + " objects";
  }
  size_t Objects() {
    auto list = store_client_->ListByPrefix(ctx(), bucket_, "runs/");
    EXPECT_TRUE(list.ok());
    return list.ok() ? list->size() : 0;
  }

  std::string root_, bucket_;
};

TEST_F(PublishE2E, AgentPublishesAFindingIntoTheBucketAndUnsafeAsksLeaveNothing) {
  const std::string run_id = StartRun("workflow.json");
  ASSERT_FALSE(HasFailure()) << "the run did not start";
  const std::string session =
      Str(Ok("session.register", json::Obj({{"run_id", run_id},
                                            {"role", "reviewer"},
                                            {"lane", "main"},
                                            {"operator_label", "night_shift"}})),
          {"session_id"});
  json::Value claim = Ok("work.claim_next", json::Obj({{"session_id", session}}));
  const std::string job = Str(claim, {"packet", "job", "job_id"});
  const std::string lease = Str(claim, {"packet", "lease", "lease_id"});
  const std::string message = Str(claim, {"packet", "lease", "message_id"});
  const std::string byline = Str(claim, {"packet", "job", "author", "line"});
  ASSERT_EQ(byline, "author: operator [self-declared: night_shift]") << CanonicalText(claim);
  Ok("work.ack",
     json::Obj({{"session_id", session}, {"message_id", message}, {"lease_id", lease}}));

  auto publish = [&](const std::string& kind, const std::string& name, const std::string& path) {
    return json::Obj({{"session_id", session},
                      {"job_id", job},
                      {"lease_id", lease},
                      {"kind", kind},
                      {"logical_name", name},
                      {"path", path}});
  };

  // Every refusal first, so nothing of them can hide behind a later success.
  TempDir outside;
  WriteTestFile(outside.Join("client-token"), "dtok_secret.never");
  ASSERT_EQ(symlink(outside.Join("client-token").c_str(), (root_ + "/findings/link.md").c_str()),
            0);
  ASSERT_EQ(mkfifo((root_ + "/findings/pipe.md").c_str(), 0600), 0);
  WriteTestFile(root_ + "/notes.md", Finding(byline));
  {
    base::UniqueFd fd(
        open((root_ + "/findings/huge.md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(ftruncate(fd.get(), (off_t{256} << 20) + 1), 0);
  }
  WriteTestFile(root_ + "/findings/bad.md",
                "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
                "verdict_intent: accept\nreviewer: x\n---\n");
  WriteTestFile(root_ + "/findings/wrong.md", Finding("Author: reviewer-model-x-001"));
  WriteTestFile(root_ + "/.corvanel/scratch/f.md", Finding(byline));

  const std::string before = Trace();
  struct Case {
    const char* name;
    json::Value params;
    std::string want;
  };
  const std::string scope = "artifact_error: artifact path is outside the job write scope";
  const Case cases[] = {
      {"link", publish("finding", "f", "findings/link.md"),
       "artifact_error: artifact path must not pass through a symbolic link"},
      {"fifo", publish("finding", "f", "findings/pipe.md"),
       "artifact_error: artifact file is not a regular file"},
      {"outside the write scope", publish("finding", "f", "notes.md"), scope},
      {"state directory", publish("finding", "f", ".corvanel/scratch/f.md"), scope},
      {"climbing", publish("finding", "f", "findings/../.corvanel/scratch/f.md"), scope},
      {"oversized", publish("finding", "f", "findings/huge.md"),
       "artifact_error: artifact file is larger than 268435456 bytes"},
      {"bad front matter", publish("finding", "f", "findings/bad.md"),
       "artifact_error: finding artifact front matter has unknown fields: reviewer"},
      {"wrong byline", publish("finding", "f", "findings/wrong.md"),
       "artifact_error: markdown artifact author line must match expected work packet author "
       "line"},
      {"transcript", publish("transcript", "f", "findings/wrong.md"),
       "artifact_error: transcript artifacts are not allowed by default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal("artifact.publish", c.params), c.want);
    EXPECT_EQ(Trace(), before);
  }

  // A synthesis without front matter would get its block written in place, but this one has a
  // second name outside the repository: the repair is refused and that file stays as it was.
  const std::string outside_text = "# Synthesis\n\nNot the repository's.\n";
  WriteTestFile(outside.Join("synthesis.md"), outside_text);
  ASSERT_EQ(link(outside.Join("synthesis.md").c_str(), (root_ + "/findings/syn.md").c_str()), 0);
  EXPECT_EQ(Refusal("artifact.publish", publish("synthesis", "syn", "findings/syn.md")),
            "artifact_error: rewrite findings/syn.md: file has more than one hard link");
  EXPECT_EQ(ReadTestFile(outside.Join("synthesis.md")), outside_text);
  EXPECT_EQ(Trace(), before);

  // Logical names whose object key a normalising store would move elsewhere in the bucket.
  WriteTestFile(root_ + "/findings/named.md",
                Finding("**Author:** " + byline.substr(std::string("author: ").size())));
  for (const char* name : {"a/../../../other", "a//b", "./f", "f/.", "f/", ".."}) {
    SCOPED_TRACE(name);
    const std::string key = blob::ArtifactKey(run_id, job, name);
    EXPECT_EQ(Refusal("artifact.publish", publish("finding", name, "findings/named.md")),
              "artifact_error: " + Sprintf("object key %q has an empty, \".\" or \"..\" path "
                                           "segment",
                                           key));
    EXPECT_EQ(Trace(), before);
  }

  // The finding, signed with the packet's line (its "_" and all).
  const std::string text = Finding("**Author:** " + byline.substr(std::string("author: ").size()));
  WriteTestFile(root_ + "/findings/f.md", text);
  const std::string digest = base::Sha256Hex(text);
  json::Value published = Ok("artifact.publish", publish("finding", "finding", "findings/f.md"));
  const std::string key = blob::ArtifactKey(run_id, job, "finding");
  EXPECT_EQ(Str(published, {"status"}), "published");
  EXPECT_EQ(Str(published, {"sha256"}), digest);
  EXPECT_EQ(Str(published, {"blob_key"}), key);
  const std::string artifact_id = Str(published, {"artifact_id"});
  EXPECT_EQ(store_client_->RemoteSha256(ctx(), bucket_, key)->Sha256, digest);
  EXPECT_EQ(store_client_->GetBytes(ctx(), bucket_, key, digest).value(), text);
  EXPECT_EQ(Scalar("SELECT content_sha256 || ' ' || blob_sha256 || ' ' || blob_key || ' ' || "
                   "author_line AS v FROM corvaneld.artifacts WHERE artifact_id = $1::text",
                   {artifact_id}),
            digest + " " + digest + " " + key + " author: operator [self-declared: nightshift]");

  // The same bytes again, through the deprecated name too: already published.
  const std::string after = Trace();
  for (const char* method : {"artifact.publish", "publish_artifact"}) {
    json::Value again = Ok(method, publish("finding", "finding", "findings/f.md"));
    EXPECT_EQ(
        CanonicalText(again),
        CanonicalText(json::Obj({{"status", "already_published"}, {"artifact_id", artifact_id}})));
  }
  EXPECT_EQ(Trace(), after);
  // Other bytes under the same logical name: refused, the stored object unchanged.
  WriteTestFile(root_ + "/findings/f.md", text + "An afterthought.\n");
  EXPECT_EQ(Refusal("artifact.publish", publish("finding", "finding", "findings/f.md")),
            "artifact_error: artifact logical name already exists with different content");
  EXPECT_EQ(store_client_->RemoteSha256(ctx(), bucket_, key)->Sha256, digest);
  EXPECT_EQ(Trace(), after);

  // The published artifact satisfies the job's required artifact.
  WriteTestFile(root_ + "/findings/f.md", text);
  EXPECT_EQ(Str(Ok("work.complete",
                   json::Obj({{"session_id", session}, {"job_id", job}, {"lease_id", lease}})),
                {"status"}),
            "completed");
  ExpectChainHolds(repo_id_);
}

// An upload to a store that trickles its answer ends at the request deadline as a failed
// publication, and holds no lock of the repository meanwhile: a heartbeat in the same
// repository answers while the upload still waits.
class TricklingStoreE2E : public DaemonTest {};

TEST_F(TricklingStoreE2E, AnUploadEndsAtItsDeadlineWithoutHoldingTheRepository) {
  // Takes every upload whole, then answers it one byte every 200 ms for as long as the client
  // listens; every other request is answered 404 at once.
  std::atomic<int> uploads{0};
  blob::testing::ScriptedStore store([&](const blob::testing::SeenRequest& req) {
    blob::testing::Answer answer;
    answer.status = 404;
    if (req.method == "PUT") {
      ++uploads;
      answer.status = 200;
      answer.trickle = std::chrono::milliseconds(200);
    }
    return answer;
  });
  DaemonOptions options;
  options.env = {{"CORVANEL_BLOB_ENDPOINT", "http://" + store.config().Endpoint},
                 {"CORVANEL_BLOB_ACCESS_KEY", "AKIDTRICKLE"},
                 {"CORVANEL_BLOB_SECRET_KEY", "trickle-secret"},
                 {"CORVANEL_BLOB_REQUEST_TIMEOUT_SECONDS", "3"}};
  TempDir repo;
  const std::string repository_id = Sprintf("repo_trickle%d", getpid());
  ASSERT_NO_FATAL_FAILURE(
      StartForRepository(repository_id, repo.path(), "identity:trickle", "trickle", options));
  Exec("UPDATE corvaneld.repositories SET blob_bucket = 'corvanel-trickle' WHERE repository_id "
       "= $1::text",
       {repository_id});
  WriteTestFile(repo.Join("workflow.json"), kWorkflow);
  ASSERT_EQ(mkdir(repo.Join("findings").c_str(), 0755), 0);
  const std::string run_id = StartRun("workflow.json");
  ASSERT_FALSE(HasFailure()) << "the run did not start";
  const std::string session = RegisterSession(run_id, "reviewer", "main");
  const Claimed held = Claim(session);
  Ack(session, held);
  WriteTestFile(repo.Join("findings/f.md"), Finding(held.byline));

  Client other(daemon_->socket_path());
  ASSERT_TRUE(IsOk(other.Hello()));
  std::atomic<bool> publish_answered{false};
  json::Value published;
  std::thread publisher([&] {
    published = Raw(other, "artifact.publish",
                    json::Obj({{"session_id", session},
                               {"job_id", held.job_id},
                               {"lease_id", held.lease_id},
                               {"kind", "finding"},
                               {"logical_name", "finding"},
                               {"path", "findings/f.md"}}));
    publish_answered = true;
  });
  ASSERT_TRUE(Eventually([&] { return uploads > 0; })) << "no upload reached the store";
  const auto beat_sent = std::chrono::steady_clock::now();
  json::Value beat = Ok("work.heartbeat", json::Obj({{"session_id", session},
                                                     {"lease_id", held.lease_id},
                                                     {"extend_seconds", 600}}));
  const auto beat_took = std::chrono::steady_clock::now() - beat_sent;
  const bool upload_was_waiting = !publish_answered;
  publisher.join();

  EXPECT_EQ(Str(beat, {"status"}), "heartbeat");
  EXPECT_TRUE(upload_was_waiting) << "the publication answered before the heartbeat did";
  EXPECT_LT(beat_took, std::chrono::seconds(2)) << "the heartbeat waited for the upload";
  EXPECT_EQ(Str(published, {"data", "code"}), "blob_publish_failed") << CanonicalText(published);
  const std::string message = Str(published, {"data", "message"});
  EXPECT_NE(message.find("deadline of 3 seconds passed"), std::string::npos) << message;
  EXPECT_EQ(message.find("trickle-secret"), std::string::npos);
  EXPECT_EQ(Str(published, {"data", "details", "bucket"}), "corvanel-trickle");
  EXPECT_EQ(Scalar("SELECT count(*)::text AS v FROM corvaneld.artifacts"), "0");
  const std::vector<std::string> events = RepoEvents(repository_id);
  EXPECT_EQ(std::count(events.begin(), events.end(), "artifact.published"), 0);
  ExpectChainHolds(repository_id);
}

}  // namespace
}  // namespace corvaneld::e2e
