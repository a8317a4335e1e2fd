// workflowForRun and its cache of decoded workflow documents.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mutations/run.h"
#include "toolkit/toolkit.h"

namespace corvaneld::mutations {
namespace {

// The stored row's version (xmin) and place (ctid) identify it: an update writes a new version
// of the row, with a new transaction id and a new place. The document travels only when the
// caller's cached identity is not the row's.
constexpr std::string_view kSnapshotSQL =
    "SELECT xmin::text AS row_version, ctid::text AS row_place, "
    "CASE WHEN xmin::text = $3::text AND ctid::text = $4::text THEN NULL ELSE workflow_json END "
    "AS workflow_json FROM corvaneld.workflow_snapshots WHERE repository_id = $1::text AND "
    "workflow_snapshot_id = $2::text";

// What the cache may hold in all, by the rough size of the decoded documents.
constexpr size_t kCacheBudget = size_t{8} << 20;

// A rough count of the bytes a decoded document occupies.
size_t approximateSize(const json::Value& v) {
  size_t n = sizeof(json::Value);
  if (v.is_string()) {
    n += v.as_string().size();
  } else if (v.is_array()) {
    for (const json::Value& e : v.as_array()) n += approximateSize(e);
  } else if (v.is_object()) {
    for (const auto& [key, e] : v.as_object()) n += 48 + key.size() + approximateSize(e);
  } else if (v.is_record()) {
    for (const auto& [key, e] : v.as_record()) n += key.size() + approximateSize(e);
  }
  return n;
}

// Least recently used documents go first once the budget is exceeded.
class DocumentCache {
 public:
  struct Entry {
    std::string key;
    std::string version;
    std::string place;
    WorkflowDocument document;
    size_t size = 0;
  };

  // The cached entry of the key, if any (copied, so the caller holds it without the lock).
  std::optional<Entry> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
  }

  void Put(Entry entry) {
    if (entry.size > kCacheBudget) return;
    std::lock_guard lock(mu_);
    if (auto it = index_.find(entry.key); it != index_.end()) {
      used_ -= it->second->size;
      order_.erase(it->second);
      index_.erase(it);
    }
    used_ += entry.size;
    order_.push_front(std::move(entry));
    index_.emplace(order_.front().key, order_.begin());
    while (used_ > kCacheBudget) {
      used_ -= order_.back().size;
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t used_ = 0;
};

DocumentCache& documentCache() {
  static DocumentCache* cache = new DocumentCache();  // lives as long as the process
  return *cache;
}

}  // namespace

Result<WorkflowDocument> workflowForRun(Context& ctx, db::Queryer& tx,
                                        std::string_view repository_id, const db::Row& run) {
  const std::string snapshot_id = toolkit::textForm(run, "workflow_snapshot_id");
  std::string key(repository_id);
  key += '\0';
  key += snapshot_id;
  const std::optional<DocumentCache::Entry> cached = documentCache().Find(key);
  // With nothing cached, the identity sent matches no row ("" is neither an xid nor a place).
  db::Row row =
      TRY(tx.QueryRow(ctx, kSnapshotSQL,
                      {repository_id, snapshot_id, cached ? cached->version : std::string(),
                       cached ? cached->place : std::string()}));
  const std::string version = toolkit::textForm(row, "row_version");
  const std::string place = toolkit::textForm(row, "row_place");
  if (cached && cached->version == version && cached->place == place) return cached->document;
  auto document = std::make_shared<const json::Value>(toolkit::asMap(row["workflow_json"]));
  const size_t size = approximateSize(*document);
  documentCache().Put({std::move(key), version, place, document, size});
  return WorkflowDocument(std::move(document));
}

}  // namespace corvaneld::mutations
