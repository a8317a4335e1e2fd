/*
 * Looks up rows of the repositories table by id, root or identity, and reads string parameters
 * from request JSON. The row lookups go through OptionalRow, which turns "no rows" into an empty
 * optional and passes on other errors, so callers can tell an absent repository from a failed
 * query. findInitRegistration copies its row into a repoRegistration, while the other lookups hand
 * back the raw row. findRepository chains findByID and findByRoot.
 */
#include "repositories/store.h"

#include "repositories/paths.h"

namespace corvaneld::repositories {
namespace {

Result<std::optional<db::Row>> OptionalRow(Context& ctx, db::Queryer& runner, std::string_view sql,
                                           const db::Args& args) {
  auto row = runner.QueryRow(ctx, sql, args);
  if (!row.ok()) {
    // Only kNoRows becomes a successful empty result. Turning other errors into one as well would
    // make a failed query look like an unregistered repository.
    if (row.error().Is(ErrorKind::kNoRows)) return std::optional<db::Row>();
    return std::move(row).error();
  }
  return std::optional<db::Row>(std::move(row).value());
}

// A column missing from the row and a NULL both read as "", so the caller cannot tell them apart.
std::string Text(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.is_null()) return "";
  return it->second.TextForm();
}

}  // namespace

// A number, object or null under the key reads as "", the same as a missing key.
std::string textParam(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (v == nullptr || !v->is_string()) return "";
  return v->as_string();
}

Result<std::optional<repoRegistration>> findInitRegistration(Context& ctx, db::Queryer& runner,
                                                             LookupColumn column,
                                                             std::string_view value) {
  if (value.empty()) return std::optional<repoRegistration>();
  constexpr const char* kSelect =
      "SELECT repository_id, repo_root, repo_identity, state_db_path, last_schema_version, state, "
      "blob_bucket, blob_created_at FROM corvaneld.repositories WHERE ";
  std::string sql = kSelect;
  // A column name cannot be bound as a statement argument, so it is chosen from fixed literals
  // here and only the value travels as $1.
  switch (column) {
    case LookupColumn::kRepositoryID:
      sql += "repository_id";
      break;
    case LookupColumn::kRepoRoot:
      sql += "repo_root";
      break;
    case LookupColumn::kRepoIdentity:
      sql += "repo_identity";
      break;
  }
  sql += " = $1::text AND state <> 'removed' ORDER BY repository_id LIMIT 1";
  auto row = TRY(OptionalRow(ctx, runner, sql, {value}));
  if (!row) return std::optional<repoRegistration>();
  repoRegistration r;
  r.RepositoryID = Text(*row, "repository_id");
  r.RepoRoot = Text(*row, "repo_root");
  r.RepoIdentity = Text(*row, "repo_identity");
  r.StateDBPath = Text(*row, "state_db_path");
  // Read with at() and as_int() rather than through Text, so this column has no empty fallback as
  // the text columns do.
  r.SchemaVersion = row->at("last_schema_version").as_int();
  r.State = Text(*row, "state");
  r.BlobBucket = Text(*row, "blob_bucket");
  // A NULL leaves BlobCreatedAt unset, while a value that cannot be converted to a time fails the
  // whole lookup.
  const db::Value& created = row->at("blob_created_at");
  if (!created.is_null()) r.BlobCreatedAt = TRY(created.AsTimePoint());
  return std::optional<repoRegistration>(std::move(r));
}

// There is no ORDER BY or LIMIT here, so the statement counts on repository_id matching at most
// one row.
Result<std::optional<db::Row>> findByID(Context& ctx, db::Queryer& runner, std::string_view id,
                                        bool include_removed) {
  return OptionalRow(ctx, runner,
                     include_removed ? "SELECT * FROM corvaneld.repositories "
                                       "WHERE repository_id = $1::text"
                                     : "SELECT * FROM corvaneld.repositories "
                                       "WHERE repository_id = $1::text AND state <> 'removed'",
                     {id});
}

// In PostgreSQL false sorts before true, so (state = 'removed') puts live rows first: with r1
// removed and r2 live, include_removed still returns r2.
Result<std::optional<db::Row>> findByIdentity(Context& ctx, db::Queryer& runner,
                                              std::string_view identity, bool include_removed) {
  return OptionalRow(ctx, runner,
                     include_removed
                         ? "SELECT * FROM corvaneld.repositories WHERE repo_identity = $1::text "
                           "ORDER BY (state = 'removed'), repository_id LIMIT 1"
                         : "SELECT * FROM corvaneld.repositories WHERE repo_identity = $1::text "
                           "AND state <> 'removed' ORDER BY repository_id LIMIT 1",
                     {identity});
}

Result<std::optional<db::Row>> findByRoot(Context& ctx, db::Queryer& runner, std::string_view root,
                                          bool include_removed) {
  return OptionalRow(ctx, runner,
                     include_removed
                         ? "SELECT * FROM corvaneld.repositories WHERE repo_root = $1::text "
                           "ORDER BY (state = 'removed'), repository_id LIMIT 1"
                         : "SELECT * FROM corvaneld.repositories WHERE repo_root = $1::text "
                           "AND state <> 'removed' ORDER BY repository_id LIMIT 1",
                     {root});
}

Result<std::optional<db::Row>> findRepository(Context& ctx, db::Queryer& runner,
                                              std::string_view identifier, bool include_removed) {
  // Only an absent row falls through to the root lookup; a query error returns here. Without
  // include_removed, the id of a removed row counts as absent too.
  auto by_id = TRY(findByID(ctx, runner, identifier, include_removed));
  if (by_id) return by_id;
  auto root = canonicalRepo(identifier);
  const std::string key = root.ok() ? *root : std::string(identifier);
  return findByRoot(ctx, runner, key, include_removed);
}

}  // namespace corvaneld::repositories
