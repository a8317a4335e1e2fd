/*
 * Binds the daemon's administration methods to a server and carries them out. The token operations
 * share one shape: take the time once, read the parameters, then do their writes inside a single
 * transaction, leaving the row work to the token helpers. Shutdown and key rotation hand over to
 * hooks and fail when these are not set, while migration runs against the runner directly. A
 * handler works on its own copy of the service, so the fields have to be filled in before
 * registration.
 */
#include "admin/service.h"

#include "admin/tokens.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "rpc/codes.h"
#include "rpc/server.h"
#include "toolkit/toolkit.h"

namespace corvaneld::admin {
namespace {

using Operation = Result<json::Value> (Service::*)(Context&, const rpc::Envelope&) const;

// The number of embedded migrations, reported by daemon.migrate.
constexpr int64_t kMigrationCount = 10;

// A missing key and a value that is not a string both give "", so a number sent as display_name is
// ignored without an error.
std::string TextParam(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// An empty string counts as absent: client_kind "" yields "cli" in CreateToken, just as leaving it
// out does.
std::string TextOr(const json::Value& params, std::string_view key, std::string fallback) {
  std::string v = TextParam(params, key);
  return v.empty() ? fallback : v;
}

}  // namespace

base::TimePoint Service::now() const {
  return (clock != nullptr ? *clock : base::DefaultClock()).Now();
}

void Service::Register(rpc::Server& server) const {
  // Without a runner nothing is bound, not even the two operations that rest on hooks. The others
  // dereference the pointer without a check of their own and rely on this one.
  if (runner == nullptr) return;
  const std::pair<const char*, Operation> bindings[] = {
      {"daemon.migrate", &Service::Migrate},
      {"daemon.token.create", &Service::CreateToken},
      {"daemon.token.revoke", &Service::RevokeToken},
      {"daemon.token.rotate", &Service::RotateToken},
      {"daemon.key.rotate", &Service::KeyRotate},
      {"daemon.shutdown", &Service::Shutdown},
  };
  for (const auto& [method, op] : bindings) {
    // Each lambda holds a copy of the service, so a hook or clock set on the original after this
    // call does not reach the handlers. The copy still carries plain pointers: the runner, and the
    // clock if set, must live as long as the handlers can be called.
    server.Register(method, [service = *this, op = op](Context& ctx, const rpc::Envelope& env) {
      return (service.*op)(ctx, env);
    });
  }
}

Result<json::Value> Service::Migrate(Context& ctx, const rpc::Envelope&) const {
  const std::string label = daemon_version.empty() ? "unknown" : daemon_version;
  auto version = db::ApplyMigrations(ctx, *runner, label);
  if (!version.ok()) return version.error();
  // The indexes kept beside the schema, with waits for other sessions bounded: the answer never
  // waits for an operator's open transaction. Their absence makes the claim slower, not wrong, so
  // what cannot be built now is left for later and the answer stays the migrations'; a failure
  // of another kind is the answer, as for the migrations.
  if (ensure_indexes_hook) {
    // A hook that is set replaces EnsureIndexes altogether. Its error becomes the answer even
    // though ApplyMigrations has already succeeded.
    TRY(ensure_indexes_hook(ctx));
  } else {
    auto ensured = db::EnsureIndexes(ctx, *runner);
    // Only an error is looked at; the success value is dropped, so the answer does not tell
    // whether an index was left for later.
    if (!ensured.ok()) return ensured.error();
  }
  return json::Obj({{"status", "migrated"},
                    {"substrate", "postgres"},
                    {"substrate_schema", json::Value(version.value())},
                    {"latest_schema", json::Value(db::LatestDaemonDBVersion)},
                    {"migration_count", json::Value(kMigrationCount)},
                    {"daemon_version", label},
                    {"sqlite_dependency", false},
                    {"python_dependency", false},
                    {"source_import_mode", "none"}});
}

Result<json::Value> Service::Shutdown(Context& ctx, const rpc::Envelope&) const {
  if (!shutdown_hook) return Error::Text("daemon shutdown hook is not configured");
  // Runs before the answer is built, so "shutting_down" is reported only once the hook has
  // returned without an error.
  TRY(shutdown_hook(ctx));
  return json::Obj({{"status", "shutting_down"},
                    {"accepted", true},
                    {"python_dependency", false},
                    {"sqlite_dependency", false},
                    {"source_import_mode", "none"}});
}

Result<json::Value> Service::KeyRotate(Context& ctx, const rpc::Envelope&) const {
  if (!key_rotate_hook) return Error::Text("daemon key rotation hook is not configured");
  auto rotated = key_rotate_hook(ctx);
  if (!rotated.ok()) return rotated.error();
  json::Value result = std::move(rotated).value();
  // The fields below need an object to go into. A hook that returns null, for instance, gets an
  // answer with just the three fields set here.
  if (!result.is_object()) result = json::Value::EmptyObject();
  result["python_dependency"] = false;
  result["sqlite_dependency"] = false;
  // The two dependency flags above overwrite whatever the hook returned, but a source_import_mode
  // it supplied is kept.
  if (result.find("source_import_mode") == nullptr) result["source_import_mode"] = "none";
  return result;
}

Result<json::Value> Service::CreateToken(Context& ctx, const rpc::Envelope& envelope) const {
  const json::Value& params = envelope.params;
  const base::TimePoint t = now();
  // Comes before the grants because they are built from this expiry. The same t goes into the
  // insert, so the expiry and the new client are reckoned from one instant.
  auto expiry = tokenExpiry(params, t);
  if (!expiry.ok()) return expiry.error();
  auto grants = grantsFromParams(params, expiry.value());
  if (!grants.ok()) return grants.error();
  // Checked on the runner before the transaction opens, so a request that fails here has written
  // nothing.
  TRY(validateGrantRepositories(ctx, *runner, grants.value()));
  const std::string kind = TextOr(params, "client_kind", "cli");
  const std::string name = TextOr(params, "display_name", "admin-created");
  return toolkit::withTx(ctx, *runner, "", [&](db::TxRunner& tx) {
    return insertTokenClient(ctx, tx, t, kind, name, grants.value(), expiry.value());
  });
}

Result<json::Value> Service::RevokeToken(Context& ctx, const rpc::Envelope& envelope) const {
  const json::Value& params = envelope.params;
  const base::TimePoint t = now();
  auto target = readTokenTarget(params);
  if (!target.ok()) return target.error();
  const std::string reason = TextOr(params, "reason", "operator_revoked");
  return toolkit::withTx(ctx, *runner, "", [&](db::TxRunner& tx) -> Result<json::Value> {
    auto record = loadTokenForUpdate(ctx, tx, target.value());
    if (!record.ok()) return record.error();
    auto count = revokeTokenRows(ctx, tx, record->client_id, t, reason);
    if (!count.ok()) return count.error();
    // already_revoked comes from the record as it was loaded before revokeTokenRows ran, so it
    // describes the state this call found. Unlike RotateToken, an earlier revocation is not
    // refused here.
    return json::Obj({{"token_id", record->token_id},
                      {"client_id", record->client_id},
                      {"revoked", true},
                      {"already_revoked", record->revoked_at.has_value()},
                      {"revoked_at", formatTime(t)},
                      {"revoked_capabilities", json::Value(count.value())}});
  });
}

Result<json::Value> Service::RotateToken(Context& ctx, const rpc::Envelope& envelope) const {
  const json::Value& params = envelope.params;
  const base::TimePoint t = now();
  auto target = readTokenTarget(params);
  if (!target.ok()) return target.error();
  const std::string reason = TextOr(params, "reason", "operator_rotated");
  return toolkit::withTx(ctx, *runner, "", [&](db::TxRunner& tx) -> Result<json::Value> {
    auto record = loadTokenForUpdate(ctx, tx, target.value());
    if (!record.ok()) return record.error();
    if (record->revoked_at) {
      return rpc::NewError(rpc::codes::kTokenRevoked, "daemon token is already revoked");
    }
    // An expiry equal to t already counts as expired, the same boundary the authorizer's queries
    // draw with <=. A token expiring at 12:00:00 can still be rotated at 11:59:59 but not at
    // 12:00:00.
    if (record->expires_at && !(*record->expires_at > t)) {
      return rpc::NewError(rpc::codes::kTokenExpired, "daemon token is expired");
    }
    // Asked before the grants are collected, so that duplicates of one scope are refused, with the
    // scope named in the error, and not carried over to the new client.
    auto ambiguity = activeScopeAmbiguity(ctx, tx, record->client_id, t);
    if (!ambiguity.ok()) return ambiguity.error();
    if (ambiguity.value()) {
      return rpc::NewError(rpc::codes::kTokenScopeAmbiguous,
                           "daemon token has duplicate active capability scope",
                           json::Obj({{"scope", *ambiguity.value()}}));
    }
    auto grants = activeGrants(ctx, tx, record->client_id, t);
    if (!grants.ok()) return grants.error();
    if (grants->empty()) {
      return rpc::NewError(rpc::codes::kCapabilityMissing,
                           "daemon token has no active capabilities to rotate");
    }
    auto expiry = tokenExpiry(params, t, record->expires_at);
    if (!expiry.ok()) return expiry.error();
    // No grant may outlast the new token. With a token expiry of 10 June, a grant without expiry
    // and one ending 20 June both become 10 June, while one ending 5 June stays as it is.
    for (tokenGrant& grant : grants.value()) {
      if (!grant.expires_at || *grant.expires_at > expiry.value())
        grant.expires_at = expiry.value();
    }
    // The first write of the rotation, placed after every refusal above, so a refused request has
    // revoked nothing. It shares the transaction with the insert that follows, which keeps the old
    // client's end and the new one's start together.
    auto count = revokeTokenRows(ctx, tx, record->client_id, t, reason);
    if (!count.ok()) return count.error();
    // Kind and name carry over from the old client unless the request gives a non-empty string for
    // them.
    const std::string kind = TextOr(params, "client_kind", record->client_kind);
    const std::string name = TextOr(params, "display_name", record->display_name);
    auto created = insertTokenClient(ctx, tx, t, kind, name, grants.value(), expiry.value());
    if (!created.ok()) return created.error();
    json::Value result = std::move(created).value();
    // Added to the object insertTokenClient built for the new client, so the caller sees both the
    // replacement and what it replaced.
    result["rotated_from_token_id"] = record->token_id;
    result["rotated_from_client_id"] = record->client_id;
    result["revoked_capabilities"] = json::Value(count.value());
    return result;
  });
}

}  // namespace corvaneld::admin
