// The run archive, the doctor and the exports through the built daemon's socket and the test
// object store: a finished run archived into its repository and checked file by file against
// its manifest by an independent reader, archived again over itself; targets through a link or
// over files that are no archive or evidence export refused with nothing written; the doctor's
// store states each in its field; the evidence file with its snapshot; the corpus newest first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_check.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "daemon_fixture.h"
#include "store_fixture.h"

namespace corvaneld::e2e {
namespace {

// Drives archive.create, evidence.export, corpus.export and doctor over the daemon's socket, and
// checks the answers against what lands on disk, in the database and in the store. The store
// fixture registers a repository with its bucket, and FinishedRun then takes this workflow's
// single job through claim, acknowledgement and completion, the state from which the tests on that
// fixture begin. The last test runs on a plain daemon fixture whose endpoint has no listener, so
// the doctor has to describe a store it cannot reach.
constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-exports-e2e",
  "workflow_version": "1", "name": "Exports <E2E>",
  "branch": {"mode": "auto", "suggested_name": "feature/exports"}, "coordinator": {},
  "lanes": {"main": {}}, "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [{"id": "build", "type": "build", "role_id": "writer", "lane_id": "main"}],
  "edges": [], "cycles": []}
)";

// The workflow file is written after the daemon has started, because root_ is filled with the
// repository's path just before that.
class ExportsE2E : public StoreDaemonTest {
 protected:
  void SetUp() override {
    StoreDaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // tested again here before the daemon is used.
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = dir_.Join("repo");
    // The process id in the repository id keeps test processes running at the same time apart.
    bucket_ = StartWithStoreRepository(Sprintf("repo_exp%d", getpid()), root_);
    if (HasFailure()) return;
    WriteTestFile(root_ + "/workflow.json", kWorkflow);
  }

  // A run whose one job is claimed, acknowledged and completed.
  std::string FinishedRun() {
    // The order matters: a run must exist before a session can register in it, and the completion
    // refers to the claim held by that session.
    const std::string run_id = StartRun("workflow.json");
    const std::string session = RegisterSession(run_id, "writer", "main");
    const Claimed c = Claim(session);
    Ack(session, c);
    Ok("work.complete", Held(session, c));
    // The state is read from the table, so the test does not depend on the daemon's own report. As
    // an EXPECT it still lets the run id be returned.
    EXPECT_EQ(Scalar("SELECT state AS v FROM corvaneld.runs WHERE run_id = $1::text", {run_id}),
              "completed");
    return run_id;
  }

  // Paths in the requests are relative to this directory, while the tests read the files back
  // through it.
  std::string root_;
  // The doctor must report this same name, and the test's own store client looks for the probe
  // object in it.
  std::string bucket_;
};

TEST_F(ExportsE2E, ArchiveOfAFinishedRunVerifiesAndReplacesItself) {
  const std::string run_id = FinishedRun();
  const json::Value first =
      Ok("archive.create", json::Obj({{"run_id", run_id}, {"out", "archives/r1"}}));
  EXPECT_EQ(Str(first, {"out"}), "archives/r1");
  EXPECT_EQ(Str(first, {"manifest_path"}), "archives/r1/manifest.json");
  const std::string dir = root_ + "/archives/r1";
  // The returned manifest lets the digest in the daemon's answer be compared with the one written
  // to disk.
  json::Value manifest = testing::VerifyRunArchive(dir);
  EXPECT_EQ(Str(manifest, {"bundle_sha256"}), Str(first, {"bundle_sha256"}));
  EXPECT_EQ(CanonicalText(At(manifest, {"row_counts", "jobs"})), "1");
  // The angle brackets in the name must appear as they are in the snapshot, not as JSON escapes.
  EXPECT_NE(ReadTestFile(dir + "/workflow_snapshot.json").find("Exports <E2E>"), std::string::npos);

  // A second archive into the same directory replaces every archive file, tampered or not.
  WriteTestFile(dir + "/events.jsonl", "tampered\n");
  // A file that does not belong to the archive must survive the replacement.
  WriteTestFile(dir + "/notes.txt", "mine\n");
  Ok("archive.create", json::Obj({{"run_id", run_id}, {"out", "archives/r1"}}));
  testing::VerifyRunArchive(dir);
  EXPECT_EQ(ReadTestFile(dir + "/notes.txt"), "mine\n");
}

// Each refusal is compared in full, and the directories are then inspected to prove that the
// refused calls wrote nothing.
TEST_F(ExportsE2E, TargetsThroughLinksOrOverForeignFilesAreRefused) {
  const std::string run_id = FinishedRun();
  TempDir outside;
  WriteTestFile(outside.Join("victim.md"), "keep\n");
  ASSERT_EQ(symlink(outside.path().c_str(), (root_ + "/linkdir").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/mine").c_str(), 0755), 0);
  // A file named run.json with other content is not enough to make the directory pass for a run
  // archive.
  WriteTestFile(root_ + "/mine/run.json", "{\"mine\": true}\n");
  WriteTestFile(root_ + "/README.md", "# Project\n");

  // The link is a parent of the target here, and the refusal names the link itself, not the whole
  // requested path.
  EXPECT_EQ(Refusal("archive.create", json::Obj({{"run_id", run_id}, {"out", "linkdir/a"}})),
            "path_outside_scope: path must not pass through a symbolic link: linkdir");
  EXPECT_EQ(Refusal("archive.create", json::Obj({{"run_id", run_id}, {"out", "mine"}})),
            "path_conflict: archive target holds files that are not a run archive");
  EXPECT_EQ(
      Refusal("evidence.export", json::Obj({{"run_id", run_id}, {"path", "linkdir/victim.md"}})),
      "path_outside_scope: path must not pass through a symbolic link: linkdir");
  EXPECT_EQ(Refusal("evidence.export", json::Obj({{"run_id", run_id}, {"path", "README.md"}})),
            "path_conflict: evidence target exists and is not an evidence export");
  EXPECT_EQ(ReadTestFile(outside.Join("victim.md")), "keep\n");
  EXPECT_EQ(ReadTestFile(root_ + "/mine/run.json"), "{\"mine\": true}\n");
  EXPECT_EQ(ReadTestFile(root_ + "/README.md"), "# Project\n");
  // The count shows that no directory "a" was created behind the link; the unchanged victim.md
  // alone would not.
  auto outside_entries = base::ListDir(outside.path());
  ASSERT_TRUE(outside_entries.ok());
  EXPECT_EQ(outside_entries->size(), 1u);
  auto mine = base::ListDir(root_ + "/mine");
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->size(), 1u);
}

TEST_F(ExportsE2E, DoctorEvidenceAndCorpus) {
  const std::string run_id = FinishedRun();
  json::Value doctor = Ok("doctor", json::Obj({}));
  EXPECT_EQ(CanonicalText(At(doctor, {"ok"})), "true");
  EXPECT_EQ(Str(doctor, {"blob", "bucket_status"}), "ok");
  EXPECT_EQ(Str(doctor, {"blob", "bucket"}), bucket_);
  // The doctor leaves a probe object in the bucket, which is fetched here with the test's own
  // client.
  auto probe = store_client_->HeadObject(ctx(), bucket_, "_corvanel_doctor/last_probe.txt");
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  // The size is pinned to the byte, so a probe text of another length fails here.
  EXPECT_EQ(probe->Size, 87);

  // Artifacts of the run, one a second apart: the corpus lists them newest first.
  Exec(
      "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id, "
      "logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, "
      "created_at) SELECT $1::text, 'art_' || g, $2::text, 'job_' || $2::text || '_build', "
      "'n' || g, 'handoff', 'docs/n' || g, md5(g::text), 1, 'create', "
      "'2026-05-01T10:00:00Z'::timestamptz + make_interval(secs => g) "
      "FROM generate_series(1, 3) g",
      {repo_id_, run_id});
  const json::Value corpus = Ok("corpus.export", json::Obj({}));
  std::vector<std::string> ids;
  for (const json::Value& row : At(corpus, {"rows"}).as_array())
    ids.push_back(Str(row, {"artifact_id"}));
  // The rows were stamped 10:00:01, 10:00:02 and 10:00:03 for art_1 to art_3, so newest first is
  // the reverse of their insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{"art_3", "art_2", "art_1"}));
  // The request named no limit, so this is the default the daemon applied.
  EXPECT_EQ(CanonicalText(At(corpus, {"limit"})), "1000");

  const json::Value evidence =
      Ok("evidence.export", json::Obj({{"run_id", run_id}, {"path", "evidence/run.md"}}));
  const std::string bytes = ReadTestFile(root_ + "/evidence/run.md");
  // Searching backwards from position 0 can match at the very start alone, so a result of 0 means
  // the file begins with this text.
  EXPECT_EQ(bytes.rfind("# Corvanel Evidence Export\n\n- run_id: `" + run_id +
                            "`\n- state: `completed`\n- branch: `feature/exports`\n\n"
                            "## Snapshot\n\n```json\n{\n",
                        0),
            0u)
      << bytes.substr(0, 300);
  // The 8 skips the fence line itself: three backticks, four letters and the newline. The last
  // fence in the file ends the JSON, so backticks inside it do no harm.
  const size_t json_at = bytes.find("```json\n") + 8;
  auto snapshot = json::Parse(bytes.substr(json_at, bytes.rfind("```") - json_at));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
  EXPECT_EQ(CanonicalText(At(*snapshot, {"artifacts"})),
            CanonicalText(At(evidence, {"artifacts"})));
  EXPECT_EQ(Str(*snapshot, {"doctor", "blob", "bucket_status"}), "ok");
  EXPECT_EQ(At(*snapshot, {"artifacts"}).as_array().size(), 3u);
  // The reported size covers the whole file, heading included, not just the snapshot.
  EXPECT_EQ(CanonicalText(At(evidence, {"bytes"})), std::to_string(bytes.size()));

  // The store forgets the bucket: the doctor says so in its field and still answers.
  Exec(
      "UPDATE corvaneld.repositories SET blob_bucket = 'corvanel-gone-e2e' WHERE "
      "repository_id = $1::text",
      {repo_id_});
  // The overall ok stays true although the bucket is missing; a caller has to look at the blob
  // fields to learn of it.
  doctor = Ok("doctor", json::Obj({}));
  EXPECT_EQ(CanonicalText(At(doctor, {"ok"})), "true");
  EXPECT_EQ(Str(doctor, {"blob", "bucket_status"}), "missing");
  EXPECT_EQ(CanonicalText(At(doctor, {"blob", "errors"})),
            R"(["bucket \"corvanel-gone-e2e\" does not exist on the configured endpoint"])");
}

// A daemon whose store endpoint nobody listens on.
class UnreachableStoreE2E : public DaemonTest {};

TEST_F(UnreachableStoreE2E, DoctorReportsTheEndpointWithoutFailing) {
  int port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the initialisation, which asks the kernel to pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    // Reads back the port the kernel chose; bind does not write it into addr.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The socket never listened, and closing it releases the port, so a connection there is
    // expected to be refused.
    close(fd);
  }
  DaemonOptions options;
  options.env = {{"CORVANEL_BLOB_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)},
                 {"CORVANEL_BLOB_ACCESS_KEY", "unreachable-access"},
                 {"CORVANEL_BLOB_SECRET_KEY", "unreachable-secret"}};
  TempDir root;
  ASSERT_NO_FATAL_FAILURE(StartForRepository("repo_unreachable", root.path(),
                                             "identity:unreachable", "unreachable", options));
  const json::Value doctor = Ok("doctor", json::Obj({}));
  EXPECT_EQ(CanonicalText(At(doctor, {"ok"})), "true");
  EXPECT_EQ(CanonicalText(At(doctor, {"blob", "reachable"})), "false");
  // A null result means the member is absent, not merely empty.
  EXPECT_EQ(At(doctor, {"blob"}).find("bucket"), nullptr);
  const std::string error = CanonicalText(At(doctor, {"blob", "errors"}));
  // Just the beginning is compared, since the rest is the connection error's own wording.
  EXPECT_EQ(error.rfind("[\"reachable: ", 0), 0u) << error;
  // The secret key given to the daemon must not show up in an error sent to clients.
  EXPECT_EQ(error.find("unreachable-secret"), std::string::npos);
}

}  // namespace
}  // namespace corvaneld::e2e
