// The workflow documents a claim keeps: bounded by what they hold once decoded, whatever the
// database stores them in.
#include <gtest/gtest.h>

#include <string>

#include "base/json_memory.h"
#include "run_fixture_pgtest.h"
#include "runs/run.h"

namespace corvaneld::runs {
namespace {

class KeptWorkflowDocuments : public runtest::RunEngineTest {
 protected:
  // A snapshot whose document the database builds: `notes` notes of about 200 bytes, much alike,
  // so that it stores them in a small fraction of what they take decoded; with a run of it and a
  // session of that run. Returns the version row a claim of that session reads.
  db::Row Snapshot(const std::string& id, int notes) {
    Exec("INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
         "workflow_id, content_sha256, workflow_json, loaded_at) SELECT $1::text, $2::text, "
         "'wf', 'sha', jsonb_build_object('workflow_id', 'wf', 'notes', "
         "(SELECT jsonb_agg(g || repeat('n', 200)) FROM generate_series(1, $3::integer) g)), "
         "now()",
         {runtest::kRepo, id, notes});
    Exec("INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, "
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

  WorkflowDocument Read(const db::Row& version) {
    auto document = workflowOfVersion(ctx(), runner(), runtest::kRepo, version);
    EXPECT_TRUE(document.ok()) << document.error().text();
    return document.ok() ? document.value() : nullptr;
  }

  // Whether the next read of the version is served from what was kept (the same document) and
  // not read and decoded again.
  bool Kept(const db::Row& version, const WorkflowDocument& earlier) {
    return Read(version).get() == earlier.get();
  }
};

TEST_F(KeptWorkflowDocuments, BoundedByWhatTheyHoldDecoded) {
  // A small document is kept.
  const db::Row small = Snapshot("wfs_small", 10);
  const WorkflowDocument small_doc = Read(small);
  ASSERT_NE(small_doc, nullptr);
  EXPECT_TRUE(Kept(small, small_doc));

  // One that holds more than half the bound (130,000 notes, about 35 MiB) is never kept.
  const db::Row huge = Snapshot("wfs_huge", 130000);
  const WorkflowDocument huge_doc = Read(huge);
  ASSERT_NE(huge_doc, nullptr);
  EXPECT_GT(json::HeldBytes(*huge_doc), size_t{32} << 20);
  EXPECT_FALSE(Kept(huge, huge_doc));

  // Documents of about 17 MiB each: three fit the bound (64 MiB) together, a fourth does not.
  // Kept ones go least recently used first: the small one, then the first of the four.
  const char* ids[] = {"wfs_a", "wfs_b", "wfs_c", "wfs_d"};
  db::Row rows[4];
  WorkflowDocument docs[4];
  for (int i = 0; i < 4; ++i) {
    rows[i] = Snapshot(ids[i], 65000);
    docs[i] = Read(rows[i]);
    ASSERT_NE(docs[i], nullptr);
  }
  const size_t held = json::HeldBytes(*docs[0]);
  EXPECT_LE(3 * held + json::HeldBytes(*small_doc), size_t{64} << 20);
  EXPECT_GT(4 * held, size_t{64} << 20);
  EXPECT_TRUE(Kept(rows[3], docs[3]));
  EXPECT_TRUE(Kept(rows[2], docs[2]));
  EXPECT_TRUE(Kept(rows[1], docs[1]));
  EXPECT_FALSE(Kept(rows[0], docs[0]));
  EXPECT_FALSE(Kept(small, small_doc));

  // A changed row is read again, whatever was kept for its earlier version.
  const WorkflowDocument small_again = Read(small);
  ASSERT_TRUE(Kept(small, small_again));
  Exec("UPDATE corvaneld.workflow_snapshots SET loaded_at = now() WHERE "
       "workflow_snapshot_id = 'wfs_small'");
  EXPECT_NE(Read(VersionOf("wfs_small")).get(), small_again.get());
}

}  // namespace
}  // namespace corvaneld::runs
