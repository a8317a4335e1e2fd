/*
 * Answers the four repository requests from rows of corvaneld.repositories. Add turns a path into
 * a canonical root, a state directory and an identity before it touches the database, then relies
 * on the insert's conflict handling to settle races with other requests. Resolve reads a live row
 * by its root, and Remove marks a row as removed instead of deleting it, which is why lookups have
 * to say whether removed rows count. The handlers share nothing but the runner, so concurrent
 * requests meet only in the database. A step that fails inside TRY ends the handler with that
 * step's error.
 */
#include "repositories/registry.h"

#include <optional>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "repositories/paths.h"
#include "repositories/store.h"
#include "rpc/codes.h"
#include "rpc/server.h"

namespace corvaneld::repositories {
namespace {

// A column the row doesn't have reads as JSON null instead of failing, so a lookup that selects
// too few columns shows up as a null field in the answer.
json::Value Column(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? json::Value() : it->second.ToJson();
}

// The registered-already answer of repo.add.
json::Value ExistingAddResult(const db::Row& row) {
  // Uses the keys of a fresh registration plus already_registered, so a caller can read both
  // answers alike. The column last_schema_version goes out as schema_version.
  return json::Obj({{"repository_id", Column(row, "repository_id")},
                    {"repo_root", Column(row, "repo_root")},
                    {"repo_identity", Column(row, "repo_identity")},
                    {"state_db_path", Column(row, "state_db_path")},
                    {"schema_version", Column(row, "last_schema_version")},
                    {"state", Column(row, "state")},
                    {"already_registered", true}});
}

json::Value publicRepository(const db::Row& row) {
  return json::Obj({{"repository_id", Column(row, "repository_id")},
                    {"repo_root", Column(row, "repo_root")},
                    {"repo_identity", Column(row, "repo_identity")},
                    {"state_db_path", Column(row, "state_db_path")},
                    {"display_name", Column(row, "display_name")},
                    {"registered_at", Column(row, "registered_at")},
                    {"removed_at", Column(row, "removed_at")},
                    {"last_seen_at", Column(row, "last_seen_at")},
                    {"schema_version", Column(row, "last_schema_version")},
                    {"state", Column(row, "state")}});
}

// Checks or prepares the state directory of repo.add.
Result<std::string> operationalScratch(const std::string& root, bool init) {
  // Checked ahead of both branches. Without it, a link at the state directory would fail the
  // directory test below and be answered as missing instead of as a refused link.
  if (hasSymlinkComponent(stateDirPath(root))) {
    return rpc::NewError(rpc::codes::kSymlinkRefused, std::string(kMsgScratchSymlink));
  }
  if (init) return initOperationalScratch(root);
  auto st = base::Lstat(stateDirPath(root));
  // Only the state directory itself has to exist; a missing scratch directory inside it doesn't
  // stop a registration.
  if (!st.ok() || st->kind != base::FileKind::kDirectory) {
    return rpc::NewError(
        rpc::codes::kRepoScratchMissing,
        "repo scratch is not initialized; rerun repo add with --init or run corvanel "
        "init first");
  }
  return stateDirPath(root);
}

}  // namespace

void Service::Register(rpc::Server& server) const {
  // The handlers capture a copy, so they don't depend on this object staying alive. The copy still
  // points at the same runner.
  const Service self = *this;
  server.Register("repo.add",
                  [self](Context& ctx, const rpc::Envelope& e) { return self.Add(ctx, e); });
  server.Register("repo.list",
                  [self](Context& ctx, const rpc::Envelope& e) { return self.List(ctx, e); });
  server.Register("repo.resolve",
                  [self](Context& ctx, const rpc::Envelope& e) { return self.Resolve(ctx, e); });
  server.Register("repo.remove",
                  [self](Context& ctx, const rpc::Envelope& e) { return self.Remove(ctx, e); });
}

Result<json::Value> Service::Add(Context& ctx, const rpc::Envelope& envelope) const {
  const std::string path = textParam(envelope.params, "path");
  if (path.empty()) return rpc::NewError(rpc::codes::kSchemaInvalid, "repo.add requires path");
  const std::string root = TRY(canonicalRepo(path));
  // Comes before the state directory is prepared, so a refused repository is left as it was.
  if (base::Exists(repoLocalSQLitePath(root))) {
    return rpc::NewError(
        rpc::codes::kSqliteSourcePresent,
        "repo-local SQLite state exists and SQLite import windows are closed; archive "
        "or remove .corvanel/state.sqlite3 before registering");
  }
  const json::Value* init = envelope.params.find("init");
  // The type is tested before the value is read, so a string such as "true" counts as false.
  const bool do_init = init != nullptr && init->is_bool() && init->as_bool();
  const std::string state_dir = TRY(operationalScratch(root, do_init));
  // The identity holds the device and inode numbers as well as the root, so another directory put
  // at this path while the old one still exists counts as a different repository.
  const std::string identity = TRY(repoIdentity(root));

  // The lookups come before the insert and again after an insert that another request beat:
  // a live row of this identity is the registered-already answer, a live row of the root under
  // another identity the path conflict.
  auto registered = [&]() -> Result<std::optional<json::Value>> {
    if (auto existing = TRY(findByIdentity(ctx, *runner_, identity, false))) {
      return std::optional<json::Value>(ExistingAddResult(*existing));
    }
    if (auto held = TRY(findByRoot(ctx, *runner_, root, false))) {
      // Registered between the two lookups, by a request for this same repository.
      if (Column(*held, "repo_identity") == json::Value(identity)) {
        return std::optional<json::Value>(ExistingAddResult(*held));
      }
      return rpc::NewError(rpc::codes::kPathConflict,
                           "active repository path is occupied by a different repo identity");
    }
    // No live row holds the identity or the root. Before the insert this means go ahead; after a
    // conflict it means the other row is no longer live.
    return std::optional<json::Value>();
  };
  if (auto answer = TRY(registered())) return *answer;

  const std::string id = "repo_" + TRY(randomHex(16));
  std::string display = textParam(envelope.params, "display_name");
  // An empty name counts as none given: the root /srv/alpha is then displayed as alpha.
  if (display.empty()) display = base::Base(root);
  // A concurrent registration of the same repository takes the unique identity or root first;
  // the insert then adds nothing, and this request is answered as if it had come after.
  auto inserted = runner_->QueryRow(
      ctx,
      "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
      "state_db_path, display_name, registered_at, last_seen_at, removed_at, "
      "last_schema_version, state, settings_json) VALUES ($1::text, $2::text, $3::text, "
      "$4::text, $5::text, now(), now(), NULL, $6::integer, 'active', '{}'::jsonb) "
      "ON CONFLICT DO NOTHING RETURNING repository_id",
      {id, identity, root, state_dir, display, latestRepoLocalSchemaVersion});
  // No row back means that ON CONFLICT skipped the insert, which isn't a database failure. Other
  // errors are returned as they are.
  if (!inserted.ok()) {
    if (!inserted.error().Is(ErrorKind::kNoRows)) return std::move(inserted).error();
    if (auto answer = TRY(registered())) return *answer;
    // Reached when the second look finds no live row either, for instance because the other
    // registration was removed in between. The request fails and doesn't try the insert again.
    return Errorf("repo.add: registration of %s conflicted with a row that is gone", root);
  }
  return json::Obj({{"repository_id", id},
                    {"repo_root", root},
                    {"repo_identity", identity},
                    {"state_db_path", state_dir},
                    {"schema_version", latestRepoLocalSchemaVersion},
                    {"state", "active"}});
}

Result<json::Value> Service::List(Context& ctx, const rpc::Envelope& /*envelope*/) const {
  // The id as second sort key keeps the order fixed for registrations that share a timestamp.
  db::Rows rows = TRY(runner_->Query(
      ctx,
      "SELECT repository_id, repo_identity, repo_root, display_name, registered_at, removed_at, "
      "last_seen_at, last_schema_version, state, state_db_path FROM corvaneld.repositories "
      "ORDER BY registered_at, repository_id"));
  return json::Obj({{"repositories", db::RowsToJson(rows)}});
}

Result<json::Value> Service::Resolve(Context& ctx, const rpc::Envelope& envelope) const {
  std::string path = textParam(envelope.params, "path");
  // The second name is read only when the first is empty, so path wins if a request carries both.
  if (path.empty()) path = textParam(envelope.params, "repo_root");
  if (path.empty()) return rpc::NewError(rpc::codes::kSchemaInvalid, "repo.resolve requires path");
  // Needs the directory to exist: a live registration whose directory is gone fails here with
  // repo_not_found, before the table is read.
  const std::string root = TRY(canonicalRepo(path));
  auto row = TRY(findByRoot(ctx, *runner_, root, false));
  if (!row) {
    return rpc::NewError(rpc::codes::kRepoNotRegistered,
                         Sprintf("active repository path is not registered: %s", root));
  }
  return publicRepository(*row);
}

Result<json::Value> Service::Remove(Context& ctx, const rpc::Envelope& envelope) const {
  std::string ident = textParam(envelope.params, "id");
  if (ident.empty()) ident = textParam(envelope.params, "repository_id");
  if (ident.empty()) return rpc::NewError(rpc::codes::kSchemaInvalid, "repo.remove requires id");
  // Passing true lets removed rows match, so a repeated removal is answered as already removed and
  // not as unknown.
  auto row = TRY(findRepository(ctx, *runner_, ident, true));
  if (!row)
    return rpc::NewError(rpc::codes::kNotFound, Sprintf("unknown daemon repository %q", ident));

  // Taken from the row because the request may have named a path; the statements below all match
  // on the id.
  const std::string id = row->at("repository_id").TextForm();
  auto already_removed = [&] {
    return json::Obj({{"repository_id", id}, {"state", "removed"}, {"already_removed", true}});
  };
  if (row->at("state").TextForm() == "removed") return already_removed();

  // One transaction: a failure part-way can leave neither a removed registration with live
  // grants nor grants revoked for a registration that stays.
  auto tx = TRY(runner_->BeginTx(ctx));
  // The condition on state lets one of two concurrent removals change the row. The other gets no
  // row back and revokes nothing.
  auto retired = tx->QueryRow(ctx,
                              "UPDATE corvaneld.repositories SET state = 'removed', removed_at = "
                              "now() WHERE repository_id = $1::text AND state <> 'removed' "
                              "RETURNING repository_id",
                              {id});
  if (!retired.ok()) {
    // Removed by a concurrent request after the lookup.
    if (retired.error().Is(ErrorKind::kNoRows)) return already_removed();
    return std::move(retired).error();
  }
  // Only revoked_at is tested, so a grant that has expired is still revoked and counted, while one
  // revoked earlier keeps its time and reason.
  const std::string revoked = TRY(tx->QueryScalar(
      ctx,
      "WITH revoked AS (UPDATE corvaneld.client_capabilities SET revoked_at = now(), "
      "revoked_reason = 'repo_removed' WHERE repository_id = $1::text AND revoked_at IS NULL "
      "RETURNING 1) SELECT count(*) FROM revoked",
      {id}));
  // There is no condition on the cursor's state, so a degraded cursor is retired like an active
  // one.
  TRY(tx->Exec(ctx,
               "UPDATE corvaneld.scheduler_cursors SET state = 'removed' WHERE repository_id = "
               "$1::text",
               {id}));
  // The answer is built after the commit, so a removal that didn't commit is never reported as
  // done.
  TRY(tx->Commit(ctx));
  return json::Obj({{"repository_id", id},
                    {"state", "removed"},
                    {"revoked_capabilities", static_cast<long long>(std::stoll(revoked))}});
}

}  // namespace corvaneld::repositories
