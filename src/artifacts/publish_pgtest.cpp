// Publishing against the database and a real repository directory: the row, the event and the
// answers, every refusal leaving no row and no event behind, the synthesis repair, bylines, and
// the copy into object storage against moto_server (those tests skip without it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "artifacts/frontmatter.h"
#include "artifacts/publish.h"
#include "artifacts/register.h"
#include "base/format.h"
#include "blob/client.h"
#include "blob/moto_testing.h"
#include "blob/names.h"
#include "toolkit/toolkit.h"
#include "work/work_fixture_pgtest.h"

namespace corvaneld::artifacts {
namespace {
using namespace corvaneld::runtest;

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;

// The label in brackets is the one SetUp registers the session with, so this byline matches the
// author line expected of that session. The bold marks and the underscore show that the comparison
// runs on a normalised form: the row later reads "author: operator [self-declared: opsteam]".
constexpr char kByline[] = "**Author:** operator [self-declared: ops_team]";

// Builds a finding whose front matter passes the checks, with the byline as the one part a test
// varies. Keeping the rest valid means that a refusal of FindingText("Author: ...") can only come
// from the byline.
std::string FindingText(const std::string& byline = kByline) {
  return "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
         "verdict_intent: accept\n---\n# Finding\n" +
         byline + "\n\nBody.\n";
}

// Gives each test a started run, a registered session and an active lease on the "draft" job, all
// made through the same handlers a client calls. The tests then publish files from the "docs"
// directory of the fixture's repository and compare answers, rows and events.
class PublishTest : public WorkTest {
 protected:
  void SetUp() override {
    WorkTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before anything uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    run_ = StartedRun();
    session_ = Register(run_, "writer", "main", json::Obj({{"operator_label", "ops_team"}}));
    json::Value claim = Claim(session_);
    // Path yields canonical JSON text, so both ids arrive with their quotes. The job id is checked
    // in that form and then replaced by the bare one; the lease id is not known beforehand, so it
    // is parsed to strip the quotes. SQL parameters and request members need the bare ids.
    job_ = Path(claim, {"packet", "job", "job_id"});
    lease_ = Path(claim, {"packet", "lease", "lease_id"});
    ASSERT_EQ(job_, CanonicalText(json::Value(JobID(run_, "draft"))));
    job_ = JobID(run_, "draft");
    lease_ = json::Parse(lease_).value().as_string();
    // Requests under docs/ fall within the job's write scope, while a file at the repository root
    // does not; the refusal cases rely on that difference.
    ASSERT_EQ(mkdir(repo_.Join("docs").c_str(), 0755), 0);
  }
  void TearDown() override {
    // The client sits in a static slot that outlives the fixture. Without this reset a later test
    // in the same process would publish with the client of an earlier one.
    setPackageBlobClient(nullptr);
    WorkTest::TearDown();
  }

  // A complete request for the current session, job and lease. Tests that want a refusal start
  // from it and spoil one member.
  json::Value Params(const std::string& kind, const std::string& name, const std::string& path) {
    return json::Obj({{"session_id", session_},
                      {"job_id", job_},
                      {"lease_id", lease_},
                      {"kind", kind},
                      {"logical_name", name},
                      {"path", path}});
  }

  // The rows and events a refused publication must leave as they were.
  std::string Trace() {
    // Two counts joined in one string, so a single comparison covers both tables. It notices added
    // or deleted rows, not a changed column in an existing row.
    return Scalar("SELECT count(*)::text || ' artifacts' AS v FROM corvaneld.artifacts") + ", " +
           Scalar("SELECT count(*)::text || ' events' AS v FROM corvaneld.events");
  }

  // Reads one column of one artifact as text; a null comes back as "<nil>", which the tests
  // compare literally.
  std::string ArtifactColumn(const std::string& id, const std::string& column) {
    return Column("artifacts", "artifact_id", id, column);
  }

  std::string run_, session_, job_, lease_;
};

TEST_F(PublishTest, PublishRecordsTheRowAndEventAndRepeatsAnswerAlreadyPublished) {
  const std::string text = FindingText();
  WriteTestFile(repo_.Join("docs/finding.md"), text);
  // Counted after SetUp, so the events of registering and claiming are left out and the later
  // difference is due to publishing alone.
  const size_t events_before = Events().size();
  json::Value r = Ok("artifact.publish", Params("finding", "finding", "docs/finding.md"));
  const std::string id = r.find("artifact_id")->as_string();
  // The whole object is compared, so an extra member such as blob_key would fail the test as well
  // as a missing one.
  EXPECT_EQ(CanonicalText(r), CanonicalText(json::Obj({{"status", "published"},
                                                       {"artifact_id", id},
                                                       {"sha256", toolkit::sha256Hex(text)}})));
  EXPECT_EQ(ArtifactColumn(id, "repo_path"), "docs/finding.md");
  EXPECT_EQ(ArtifactColumn(id, "size_bytes"), std::to_string(text.size()));
  EXPECT_EQ(ArtifactColumn(id, "publish_mode"), "create");
  EXPECT_EQ(ArtifactColumn(id, "session_id"), session_);
  EXPECT_EQ(ArtifactColumn(id, "job_id"), job_);
  EXPECT_EQ(ArtifactColumn(id, "run_id"), run_);
  EXPECT_EQ(ArtifactColumn(id, Utc("created_at")), "2026-05-01T10:00:00Z");
  // The operator label's "_" is gone from both sides of the comparison and from the row.
  EXPECT_EQ(ArtifactColumn(id, "author_line"), "author: operator [self-declared: opsteam]");
  EXPECT_EQ(ArtifactColumn(id, "blob_key"), "<nil>");
  EXPECT_EQ(LastPayload("artifact.published"),
            CanonicalText(json::Obj({{"logical_name", "finding"},
                                     {"path", "docs/finding.md"},
                                     {"sha256", toolkit::sha256Hex(text)}})));
  // In SQL, joining with || gives null as soon as one operand is null, so this single string also
  // proves that none of the five ids was left out of the event.
  EXPECT_EQ(Scalar("SELECT run_id || ' ' || job_id || ' ' || artifact_id || ' ' || lease_id || "
                   "' ' || actor_session_id AS v FROM corvaneld.events WHERE event_type = "
                   "'artifact.published'"),
            run_ + " " + job_ + " " + id + " " + lease_ + " " + session_);
  ASSERT_EQ(Events().size(), events_before + 1);
  // The lease and the job are untouched.
  EXPECT_EQ(LeaseColumn(lease_, "state"), "active");

  // The alias, the same bytes at the same path text: already published, nothing written.
  json::Value again = Ok("publish_artifact", Params("finding", "finding", "docs/finding.md"));
  // The repeat answers with the id of the first row and without a sha256 member, so a caller can
  // retry after a lost answer and still learn the id.
  EXPECT_EQ(CanonicalText(again),
            CanonicalText(json::Obj({{"status", "already_published"}, {"artifact_id", id}})));
  EXPECT_EQ(Events().size(), events_before + 1);
  // The same file under another path text, or edited: refused.
  const std::string different =
      "artifact_error: artifact logical name already exists with different content";
  // "./docs/finding.md" reaches the same file with the same bytes, so the refusal shows that the
  // path is compared as text and not resolved first.
  EXPECT_EQ(Refusal("artifact.publish", Params("finding", "finding", "./docs/finding.md")),
            different);
  // Now the path text is the recorded one again and only the bytes differ, which isolates the
  // content half of the comparison.
  WriteTestFile(repo_.Join("docs/finding.md"), text + "more\n");
  EXPECT_EQ(Refusal("artifact.publish", Params("finding", "finding", "docs/finding.md")),
            different);
  // A file without a byline is published with a null author line; a .txt file is never checked
  // for its byline, yet its first byline is recorded.
  WriteTestFile(repo_.Join("docs/plain.md"), "# Plain\n");
  json::Value plain = Ok("artifact.publish", Params("handoff", "plain", "docs/plain.md"));
  EXPECT_EQ(ArtifactColumn(plain.find("artifact_id")->as_string(), "author_line"), "<nil>");
  WriteTestFile(repo_.Join("docs/notes.txt"), "Author: Somebody_Else\n");
  json::Value notes = Ok("artifact.publish", Params("other", "notes", "docs/notes.txt"));
  // Lower case and the dropped underscore turn "Somebody_Else" into "somebodyelse". The name is
  // not this session's, which would refuse a Markdown file but is merely recorded for this one.
  EXPECT_EQ(ArtifactColumn(notes.find("artifact_id")->as_string(), "author_line"),
            "author: somebodyelse");
  // The chain has to verify over every event on record, including the three publications above;
  // the refusals and the repeat added nothing to it.
  EXPECT_EQ(VerifyChain(), Events().size());
}

TEST_F(PublishTest, RefusalsLeaveNoRowAndNoEvent) {
  // A directory apart from the repository, as the target of the links below. Following either link
  // would read a file the repository does not contain.
  TempDir outside;
  WriteTestFile(outside.Join("client-token"), "dtok_secret");
  WriteTestFile(repo_.Join("docs/good.md"), FindingText());
  // A valid finding, so that its location outside docs/ is the only ground for refusing it.
  WriteTestFile(repo_.Join("secret.md"), FindingText());
  ASSERT_EQ(symlink(outside.Join("client-token").c_str(), repo_.Join("docs/token.md").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), repo_.Join("docs/out").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits until a writer appears. No writer ever comes
  // here, so a publisher that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(repo_.Join("docs/pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(repo_.Join("docs/sub").c_str(), 0755), 0);
  {
    // ftruncate sets the length to one byte over the limit without writing the contents, which
    // keeps the test quick. The block closes the descriptor before publishing starts.
    base::UniqueFd fd(
        open(repo_.Join("docs/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(artifacts::kMaxArtifactBytes) + 1), 0);
  }
  WriteTestFile(repo_.Join("docs/wrong.md"), FindingText("Author: writer-model-001"));
  // The first author field is the expected one and the second is not, so a check that stopped at
  // the first match would let this file through. It is published as a handoff, a kind that needs
  // no finding front matter, so the byline alone decides.
  WriteTestFile(repo_.Join("docs/second.md"),
                "---\nauthor: operator [self-declared: ops_team]\nauthor: someone\n---\n");
  WriteTestFile(repo_.Join("docs/bad.md"),
                "---\nschema_version: corvanel.finding.v1\nartifact_kind: finding\n"
                "verdict_intent: maybe\n---\n");

  const std::string scope = "artifact_error: artifact path is outside the job write scope";
  const std::string required =
      "schema_invalid: artifact.publish requires session_id, job_id, lease_id, kind, "
      "logical_name, and path";
  // One refused request: the label shown on failure, the parameters, and the exact "code: text" it
  // has to answer with.
  struct Case {
    std::string name;
    json::Value params;
    std::string want;
  };
  // Copies the valid request and replaces one member, so each case built with it differs from an
  // acceptable publication in a single place.
  auto with = [&](const std::string& key, json::Value value) {
    json::Value p = Params("finding", "f", "docs/good.md");
    p[key] = std::move(value);
    return p;
  };
  // The NUL case passes its length explicitly: 12 bytes of "docs/good.md", the NUL and 8 bytes of
  // "/../../x" make 21. Without the length the string would end at the NUL and name the valid
  // file, and nothing would be tested. An empty path and a kind that is not text share the answer
  // for missing members, and a directory is answered like a missing file.
  const Case cases[] = {
      {"no repository", with("repository_id", ""),
       "repo_not_registered: daemon RPC route requires repository_id"},
      {"no path", with("path", ""), required},
      {"kind not text", with("kind", 7), required},
      {"other lease", with("lease_id", "lease_missing"), "internal_error: no rows in result set"},
      {"transcript", with("kind", "transcript"),
       "artifact_error: transcript artifacts are not allowed by default"},
      {"unpublishable kind", with("kind", "progress_note"),
       "artifact_error: artifact kind \"progress_note\" is not in the allowed kinds list"},
      {"outside the scope", with("path", "secret.md"), scope},
      {"climbing out", with("path", "docs/../secret.md"), scope},
      {"absolute", with("path", repo_.Join("docs/good.md")), scope},
      {"state directory", with("path", ".corvanel/scratch/x.md"), scope},
      {"NUL byte", with("path", std::string("docs/good.md\0/../../x", 21)), scope},
      {"link to a secret", with("path", "docs/token.md"),
       "artifact_error: artifact path must not pass through a symbolic link"},
      {"link on the way", with("path", "docs/out/client-token"),
       "artifact_error: artifact path must not pass through a symbolic link"},
      {"FIFO", with("path", "docs/pipe.md"), "artifact_error: artifact file is not a regular file"},
      {"missing", with("path", "docs/none.md"), "artifact_error: artifact file does not exist"},
      {"directory", with("path", "docs/sub"), "artifact_error: artifact file does not exist"},
      {"oversized", with("path", "docs/big.bin"),
       "artifact_error: artifact file is larger than 268435456 bytes"},
      {"wrong byline", with("path", "docs/wrong.md"),
       "artifact_error: markdown artifact author line must match expected work packet author "
       "line"},
      {"second front matter byline", Params("handoff", "h", "docs/second.md"),
       "artifact_error: markdown artifact author line must match expected work packet author "
       "line"},
      {"bad front matter", with("path", "docs/bad.md"),
       "artifact_error: finding artifact front matter field \"verdict_intent\" is invalid"},
  };
  // Taken once, after the files are made, and compared after each case, so a stray row is reported
  // under the case that wrote it.
  const std::string before = Trace();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal("artifact.publish", c.params), c.want);
    EXPECT_EQ(Trace(), before);
  }
  // The FIFO is still there, nobody holds it, and the next publication goes through.
  EXPECT_TRUE(Ok("artifact.publish", Params("finding", "f", "docs/good.md")).is_object());
  // The clock moves two hours past the 10:00 at which the fixture's lease was claimed, beyond its
  // expiry. The name "g" is new, so the answer cannot be mistaken for that of a repeated
  // publication.
  SetNow("2026-05-01T12:00:00Z");
  EXPECT_EQ(Refusal("artifact.publish", Params("finding", "g", "docs/good.md")),
            "lease_error: lease is expired");
}

TEST_F(PublishTest, SynthesisIsRepairedAndBylinesNeedAnAuthor) {
  // The body carries the expected byline but no front matter, which is the gap the repair fills.
  const std::string body = "# Synthesis\n" + std::string(kByline) + "\n";
  WriteTestFile(repo_.Join("docs/syn.md"), body);
  json::Value r = Ok("artifact.publish", Params("synthesis", "syn", "docs/syn.md"));
  // The repair puts the fixed front matter ahead of the untouched body and writes the result back
  // to the file. The hash and the size are those of the repaired bytes, so file, answer and row
  // agree.
  const std::string repaired = std::string(artifacts::kSynthesisFrontMatter) + body;
  EXPECT_EQ(ReadTestFile(repo_.Join("docs/syn.md")), repaired);
  EXPECT_EQ(r.find("sha256")->as_string(), toolkit::sha256Hex(repaired));
  EXPECT_EQ(ArtifactColumn(r.find("artifact_id")->as_string(), "size_bytes"),
            std::to_string(repaired.size()));

  // A session without an ordinal has no author line, even for a file without a byline.
  Exec("UPDATE corvaneld.sessions SET ordinal = 0 WHERE session_id = $1::text", {session_});
  WriteTestFile(repo_.Join("docs/plain.md"), "# Plain\n");
  // The same kind and contents are published without trouble in the first test, so the ordinal of
  // 0 is what causes this refusal.
  EXPECT_EQ(Refusal("artifact.publish", Params("handoff", "plain", "docs/plain.md")),
            "artifact_error: expected artifact author line could not be derived");
  // A file that is not Markdown is not checked at all.
  WriteTestFile(repo_.Join("docs/plain.json"), "{}");
  EXPECT_TRUE(Ok("artifact.publish", Params("other", "json", "docs/plain.json")).is_object());
}

// ---- With object storage -------------------------------------------------------------------

class PublishBlobTest : public PublishTest {
 protected:
  // Uploading takes both a client in the shared slot and a bucket in the repository's row, and
  // this sets up the two. The base SetUp runs first because the UPDATE needs the repository row to
  // exist; the inherited TearDown clears the client again.
  void SetUp() override {
    PublishTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    server_ = blob::testing::SharedMotoServer(&why);
    // GTEST_SKIP returns from this function, so nothing below runs without a server.
    if (server_ == nullptr) GTEST_SKIP() << why;
    blob::Config cfg = server_->config();
    client_ = *blob::Client::New(&cfg);
    // The process id keeps test processes apart and the counter keeps tests within one process
    // apart, so the object counts below start from an empty bucket even on a shared server.
    static int counter = 0;
    bucket_ = Sprintf("corvanel-publish-%d-%d", getpid(), ++counter);
    ASSERT_TRUE(client_->CreateBucket(ctx(), bucket_).ok());
    Exec("UPDATE corvaneld.repositories SET blob_bucket = $2::text WHERE repository_id = $1::text",
         {kRepo, bucket_});
    setPackageBlobClient(client_);
  }

  // An empty prefix matches every key, so this counts the whole bucket and would also reveal an
  // object stored under an unexpected key.
  size_t Objects() { return client_->ListByPrefix(ctx(), bucket_, "").value().size(); }

  blob::testing::MotoServer* server_ = nullptr;
  std::shared_ptr<blob::Client> client_;
  std::string bucket_;
};

TEST_F(PublishBlobTest, RoutedKindsAreCopiedWithTheirHash) {
  const std::string text = FindingText();
  WriteTestFile(repo_.Join("docs/finding.md"), text);
  json::Value r = Ok("artifact.publish", Params("finding", "finding", "docs/finding.md"));
  // The key is worked out from run, job and logical name, independently of the answer, and then
  // has to turn up in the answer, the row, the store and the event.
  const std::string key = blob::ArtifactKey(run_, job_, "finding");
  EXPECT_EQ(r.find("blob_key")->as_string(), key);
  const std::string id = r.find("artifact_id")->as_string();
  EXPECT_EQ(ArtifactColumn(id, "blob_key"), key);
  EXPECT_EQ(ArtifactColumn(id, "blob_sha256"), toolkit::sha256Hex(text));
  EXPECT_EQ(ArtifactColumn(id, "blob_content_type"), "text/markdown; charset=utf-8");
  // The store is asked directly, because the row's blob_sha256 alone would not prove that the
  // object arrived.
  EXPECT_EQ(client_->RemoteSha256(ctx(), bucket_, key)->Sha256, toolkit::sha256Hex(text));
  EXPECT_EQ(client_->GetBytes(ctx(), bucket_, key, toolkit::sha256Hex(text)).value(), text);
  EXPECT_EQ(Payload("artifact.published").find("blob_key")->as_string(), key);

  // A kind that is not routed is never uploaded.
  WriteTestFile(repo_.Join("docs/h.md"), "# Handoff\n");
  json::Value handoff = Ok("artifact.publish", Params("handoff", "h", "docs/h.md"));
  // The member is left out altogether for a kind that is not routed; it is not sent as an empty
  // text or null.
  EXPECT_EQ(handoff.find("blob_key"), nullptr);
  EXPECT_EQ(Objects(), 1u);

  // Object names no request may carry are refused before anything is sent: no row, no event,
  // no object.
  const std::string before = Trace();
  // The logical name becomes part of the object key. One name holds a line break, the other has
  // 1100 characters and so exceeds the 1024 bytes S3 allows for a key.
  for (const std::string& name : {std::string("bad\nname"), std::string(1100, 'n')}) {
    const std::string got = Refusal("artifact.publish", Params("finding", name, "docs/finding.md"));
    // Only the prefix is fixed, since the reason behind it differs between the two names.
    EXPECT_TRUE(got.starts_with("blob_publish_failed: blob.PutBytes: put: ")) << got;
    EXPECT_EQ(got.find("test-secret"), std::string::npos) << got;
  }
  EXPECT_EQ(Trace(), before);
  EXPECT_EQ(Objects(), 1u);

  // Without a bucket for the repository nothing is uploaded.
  Exec("UPDATE corvaneld.repositories SET blob_bucket = NULL");
  // The kind is a routed one and the client is still set, so the missing bucket is the only reason
  // why nothing is uploaded.
  WriteTestFile(repo_.Join("docs/f2.md"), FindingText() + "More.\n");
  json::Value unstored = Ok("artifact.publish", Params("finding", "f2", "docs/f2.md"));
  EXPECT_EQ(unstored.find("blob_key"), nullptr);
  EXPECT_EQ(ArtifactColumn(unstored.find("artifact_id")->as_string(), "blob_sha256"), "<nil>");
  EXPECT_EQ(Objects(), 1u);
}

// The file is read and stored before the transaction; what changes in between is answered by
// the transaction under its locks, and the row it records always names the bytes that were
// stored.
TEST_F(PublishBlobTest, ChangesBetweenTheUploadAndTheTransactionAreAnsweredUnderTheLocks) {
  const std::string key = blob::ArtifactKey(run_, job_, "finding");
  // Runs the part of publishing that comes before the transaction. On failure it reports the error
  // and returns an empty PreparedArtifact, because a lambda with a return value cannot use a fatal
  // assertion; the checks after it then fail too.
  auto prepare = [&]() -> PreparedArtifact {
    auto prepared = prepareArtifact(ctx(), runner(), kRepo, session_, job_, lease_, "finding",
                                    "finding", "docs/finding.md");
    EXPECT_TRUE(prepared.ok() && prepared->has_value())
        << (prepared.ok() ? "nothing prepared" : prepared.error().text());
    return prepared.ok() && prepared->has_value() ? **prepared : PreparedArtifact();
  };
  // Runs the transaction with an earlier prepare() result, so a test can change the world between
  // the two steps. The options hold only a pointer, so the prepared artifact has to outlive the
  // call. A refusal comes back as "code: text", a success as canonical JSON.
  auto record = [&](const PreparedArtifact& prepared) -> std::string {
    PublishOptions options;
    options.prepared = &prepared;
    auto got = toolkit::withTx(ctx(), runner(), kRepo, [&](db::TxRunner& tx) {
      return publishArtifactWith(ctx(), tx, kRepo, session_, job_, lease_, "finding", "finding",
                                 "docs/finding.md", options);
    });
    if (!got.ok()) return got.error().code() + ": " + got.error().text();
    return CanonicalText(*got);
  };
  const std::string text = FindingText();
  WriteTestFile(repo_.Join("docs/finding.md"), text);

  // The lease ends meanwhile: refused as publishing refuses it, nothing recorded (the object,
  // as after any later failure, stays).
  {
    const PreparedArtifact prepared = prepare();
    EXPECT_EQ(prepared.copy.key, key);
    // The object is already in the store although no transaction has run yet.
    EXPECT_EQ(client_->RemoteSha256(ctx(), bucket_, key)->Sha256, toolkit::sha256Hex(text));
    Exec("UPDATE corvaneld.leases SET state = 'released' WHERE lease_id = $1::text", {lease_});
    const std::string before = Trace();
    EXPECT_EQ(record(prepared), "lease_error: lease is not active");
    EXPECT_EQ(Trace(), before);
    // The lease is made active again because the next block publishes under it.
    Exec("UPDATE corvaneld.leases SET state = 'active' WHERE lease_id = $1::text", {lease_});
  }

  // The file is edited meanwhile: the bytes that were read and stored are the ones recorded, so
  // the row and the object agree.
  {
    // Prepares the unchanged file again under the same key. No row was recorded for the name so
    // far, so this publication can still succeed.
    const PreparedArtifact prepared = prepare();
    WriteTestFile(repo_.Join("docs/finding.md"), text + "Edited later.\n");
    json::Value got = json::Parse(record(prepared)).value();
    // Fatal, because the lines below need the artifact_id that only a published answer is sure to
    // carry.
    ASSERT_EQ(CanonicalText(*got.find("status")), "\"published\"") << CanonicalText(got);
    const std::string id = got.find("artifact_id")->as_string();
    // The expected values come from the text before the edit. Reading the file a second time
    // inside the transaction would record the edited hash and size while the object kept the old
    // bytes.
    EXPECT_EQ(ArtifactColumn(id, "content_sha256"), toolkit::sha256Hex(text));
    EXPECT_EQ(ArtifactColumn(id, "blob_sha256"), toolkit::sha256Hex(text));
    EXPECT_EQ(ArtifactColumn(id, "size_bytes"), std::to_string(text.size()));
    EXPECT_EQ(client_->RemoteSha256(ctx(), bucket_, key)->Sha256, toolkit::sha256Hex(text));

    // Another publication of the same name lands meanwhile: the one prepared with the same
    // bytes answers already_published with its id, the one prepared with other bytes is
    // refused; neither writes a row or an event.
    WriteTestFile(repo_.Join("docs/finding.md"), text);
    const std::string before = Trace();
    // Recording the same prepared artifact twice plays the part of a rival publication: the second
    // call finds the row that the first one left.
    EXPECT_EQ(record(prepared), CanonicalText(json::Obj(
                                    {{"status", "already_published"}, {"artifact_id", id}})));
    // Content and digest are changed together so that the copy stays consistent in itself and
    // differs from the recorded row only in its bytes.
    PreparedArtifact other = prepared;
    other.content += "Other bytes.\n";
    other.digest = toolkit::sha256Hex(other.content);
    EXPECT_EQ(record(other),
              "artifact_error: artifact logical name already exists with different content");
    EXPECT_EQ(Trace(), before);
  }

  // Ahead of the transaction a refusal uploads nothing and leaves the answer to it.
  WriteTestFile(repo_.Join("docs/other.md"), FindingText("Author: somebody else"));
  auto refused = prepareArtifact(ctx(), runner(), kRepo, session_, job_, lease_, "finding",
                                 "other", "docs/other.md");
  // A refusal at this stage is a successful result without a value, not an error. That way the
  // caller goes on to the transaction, which gives the answer.
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->has_value());
  // Each prepare() above wrote to the same key, so one object is left and the refused file added
  // none.
  EXPECT_EQ(Objects(), 1u);
}

}  // namespace
}  // namespace corvaneld::artifacts
