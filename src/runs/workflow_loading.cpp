// workflowForRun and the cache of snapshot documents.
#include <malloc.h>

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json_memory.h"
#include "runs/run.h"
#include "toolkit/toolkit.h"

namespace corvaneld::runs {
namespace {

constexpr std::string_view kSnapshotSQL =
    "SELECT workflow_json FROM corvaneld.workflow_snapshots WHERE repository_id = $1::text AND "
    "workflow_snapshot_id = $2::text";

// The version of a session's run's snapshot, read by the session's id so that it can travel in
// a round trip with the session's own reads.
constexpr std::string_view kSessionWorkflowVersionSQL =
    "SELECT w.workflow_snapshot_id, w.xmin::text AS row_version FROM corvaneld.runs r JOIN "
    "corvaneld.workflow_snapshots w ON w.repository_id = r.repository_id AND "
    "w.workflow_snapshot_id = r.workflow_snapshot_id WHERE r.repository_id = $1::text AND "
    "r.run_id = (SELECT run_id FROM corvaneld.sessions WHERE repository_id = $1::text AND "
    "session_id = $2::text)";
constexpr std::string_view kSnapshotOfVersionSQL =
    "SELECT workflow_json FROM corvaneld.workflow_snapshots WHERE repository_id = $1::text AND "
    "workflow_snapshot_id = $2::text AND xmin::text = $3::text";

// Documents kept: at most this many, holding this many bytes together once decoded, and none
// holding more than the last. What counts is the decoded tree (json::HeldBytes), not the stored
// value: a workflow of repeated text is stored in a small fraction of what it takes in memory.
constexpr size_t kKeptDocuments = 64;
constexpr size_t kKeptBytes = size_t{64} << 20;
constexpr size_t kLargestKept = kKeptBytes / 2;

WorkflowDocument documentOf(db::Value& stored) {
  // The decoded document is taken over as it is, not copied: a workflow holds every job's
  // definition and can be large.
  if (stored.kind() == db::Value::Kind::kJson && stored.as_json().is_object()) {
    return std::make_shared<const json::Value>(stored.take_json());
  }
  return std::make_shared<const json::Value>(toolkit::asMap(stored));
}

class SnapshotDocuments {
 public:
  WorkflowDocument Find(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);  // most recently used first
    return it->second->document;
  }

  void Keep(const std::string& key, WorkflowDocument document) {
    const size_t bytes = json::HeldBytes(*document);
    if (bytes > kLargestKept) return;
    std::list<Entry> dropped;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (index_.count(key) != 0) return;
      order_.push_front({key, std::move(document), bytes});
      index_[key] = order_.begin();
      bytes_ += bytes;
      while (order_.size() > kKeptDocuments || bytes_ > kKeptBytes) {
        bytes_ -= order_.back().bytes;
        index_.erase(order_.back().key);
        dropped.splice(dropped.begin(), order_, std::prev(order_.end()));
      }
    }
    // A document is many small blocks, which the allocator keeps for itself once freed, between
    // blocks still in use: the pages of the documents let go (and of the large requests that
    // came and went meanwhile) go back to the system, so what the daemon holds follows the bound.
    if (!dropped.empty()) {
      dropped.clear();
      malloc_trim(0);
    }
  }

 private:
  struct Entry {
    std::string key;
    WorkflowDocument document;
    size_t bytes;
  };
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

SnapshotDocuments& keptDocuments() {
  static SnapshotDocuments* kept = new SnapshotDocuments();  // never destroyed: any thread
  return *kept;
}

}  // namespace

db::Statement sessionWorkflowVersionStatement(std::string_view repository_id,
                                              std::string_view session_id) {
  return {std::string(kSessionWorkflowVersionSQL), {repository_id, session_id}};
}

Result<WorkflowDocument> workflowOfVersion(Context& ctx, db::Queryer& runner,
                                           std::string_view repository_id,
                                           const db::Row& version) {
  const std::string snapshot_id = toolkit::textForm(version, "workflow_snapshot_id");
  const std::string row_version = toolkit::textForm(version, "row_version");
  // Ids hold no NUL byte (the database refuses one in text), so the key is unambiguous.
  std::string key = std::string(repository_id);
  key.append(1, '\0').append(snapshot_id).append(1, '\0').append(row_version);
  if (WorkflowDocument kept = keptDocuments().Find(key)) return kept;
  db::Rows rows = TRY(runner.Query(ctx, kSnapshotOfVersionSQL,
                                   {repository_id, snapshot_id, row_version}));
  if (rows.empty()) return WorkflowDocument();
  WorkflowDocument document = documentOf(rows.front()["workflow_json"]);
  keptDocuments().Keep(key, document);
  return document;
}

Result<WorkflowDocument> workflowForRun(Context& ctx, db::Queryer& tx,
                                        std::string_view repository_id, const db::Row& run) {
  db::Row row = TRY(tx.QueryRow(ctx, kSnapshotSQL,
                                {repository_id, toolkit::textForm(run, "workflow_snapshot_id")}));
  return documentOf(row["workflow_json"]);
}

}  // namespace corvaneld::runs
