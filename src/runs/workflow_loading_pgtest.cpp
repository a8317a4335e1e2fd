// The claim's form of a workflow and the forms this daemon keeps: the same review entries and
// document as the whole document gives, whatever the run's size, bounded by what they hold in
// memory, whatever the database stores them in.
#include <gtest/gtest.h>

#include <string>

#include "base/json_memory.h"
#include "run_fixture_pgtest.h"
#include "runs/claim_workflow.h"
#include "runs/run.h"

namespace corvaneld::runs {
namespace {

class KeptWorkflowDocuments : public runtest::RunEngineTest {
 protected:
  // A snapshot whose document the database builds: `notes` notes of about 200 bytes, much alike,
  // so that it stores them in a small fraction of what they take decoded; with a run of it and a
  // session of that run. Returns the version row a claim of that session reads.
  db::Row Snapshot(const std::string& id, int notes) {
    return SnapshotOf(id,
                      "jsonb_build_object('workflow_id', 'wf', 'notes', (SELECT jsonb_agg(g || "
                      "repeat('n', 200)) FROM generate_series(1, $3::integer) g))",
                      notes);
  }

  // A snapshot of the document `expression` makes of $3, as Snapshot's.
  db::Row SnapshotOf(const std::string& id, const std::string& expression, int n) {
    Exec(
        "INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
        "workflow_id, content_sha256, workflow_json, loaded_at) SELECT $1::text, $2::text, "
        "'wf', 'sha', " +
            expression + ", now()",
        {runtest::kRepo, id, n});
    Exec(
        "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, "
        "state, created_at) VALUES ($1::text, 'run_' || $2::text, $2::text, '/', 'running', "
        "now())",
        {runtest::kRepo, id});
    SeedSession("run_" + id, "sess_" + id);
    EXPECT_LT(std::stoll(Scalar("SELECT pg_column_size(workflow_json) FROM "
                                "corvaneld.workflow_snapshots WHERE workflow_snapshot_id = "
                                "$1::text",
                                {id})),
              int64_t{1} << 20)
        << id << " is stored small";
    return VersionOf(id);
  }

  db::Row VersionOf(const std::string& id) {
    auto read =
        runner().Pipeline(ctx(), {sessionWorkflowVersionStatement(runtest::kRepo, "sess_" + id)});
    EXPECT_TRUE(read.ok() && read->size() == 1 && read->front().rows.size() == 1) << id;
    return read.ok() && !read->empty() && !read->front().rows.empty() ? read->front().rows.front()
                                                                      : db::Row();
  }

  ClaimWorkflowPtr Read(const db::Row& version) {
    auto form = claimWorkflowOfVersion(ctx(), runner(), runtest::kRepo, version);
    EXPECT_TRUE(form.ok()) << form.error().text();
    return form.ok() ? form.value() : nullptr;
  }

  // The whole stored document, decoded.
  json::Value Whole(const std::string& id) {
    return json::Parse(Scalar("SELECT workflow_json::text FROM corvaneld.workflow_snapshots WHERE "
                              "workflow_snapshot_id = $1::text",
                              {id}))
        .value();
  }

  // Whether the next read of the version is served from what was kept (the same document) and
  // not read and decoded again.
  bool Kept(const db::Row& version, const ClaimWorkflowPtr& earlier) {
    return Read(version).get() == earlier.get();
  }
};

TEST_F(KeptWorkflowDocuments, BoundedByWhatTheyHoldDecoded) {
  // A small document is kept.
  const db::Row small = Snapshot("wfs_small", 10);
  const ClaimWorkflowPtr small_doc = Read(small);
  ASSERT_NE(small_doc, nullptr);
  EXPECT_TRUE(Kept(small, small_doc));

  // One that holds more than half the bound (130,000 notes, about 35 MiB) is never kept.
  const db::Row huge = Snapshot("wfs_huge", 130000);
  const ClaimWorkflowPtr huge_doc = Read(huge);
  ASSERT_NE(huge_doc, nullptr);
  EXPECT_GT(huge_doc->held_bytes(), size_t{32} << 20);
  EXPECT_FALSE(Kept(huge, huge_doc));

  // Documents of about 17 MiB each: three fit the bound (64 MiB) together, a fourth does not.
  // Kept ones go least recently used first: the small one, then the first of the four.
  const char* ids[] = {"wfs_a", "wfs_b", "wfs_c", "wfs_d"};
  db::Row rows[4];
  ClaimWorkflowPtr docs[4];
  for (int i = 0; i < 4; ++i) {
    rows[i] = Snapshot(ids[i], 65000);
    docs[i] = Read(rows[i]);
    ASSERT_NE(docs[i], nullptr);
  }
  const size_t held = docs[0]->held_bytes();
  EXPECT_LE(3 * held + small_doc->held_bytes(), size_t{64} << 20);
  EXPECT_GT(4 * held, size_t{64} << 20);
  EXPECT_TRUE(Kept(rows[3], docs[3]));
  EXPECT_TRUE(Kept(rows[2], docs[2]));
  EXPECT_TRUE(Kept(rows[1], docs[1]));
  EXPECT_FALSE(Kept(rows[0], docs[0]));
  EXPECT_FALSE(Kept(small, small_doc));

  // A changed row is read again, whatever was kept for its earlier version.
  const ClaimWorkflowPtr small_again = Read(small);
  ASSERT_TRUE(Kept(small, small_again));
  Exec(
      "UPDATE corvaneld.workflow_snapshots SET loaded_at = now() WHERE "
      "workflow_snapshot_id = 'wfs_small'");
  EXPECT_NE(Read(VersionOf("wfs_small")).get(), small_again.get());
}

// A run's jobs are not what a claim keeps: a document of 130,000 jobs (far past the bound once
// decoded whole) gives a form that is kept, and that holds only the review jobs' keys.
TEST_F(KeptWorkflowDocuments, JobsAreKeptAsTheirReviewKeys) {
  const db::Row large = SnapshotOf(
      "wfs_jobs",
      "jsonb_build_object('workflow_id', 'wf', 'lanes', '{\"main\": {}}'::jsonb, 'jobs', "
      "(SELECT jsonb_agg(jsonb_build_object('id', 'j' || g, 'type', CASE WHEN g % 1000 = 0 THEN "
      "'review' ELSE 'generic' END, 'role_id', 'worker', 'title', 'job ' || g || repeat('t', "
      "100), 'review_posture', 'security') ORDER BY g) FROM generate_series(1, $3::integer) g))",
      130000);
  EXPECT_GT(json::HeldBytes(Whole("wfs_jobs")), size_t{32} << 20);
  const ClaimWorkflowPtr form = Read(large);
  ASSERT_NE(form, nullptr);
  EXPECT_LT(form->held_bytes(), size_t{1} << 20);
  EXPECT_TRUE(Kept(large, form));
  EXPECT_EQ(json::Write(form->document()).value(), R"({"lanes":{"main":{}},"workflow_id":"wf"})");
  EXPECT_EQ(json::Write(form->reviewEntry("j130000")).value(), R"({"review_posture":"security"})");
  EXPECT_TRUE(form->reviewEntry("j129999").is_null());
}

// What the database sends for the form reads as the whole document does, entry by entry: the
// first review entry of an id, whatever comes before or after it, and whatever else `jobs` holds.
TEST_F(KeptWorkflowDocuments, TheDatabasesFormIsTheWholeDocuments) {
  const char* documents[] = {
      R"({"workflow_id": "wf", "roles": {"r": {"summary": "s"}}, "jobs": [
           1, "x", null, [{"id": "a", "type": "review", "review_posture": "security"}],
           {"id": 7, "type": "review", "review_posture": "security"},
           {"type": "review", "review_posture": "security"},
           {"id": "a", "type": "draft", "reviewer_context_policy": "fresh"},
           {"id": "a", "type": "review", "reviewer_access_scope": null, "review_posture": 3,
            "title": "T", "inputs": [1, 2]},
           {"id": "a", "type": "review", "reviewer_context_policy": "fresh"},
           {"id": "b", "type": "Review", "review_posture": "security"},
           {"id": "c", "type": "review"},
           {"id": "d", "type": "review", "reviewer_access_scope": "repo_level",
            "reviewer_context_policy": "fresh", "review_posture": "devils_advocate"}]})",
      R"({"workflow_id": "wf", "jobs": "[{\"id\": \"a\", \"type\": \"review\", )"
      R"(\"review_posture\": \"security\"}]"})",
      R"({"workflow_id": "wf", "jobs": {"a": {"id": "a", "type": "review"}}})",
      R"({"workflow_id": "wf"})",
      R"([{"id": "a", "type": "review"}])",
      R"("text")",
  };
  int n = 0;
  for (const char* text : documents) {
    const std::string id = "wfs_form_" + std::to_string(++n);
    Exec(
        "INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
        "workflow_id, content_sha256, workflow_json, loaded_at) VALUES ($1::text, $2::text, "
        "'wf', 'sha', $3::jsonb, now())",
        {runtest::kRepo, id, std::string(text)});
    Exec(
        "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, "
        "state, created_at) VALUES ($1::text, 'run_' || $2::text, $2::text, '/', 'running', "
        "now())",
        {runtest::kRepo, id});
    SeedSession("run_" + id, "sess_" + id);
    const ClaimWorkflow whole = ClaimWorkflow::Of(Whole(id));
    const ClaimWorkflowPtr kept = Read(VersionOf(id));
    db::Row run;
    run["workflow_snapshot_id"] = db::Value::Text(id);
    auto in_tx = claimWorkflowForRun(ctx(), runner(), runtest::kRepo, run);
    ASSERT_TRUE(kept != nullptr && in_tx.ok()) << text;
    for (const ClaimWorkflow* form : {kept.get(), in_tx->get()}) {
      EXPECT_EQ(json::Write(form->document()).value(), json::Write(whole.document()).value())
          << text;
      for (const char* job : {"a", "b", "c", "d", "7", "x"}) {
        EXPECT_EQ(json::Write(form->reviewEntry(job)).value(),
                  json::Write(whole.reviewEntry(job)).value())
            << text << " " << job;
      }
    }
  }
  // What the first document's entries read as.
  const ClaimWorkflow first = ClaimWorkflow::Of(json::Parse(documents[0]).value());
  EXPECT_EQ(json::Write(first.reviewEntry("a")).value(),
            R"({"review_posture":"","reviewer_access_scope":""})");
  EXPECT_EQ(json::Write(first.reviewEntry("c")).value(), "{}");
  EXPECT_EQ(json::Write(first.reviewEntry("d")).value(),
            R"({"review_posture":"devils_advocate","reviewer_access_scope":"repo_level",)"
            R"("reviewer_context_policy":"fresh"})");
  EXPECT_TRUE(first.reviewEntry("b").is_null());
  EXPECT_TRUE(first.reviewEntry("7").is_null());
}

}  // namespace
}  // namespace corvaneld::runs
