#pragma once
// A run's workflow as a claim reads it, and the ones this daemon keeps. A claim's packet needs the
// workflow's own parts (workflow_id, context_docs, roles, lanes, harness_profiles) and, for a
// review job, three keys of that job's entry; never the rest of `jobs`, which grows with the run.
// So the claim reads and keeps the document without `jobs` and, apart, the review keys of each
// review job by its workflow job id: what a claim reads of it is one lookup, whatever the run's
// size. Pure but for the reads; any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::runs {

class ClaimWorkflow {
 public:
  // Of a whole workflow document: an object as it is; text holding an object decoded; anything
  // else read as an empty object.
  static ClaimWorkflow Of(json::Value document);
  // Of a document and the `jobs` read apart from it: the document's own `jobs` when it holds
  // one, else `jobs` (a list, or text holding one; anything else holds no job). Entries other
  // than review jobs may be left out of `jobs`, and keys other than the ones read.
  static ClaimWorkflow Of(json::Value document, json::Value jobs);

  // The workflow document without its `jobs`.
  const json::Value& document() const { return document_; }

  // For the first entry of `jobs` whose `id` is the text `workflow_job_id` and whose `type` is
  // the text "review": an object holding those of its keys reviewer_access_scope,
  // reviewer_context_policy and review_posture it has, each with its text ("" for a value that
  // is not text). Null when there is no such entry.
  json::Value reviewEntry(std::string_view workflow_job_id) const;

  // About the memory held, on json::HeldBytes's estimate.
  size_t held_bytes() const { return held_bytes_; }

 private:
  // Each key's text as an index into texts_; kAbsent when the entry lacks the key.
  static constexpr uint32_t kAbsent = UINT32_MAX;
  struct ReviewKeys {
    uint32_t access_scope = kAbsent, context_policy = kAbsent, posture = kAbsent;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  void addJobs(const json::Value& jobs);
  uint32_t textIndex(const json::Value& entry, std::string_view key);
  void countHeldBytes();

  json::Value document_ = json::Value::EmptyObject();
  std::unordered_map<std::string, ReviewKeys, Hash, std::equal_to<>> reviews_;
  std::vector<std::string> texts_;  // the distinct texts of the review keys
  size_t held_bytes_ = 0;
};

using ClaimWorkflowPtr = std::shared_ptr<const ClaimWorkflow>;

// The statement that reads the version of the snapshot of a session's run (one row: its
// workflow_snapshot_id and row_version, the row's xmin, which any change of the row changes;
// none when the session or its run is not there), for a caller's round trip.
db::Statement sessionWorkflowVersionStatement(std::string_view repository_id,
                                              std::string_view session_id);

// The claim's form of the snapshot version that row names: kept, or read with `runner` (and kept
// when it fits). Null when the row is no longer that version or is gone. The database sends only
// the document without `jobs` and the review jobs' entries, trimmed to the keys read. This daemon
// keeps the forms of the snapshots it has read lately (a snapshot is written once), bounded in
// count and in the memory they hold (held_bytes); one that would take more than half of that is
// not kept.
Result<ClaimWorkflowPtr> claimWorkflowOfVersion(Context& ctx, db::Queryer& runner,
                                                std::string_view repository_id,
                                                const db::Row& version);

// The claim's form of the run's snapshot, read with `tx` (never kept; never from the file again).
Result<ClaimWorkflowPtr> claimWorkflowForRun(Context& ctx, db::Queryer& tx,
                                             std::string_view repository_id, const db::Row& run);

}  // namespace corvaneld::runs
