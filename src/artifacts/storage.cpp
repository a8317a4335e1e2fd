/*
 * Finds the bucket for a repository's artifact bodies with one query, where an empty text stands
 * for having none.
 */
#include "artifacts/storage.h"

#include "toolkit/toolkit.h"

namespace corvaneld::artifacts {
namespace {

constexpr char kSelectBucket[] =
    "SELECT blob_bucket FROM corvaneld.repositories WHERE repository_id = $1::text AND "
    "state <> 'removed' LIMIT 1";

}  // namespace

Result<std::string> lookupRepoBlobBucket(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id) {
  const db::Rows rows = TRY(toolkit::queryRows(ctx, runner, kSelectBucket, {repository_id}));
  if (rows.empty()) return std::string();
  auto bucket = rows.front().find("blob_bucket");
  // The kind is tested before as_text is called, so a null bucket ends up as empty text too.
  if (bucket == rows.front().end() || bucket->second.kind() != db::Value::Kind::kText)
    return std::string();
  return bucket->second.as_text();
}

}  // namespace corvaneld::artifacts
