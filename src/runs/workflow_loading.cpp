// workflowForRun, the claim's form of a workflow and the forms this daemon keeps.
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
#include "runs/claim_workflow.h"
#include "runs/run.h"
#include "toolkit/toolkit.h"

namespace corvaneld::runs {
namespace {

constexpr std::string_view kSnapshotSQL =
    "SELECT workflow_json FROM corvaneld.workflow_snapshots WHERE repository_id = $1::text AND "
    "workflow_snapshot_id = $2::text";

// The claim's form of a snapshot, made by the database so that only it crosses the wire and is
// decoded: the document without `jobs` and, when `jobs` is a list, the entries of review jobs (a
// text `id`, the text "review" as `type`) in their order, each trimmed to the keys a claim reads.
// Any other `jobs` value comes as it is (ClaimWorkflow reads it as the whole document would be
// read), and so does a stored value that is no object.
#define CV_CLAIM_FORM_COLUMNS                                                                     \
  "SELECT CASE WHEN jsonb_typeof(workflow_json) = 'object' THEN workflow_json - 'jobs' ELSE "     \
  "workflow_json END AS document, CASE WHEN jsonb_typeof(workflow_json) <> 'object' THEN NULL "   \
  "WHEN jsonb_typeof(workflow_json -> 'jobs') = 'array' THEN (SELECT jsonb_agg((SELECT "          \
  "jsonb_object_agg(k, v) FROM jsonb_each(e) AS f(k, v) WHERE k IN ('id', 'type', "               \
  "'reviewer_access_scope', 'reviewer_context_policy', 'review_posture')) ORDER BY n) FROM "      \
  "jsonb_array_elements(workflow_json -> 'jobs') WITH ORDINALITY AS t(e, n) WHERE e -> 'type' = " \
  "'\"review\"'::jsonb AND jsonb_typeof(e -> 'id') = 'string') ELSE workflow_json -> 'jobs' END " \
  "AS review_jobs FROM corvaneld.workflow_snapshots "
constexpr std::string_view kClaimFormSQL =
    CV_CLAIM_FORM_COLUMNS "WHERE repository_id = $1::text AND workflow_snapshot_id = $2::text";
constexpr std::string_view kClaimFormOfVersionSQL = CV_CLAIM_FORM_COLUMNS
    "WHERE repository_id = $1::text AND workflow_snapshot_id = $2::text AND xmin::text = $3::text";
#undef CV_CLAIM_FORM_COLUMNS

// The version of a session's run's snapshot, read by the session's id so that it can travel in
// a round trip with the session's own reads.
constexpr std::string_view kSessionWorkflowVersionSQL =
    "SELECT w.workflow_snapshot_id, w.xmin::text AS row_version FROM corvaneld.runs r JOIN "
    "corvaneld.workflow_snapshots w ON w.repository_id = r.repository_id AND "
    "w.workflow_snapshot_id = r.workflow_snapshot_id WHERE r.repository_id = $1::text AND "
    "r.run_id = (SELECT run_id FROM corvaneld.sessions WHERE repository_id = $1::text AND "
    "session_id = $2::text)";

// Forms kept: at most this many, holding this many bytes together, and none holding more than
// the last. What counts is what the form holds in memory (ClaimWorkflow::held_bytes), not the
// stored value: a workflow of repeated text is stored in a small fraction of what it takes in
// memory.
constexpr size_t kKeptForms = 64;
constexpr size_t kKeptBytes = size_t{64} << 20;
constexpr size_t kLargestKept = kKeptBytes / 2;

// The allocator's share of a block, and the libstdc++ sizes the estimates rest on (as
// json::HeldBytes counts them): a std::string keeps up to 15 bytes inline.
constexpr size_t kBlockOverhead = 16;
constexpr size_t kInlineString = 15;

size_t stringBlock(const std::string& s) {
  return s.capacity() <= kInlineString ? 0 : s.capacity() + 1 + kBlockOverhead;
}

json::Value documentOf(db::Value& stored) {
  // The decoded document is taken over as it is, not copied.
  if (stored.kind() == db::Value::Kind::kJson && stored.as_json().is_object()) {
    return stored.take_json();
  }
  return toolkit::asMap(stored);
}

json::Value valueOf(db::Value& stored) {
  if (stored.kind() == db::Value::Kind::kJson) return stored.take_json();
  return stored.ToJson();
}

ClaimWorkflowPtr claimFormOf(db::Row& row) {
  json::Value document = documentOf(row["document"]);
  json::Value jobs = valueOf(row["review_jobs"]);
  return std::make_shared<const ClaimWorkflow>(
      ClaimWorkflow::Of(std::move(document), std::move(jobs)));
}

class KeptForms {
 public:
  ClaimWorkflowPtr Find(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);  // most recently used first
    return it->second->form;
  }

  void Keep(const std::string& key, ClaimWorkflowPtr form) {
    const size_t bytes = form->held_bytes();
    if (bytes > kLargestKept) return;
    std::list<Entry> dropped;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (index_.count(key) != 0) return;
      order_.push_front({key, std::move(form), bytes});
      index_[key] = order_.begin();
      bytes_ += bytes;
      while (order_.size() > kKeptForms || bytes_ > kKeptBytes) {
        bytes_ -= order_.back().bytes;
        index_.erase(order_.back().key);
        dropped.splice(dropped.begin(), order_, std::prev(order_.end()));
      }
    }
    // A form is many small blocks, which the allocator keeps for itself once freed, between
    // blocks still in use: the pages of the forms let go (and of the large requests that came
    // and went meanwhile) go back to the system, so what the daemon holds follows the bound.
    if (!dropped.empty()) {
      dropped.clear();
      malloc_trim(0);
    }
  }

 private:
  struct Entry {
    std::string key;
    ClaimWorkflowPtr form;
    size_t bytes;
  };
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

KeptForms& keptForms() {
  static KeptForms* kept = new KeptForms();  // never destroyed: any thread
  return *kept;
}

}  // namespace

ClaimWorkflow ClaimWorkflow::Of(json::Value document) {
  return Of(std::move(document), json::Value());
}

ClaimWorkflow ClaimWorkflow::Of(json::Value document, json::Value jobs) {
  ClaimWorkflow form;
  form.document_ = document.is_object() ? std::move(document) : toolkit::asMap(document);
  json::Object& members = form.document_.as_object();
  if (auto own = members.find("jobs"); own != members.end()) {
    jobs = std::move(own->second);
    members.erase(own);
  }
  form.addJobs(jobs);
  form.countHeldBytes();
  return form;
}

void ClaimWorkflow::addJobs(const json::Value& jobs) {
  json::Value scratch;
  for (const json::Value& entry : toolkit::listView(jobs, scratch).as_array()) {
    const json::Value& id = toolkit::member(entry, "id");
    if (!id.is_string() || !toolkit::isText(toolkit::member(entry, "type"), "review")) continue;
    if (reviews_.find(id.as_string()) != reviews_.end()) continue;  // the first entry counts
    ReviewKeys keys;
    keys.access_scope = textIndex(entry, "reviewer_access_scope");
    keys.context_policy = textIndex(entry, "reviewer_context_policy");
    keys.posture = textIndex(entry, "review_posture");
    reviews_.emplace(id.as_string(), keys);
  }
}

uint32_t ClaimWorkflow::textIndex(const json::Value& entry, std::string_view key) {
  if (!entry.is_map() || entry.find(key) == nullptr) return kAbsent;
  const std::string text = toolkit::textMember(entry, key);
  // A workflow names few distinct values here: a search of the few is enough.
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (texts_[i] == text) return static_cast<uint32_t>(i);
  }
  texts_.push_back(text);
  return static_cast<uint32_t>(texts_.size() - 1);
}

void ClaimWorkflow::countHeldBytes() {
  // A node of the map: its link, key and value and the key's cached hash.
  constexpr size_t kNode =
      sizeof(void*) + sizeof(std::pair<const std::string, ReviewKeys>) + sizeof(size_t);
  size_t n = sizeof(ClaimWorkflow) + json::HeldBytes(document_) - sizeof(json::Value);
  n += reviews_.bucket_count() * sizeof(void*) + kBlockOverhead;
  for (const auto& [id, keys] : reviews_) n += kNode + kBlockOverhead + stringBlock(id);
  n += texts_.capacity() * sizeof(std::string) + kBlockOverhead;
  for (const std::string& text : texts_) n += stringBlock(text);
  held_bytes_ = n;
}

json::Value ClaimWorkflow::reviewEntry(std::string_view workflow_job_id) const {
  auto it = reviews_.find(workflow_job_id);
  if (it == reviews_.end()) return json::Value();
  json::Value entry = json::Value::EmptyObject();
  auto put = [&](std::string_view key, uint32_t index) {
    if (index != kAbsent) entry[std::string(key)] = texts_[index];
  };
  put("reviewer_access_scope", it->second.access_scope);
  put("reviewer_context_policy", it->second.context_policy);
  put("review_posture", it->second.posture);
  return entry;
}

db::Statement sessionWorkflowVersionStatement(std::string_view repository_id,
                                              std::string_view session_id) {
  return {std::string(kSessionWorkflowVersionSQL), {repository_id, session_id}};
}

Result<ClaimWorkflowPtr> claimWorkflowOfVersion(Context& ctx, db::Queryer& runner,
                                                std::string_view repository_id,
                                                const db::Row& version) {
  const std::string snapshot_id = toolkit::textForm(version, "workflow_snapshot_id");
  const std::string row_version = toolkit::textForm(version, "row_version");
  // Ids hold no NUL byte (the database refuses one in text), so the key is unambiguous.
  std::string key = std::string(repository_id);
  key.append(1, '\0').append(snapshot_id).append(1, '\0').append(row_version);
  if (ClaimWorkflowPtr kept = keptForms().Find(key)) return kept;
  db::Rows rows =
      TRY(runner.Query(ctx, kClaimFormOfVersionSQL, {repository_id, snapshot_id, row_version}));
  if (rows.empty()) return ClaimWorkflowPtr();
  ClaimWorkflowPtr form = claimFormOf(rows.front());
  keptForms().Keep(key, form);
  return form;
}

Result<ClaimWorkflowPtr> claimWorkflowForRun(Context& ctx, db::Queryer& tx,
                                             std::string_view repository_id, const db::Row& run) {
  db::Row row = TRY(tx.QueryRow(ctx, kClaimFormSQL,
                                {repository_id, toolkit::textForm(run, "workflow_snapshot_id")}));
  return claimFormOf(row);
}

Result<WorkflowDocument> workflowForRun(Context& ctx, db::Queryer& tx,
                                        std::string_view repository_id, const db::Row& run) {
  db::Row row = TRY(tx.QueryRow(ctx, kSnapshotSQL,
                                {repository_id, toolkit::textForm(run, "workflow_snapshot_id")}));
  return std::make_shared<const json::Value>(documentOf(row["workflow_json"]));
}

}  // namespace corvaneld::runs
