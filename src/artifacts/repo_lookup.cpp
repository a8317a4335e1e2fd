/*
 * Reads one text column of a repository's row, the bucket or the root, through a shared helper
 * that differs only in query and column name. Rows in state "removed" are filtered out by the SQL
 * itself, so they look the same as absent ones.
 */
#include "artifacts/repo_lookup.h"

#include "toolkit/reads.h"
#include "toolkit/values.h"

namespace corvaneld::artifacts {

using toolkit::collectRows;
using toolkit::stringValue;
namespace {

constexpr char kSelectBucket[] =
    "SELECT blob_bucket FROM corvaneld.repositories WHERE repository_id = $1::text AND "
    "state <> 'removed' LIMIT 1";

constexpr char kSelectRoot[] =
    "SELECT repo_root FROM corvaneld.repositories WHERE repository_id = $1::text AND "
    "state <> 'removed' LIMIT 1";

// TRY hands a failed query straight back to the caller. An empty text therefore means that the
// query ran but gave no usable value, and callers have to check for it.
Result<std::string> firstText(Context& ctx, db::Queryer& runner, std::string_view sql,
                              std::string_view column, std::string_view repository_id) {
  const db::Rows rows = TRY(collectRows(ctx, runner, sql, {repository_id}));
  if (rows.empty()) return std::string();
  auto value = rows.front().find(column);
  return value == rows.front().end() ? std::string() : stringValue(value->second);
}

}  // namespace

Result<std::string> lookupRepoBlobBucketRead(Context& ctx, db::Queryer& runner,
                                             std::string_view repository_id) {
  return firstText(ctx, runner, kSelectBucket, "blob_bucket", repository_id);
}

Result<std::string> lookupRepoRoot(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id) {
  return firstText(ctx, runner, kSelectRoot, "repo_root", repository_id);
}

}  // namespace corvaneld::artifacts
