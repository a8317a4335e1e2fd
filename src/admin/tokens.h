#pragma once
// Capability tokens: the token text and how it is stored, the routine that creates a client with
// its token and grants (also used by the first-start bootstrap), and the pieces the three token
// methods are built from. A token text is "dtok_" + 16 URL-safe base64 characters, "." and a
// 43-character secret; the database keeps only a salt and the HMAC-SHA-256 of the secret keyed
// with the salt's text, never the secret. Pure functions and single-transaction routines: safe
// from any thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvaneld::db {
class TxRunner;
class Queryer;
}  // namespace corvaneld::db

namespace corvaneld::admin {

// The lifetime of a token whose request names none.
inline constexpr std::chrono::hours defaultTokenTTL{1};

struct tokenGrant {
  std::string capability;
  // Absent: every repository.
  std::optional<std::string> repository_id;
  // Absent: never.
  std::optional<base::TimePoint> expires_at;
};

// The clients row as loaded for update.
struct tokenRecord {
  std::string client_id;
  std::string client_kind;
  std::string display_name;
  std::string token_id;
  std::string token_hash;
  std::string token_salt;
  std::optional<base::TimePoint> expires_at;
  std::optional<base::TimePoint> revoked_at;
};

// What revoke and rotate act on: a bare token id, or a whole token whose secret must match.
struct tokenTarget {
  std::string token_id;
  std::optional<std::string> secret;
};

// Splits a token text at its first "."; nothing unless both parts are non-empty.
std::optional<std::pair<std::string, std::string>> splitToken(std::string_view token);
// Lowercase hex HMAC-SHA-256 keyed with the salt's text over the secret's text.
std::string hmacHexToken(std::string_view salt, std::string_view secret);
// Whether the presented secret matches the stored salt and hash (constant time once the lengths
// agree; different lengths never match).
bool secretMatches(std::string_view salt, std::string_view hash, std::string_view secret);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string formatTime(base::TimePoint t);

// Creates one client with its token and one capability row per grant inside `tx`; returns the
// result object of the creating call (token, token_id, client_id, client_kind, display_name,
// created_at, expires_at, capabilities).
Result<json::Value> insertTokenClient(Context& ctx, db::TxRunner& tx, base::TimePoint now,
                                      std::string_view client_kind, std::string_view display_name,
                                      const std::vector<tokenGrant>& grants,
                                      std::optional<base::TimePoint> expires_at);

// The grants of "daemon.token.create" (capability_grants, else capability, else capabilities),
// each with the token's expiry; schema_invalid for every fault.
Result<std::vector<tokenGrant>> grantsFromParams(const json::Value& params,
                                                 std::optional<base::TimePoint> expires_at);
// One capability name, or schema_invalid.
Result<std::string> parseCapability(const json::Value& value);

// A duration text: optional sign, then number-unit pairs (ns, us, µs, μs, ms, s, m, h), or "0".
// Fails on anything else and on totals beyond the signed 64-bit count of nanoseconds.
Result<std::chrono::nanoseconds> parseDurationText(std::string_view text);
// expires_in / expires_in_seconds: a duration text or whole seconds; must be positive.
Result<std::chrono::nanoseconds> parseDurationValue(const json::Value& value);
// `now` plus the duration of `value`; a result beyond the clock's range is refused like a value
// that does not parse.
Result<base::TimePoint> expiryFromDuration(base::TimePoint now, const json::Value& value);
// The expiry of a created or rotated token (expires_at, expires_in, expires_in_seconds, else one
// hour, or in a rotation the old expiry when that comes sooner).
Result<base::TimePoint> tokenExpiry(const json::Value& params, base::TimePoint now,
                                    std::optional<base::TimePoint> old_expiry = std::nullopt);

// The target of revoke and rotate.
Result<tokenTarget> readTokenTarget(const json::Value& params);
// The target's clients row, locked FOR UPDATE; token_invalid when missing or when a presented
// secret does not match.
Result<tokenRecord> loadTokenForUpdate(Context& ctx, db::TxRunner& tx, const tokenTarget& target);
// Revokes the client's unrevoked capability rows and the client itself; returns the number of
// capability rows changed.
Result<int64_t> revokeTokenRows(Context& ctx, db::TxRunner& tx, std::string_view client_id,
                                base::TimePoint now, std::string_view reason);
// "capability:repository" (or ":<global>") of the first repeated active scope, if any.
Result<std::optional<std::string>> activeScopeAmbiguity(Context& ctx, db::TxRunner& tx,
                                                        std::string_view client_id,
                                                        base::TimePoint now);
// The client's active grants ordered by capability, then repository (grants for every
// repository first).
Result<std::vector<tokenGrant>> activeGrants(Context& ctx, db::TxRunner& tx,
                                             std::string_view client_id, base::TimePoint now);

// Checks every distinct named repository of the grants (in order of first appearance) against
// the registry: not_found "unknown daemon repository %q" for a missing or removed one.
Status validateGrantRepositories(Context& ctx, db::Queryer& runner,
                                 const std::vector<tokenGrant>& grants);

}  // namespace corvaneld::admin
