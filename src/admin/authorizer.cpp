#include "admin/authorizer.h"

#include "admin/tokens.h"
#include "base/context.h"
#include "db/connection.h"
#include "rpc/codes.h"
#include "rpc/methods.h"

namespace corvaneld::admin {
namespace {

constexpr char kClientSQL[] =
    "SELECT client_id, token_hash, token_salt, revoked_at IS NOT NULL AS revoked, "
    "(expires_at IS NOT NULL AND expires_at <= $2::timestamptz) AS expired "
    "FROM corvaneld.clients WHERE token_id = $1::text";
// A grant for the named repository decides before one for all repositories; within one tier an
// unexpired row is preferred, so a stale duplicate never shadows a valid grant. The client is
// found by its token id (unique), the same row the client read finds.
constexpr char kGrantSQL[] =
    "SELECT g.capability_id, "
    "(g.expires_at IS NOT NULL AND g.expires_at <= $4::timestamptz) AS expired "
    "FROM corvaneld.client_capabilities g "
    "JOIN corvaneld.clients c ON c.client_id = g.client_id "
    "WHERE c.token_id = $1::text AND g.capability = $2::text AND g.revoked_at IS NULL "
    "AND (g.repository_id IS NULL OR ($3::text <> '' AND g.repository_id = $3::text)) "
    "ORDER BY (g.repository_id IS NULL), "
    "(g.expires_at IS NOT NULL AND g.expires_at <= $4::timestamptz), g.capability_id LIMIT 1";
constexpr char kElsewhereSQL[] =
    "SELECT 1 FROM corvaneld.client_capabilities WHERE client_id = $1::text "
    "AND capability = $2::text AND revoked_at IS NULL AND repository_id IS NOT NULL "
    "AND repository_id <> $3::text LIMIT 1";

rpc::AuthContext Denied(rpc::AuthContext auth, rpc::Code reason) {
  auth.decision = std::string(rpc::kDecisionDenied);
  auth.denial_reason = std::string(reason.text());
  return auth;
}

bool Flag(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  return it != row.end() && it->second.kind() == db::Value::Kind::kBool && it->second.as_bool();
}

std::string Text(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() || it->second.is_null() ? std::string() : it->second.TextForm();
}

}  // namespace

base::TimePoint PostgresAuthorizer::now() const {
  return (clock_ != nullptr ? *clock_ : base::DefaultClock()).Now();
}

rpc::AuthContext PostgresAuthorizer::Authorize(
    const std::optional<std::string>& required_capability, const std::string& repository_id,
    const std::string& token) {
  rpc::AuthContext auth;
  auth.repository_id = repository_id;
  if (!required_capability.has_value()) {
    auth.decision = std::string(rpc::kDecisionAllowed);
    return auth;
  }
  const std::string& capability = *required_capability;
  if (!rpc::IsCapability(capability)) return Denied(auth, rpc::codes::kSchemaInvalid);
  if (token.empty()) return Denied(auth, rpc::codes::kTokenMissing);

  auto parts = splitToken(token);
  if (!parts) {
    auth.token_id = token.substr(0, token.find('.'));
    return Denied(auth, rpc::codes::kTokenMalformed);
  }
  const auto& [token_id, secret] = *parts;
  auth.token_id = token_id;

  // Not the request's context: an authorization in flight is not cut short by shutdown (the
  // statement time-out still bounds it).
  // Expiry is decided against the daemon's clock, compared as instants by the database (which
  // also holds values such as 'infinity' that no time point of ours can).
  Context ctx;
  const base::TimePoint t = now();
  const std::string now_text = base::RFC3339Nano(t);
  const db::Args client_args = {token_id, now_text};
  const db::Args grant_args = {token_id, capability, repository_id, now_text};
  // Both reads travel in one round trip: the grant read finds the client by the token id, so it
  // needs nothing from the first answer. When the pair fails, each read runs again on its own, so
  // that the failure is charged to the step it belongs to.
  Result<db::Row> client = Error::NoRows();
  Result<db::Row> grant = Error::NoRows();
  auto both = runner_.Pipeline(
      ctx, {db::Statement{kClientSQL, client_args}, db::Statement{kGrantSQL, grant_args}});
  if (both.ok() && both->size() == 2) {
    if (!(*both)[0].rows.empty()) client = std::move((*both)[0].rows[0]);
    if (!(*both)[1].rows.empty()) grant = std::move((*both)[1].rows[0]);
  } else {
    client = runner_.QueryRow(ctx, kClientSQL, client_args);
    if (client.ok()) grant = runner_.QueryRow(ctx, kGrantSQL, grant_args);
  }
  if (!client.ok()) {
    return Denied(auth, client.error().Is(ErrorKind::kNoRows) ? rpc::codes::kTokenInvalid
                                                              : rpc::codes::kInternalError);
  }
  auth.client_id = Text(*client, "client_id");

  if (!secretMatches(Text(*client, "token_salt"), Text(*client, "token_hash"), secret)) {
    return Denied(auth, rpc::codes::kTokenInvalid);
  }
  if (Flag(*client, "revoked")) return Denied(auth, rpc::codes::kTokenRevoked);
  if (Flag(*client, "expired")) return Denied(auth, rpc::codes::kTokenExpired);

  if (!grant.ok()) {
    if (!grant.error().Is(ErrorKind::kNoRows)) return Denied(auth, rpc::codes::kInternalError);
    if (repository_id.empty()) return Denied(auth, rpc::codes::kCapabilityMissing);
    auto elsewhere = runner_.Query(ctx, kElsewhereSQL, {auth.client_id, capability, repository_id});
    if (elsewhere.ok() && !elsewhere->empty())
      return Denied(auth, rpc::codes::kCapabilityScopeMismatch);
    return Denied(auth, rpc::codes::kCapabilityMissing);
  }
  if (Flag(*grant, "expired")) return Denied(auth, rpc::codes::kCapabilityExpired);

  auth.capability = capability;
  auth.decision = std::string(rpc::kDecisionAllowed);
  return auth;
}

}  // namespace corvaneld::admin
