/*
 * Turns request parameters into token grants, expiries and targets, and creates, loads and revokes
 * the client rows behind them. For a new token, tokenExpiry settles the expiry, grantsFromParams
 * copies it into each grant, and insertTokenClient writes the client with its capabilities. For an
 * existing one, readTokenTarget names the token and loadTokenForUpdate locks its row before
 * revokeTokenRows or the active-grant queries work on its client id. The routines keep no state of
 * their own: the time comes in as `now`, and database work goes through the runner passed in, so
 * committing or rolling back is left to the caller. Bad parameters come back as schema_invalid
 * errors.
 */
#include "admin/tokens.h"

#include <cstdint>
#include <limits>
#include <set>

#include "base/crypto.h"
#include "base/format.h"
#include "base/numbers.h"
#include "db/connection.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "rpc/methods.h"
#include "toolkit/toolkit.h"

namespace corvaneld::admin {
namespace {

using std::chrono::nanoseconds;

Error SchemaInvalid(std::string message) {
  return rpc::NewError(rpc::codes::kSchemaInvalid, std::move(message));
}

// Shared by text that does not parse, numbers that are not whole, values of another type and
// results out of range, so a client cannot tell these apart by the message.
constexpr char kDurationUnparsable[] =
    "daemon token expires_in must be whole seconds or a duration string";

// A key holding JSON null counts as absent, so {"expires_at": null, "expires_in": 60} falls
// through to expires_in instead of failing on the null.
const json::Value* Present(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// `key` when it is a non-empty string.
std::optional<std::string> NonEmptyText(const json::Value& object, std::string_view key) {
  // A value of another type or an empty string reads as absent, which lets callers go on to an
  // alternative key.
  const json::Value* v = object.find(key);
  if (v != nullptr && v->is_string() && !v->as_string().empty()) return v->as_string();
  return std::nullopt;
}

// Accepts two spellings of the key, and repository_id wins when both hold text. With neither, the
// result is empty, which a grant reads as every repository.
std::optional<std::string> GrantRepository(const json::Value& object) {
  if (auto id = NonEmptyText(object, "repository_id")) return id;
  return NonEmptyText(object, "repo_id");
}

// Times are bound as text, so each statement using one casts its parameter with ::timestamptz.
db::Arg TimeArg(base::TimePoint t) { return db::Arg(base::RFC3339Nano(t)); }
// An absent time is bound as SQL NULL, which the active-grant queries below read as "never
// expires".
db::Arg TimeArg(const std::optional<base::TimePoint>& t) {
  return t ? TimeArg(*t) : db::Arg::Null();
}
json::Value TimeJson(const std::optional<base::TimePoint>& t) {
  return t ? json::Value(formatTime(*t)) : json::Value();
}

// A missing column and SQL NULL both give an empty optional. A value that does not convert is an
// error, so a damaged expiry is not mistaken for "never".
Result<std::optional<base::TimePoint>> OptionalTime(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.is_null()) return std::optional<base::TimePoint>();
  auto t = it->second.AsTimePoint();
  if (!t.ok()) return t.error();
  return std::optional<base::TimePoint>(t.value());
}

// NULL and a missing column both become "", so use this only where the two need not be told apart
// from empty text.
std::string TextColumn(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.is_null()) return "";
  return it->second.TextForm();
}

// Base-10 digits with an optional leading "-", within int64.
std::optional<int64_t> WholeSeconds(const json::Value& v) {
  // The caller must have checked is_number() first. Integers are taken as they are; the other
  // kinds go through their text, where a point or an exponent makes the digit check below fail, so
  // 1.5 is refused and not rounded.
  const json::Number& n = v.as_number();
  if (n.kind == json::NumberKind::kInt) return n.i;
  std::string text = n.kind == json::NumberKind::kText ? n.text : json::FormatDouble(n.d);
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  // Catches empty text and a lone "-", which would pass the digit loop without a single digit.
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  int64_t out = 0;
  if (base::ParseInt64(text, &out) != base::IntParse::kOk) return std::nullopt;
  return out;
}

// Digits at the front of s as an unsigned count no larger than 2^63; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* out) {
  // The limit is 2^63 and not 2^63 - 1 because the sign is handled later, and the lowest int64 has
  // exactly this magnitude.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying so that x cannot wrap: the largest x let through is
    // 922337203685477580, and ten times that plus 9 still fits 64 unsigned bits. The second test
    // then applies the exact limit.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  // Digits are consumed only on success. With no leading digit, s stays as it was and the count is
  // 0, so the caller compares sizes to tell "0" from nothing.
  s.remove_prefix(i);
  *out = x;
  return true;
}

// Fraction digits after the point: as many as fit, with their scale; the rest are skipped.
uint64_t LeadingFraction(std::string_view& s, double* scale) {
  // The value is the result divided by *scale: "25" gives 25 with scale 100, "05" gives 5 with
  // scale 100.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t x = 0;
  *scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The loop keeps walking after the count is full so that the surplus digits are still removed
    // from s; otherwise they would be read as the start of the next number.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

// Units are matched exactly and in lower case. Microseconds have three spellings: "us", and the
// UTF-8 forms of the micro sign and of the Greek letter mu.
std::optional<uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return uint64_t{60} * 1000000000;
  if (unit == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitToken(std::string_view token) {
  // Only the first point separates, so "a.b.c" gives "a" and "b.c", while ".b" and "a." give
  // nothing. Tokens made here hold a single point, since URL-safe base64 has none.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) return std::nullopt;
  return std::make_pair(std::string(token.substr(0, dot)), std::string(token.substr(dot + 1)));
}

// The salt is used as the key in its stored hex text, not decoded to bytes. Creation and checking
// both come through here; changing the form would stop every stored hash from matching.
std::string hmacHexToken(std::string_view salt, std::string_view secret) {
  return base::HmacSha256Hex(salt, secret);
}

bool secretMatches(std::string_view salt, std::string_view hash, std::string_view secret) {
  return base::ConstantTimeEqual(hmacHexToken(salt, secret), hash);
}

std::string formatTime(base::TimePoint t) { return base::RFC3339Nano(t); }

// Takes the grants as given: duplicates are refused in grantsFromParams and unknown repositories
// in validateGrantRepositories, not here. After an error the transaction may already hold the
// client and some capabilities, so the caller must roll it back.
Result<json::Value> insertTokenClient(Context& ctx, db::TxRunner& tx, base::TimePoint now,
                                      std::string_view client_kind, std::string_view display_name,
                                      const std::vector<tokenGrant>& grants,
                                      std::optional<base::TimePoint> expires_at) {
  // 12 random bytes become 16 base64 characters, and 32 become 43 without padding, which are the
  // lengths of the token's two parts. The 16 salt bytes become 32 hex digits.
  auto id_bytes = base::RandomBytes(12);
  if (!id_bytes.ok()) return id_bytes.error();
  auto secret_bytes = base::RandomBytes(32);
  if (!secret_bytes.ok()) return secret_bytes.error();
  auto salt_bytes = base::RandomBytes(16);
  if (!salt_bytes.ok()) return salt_bytes.error();
  auto client_id = toolkit::newID("dclient");
  if (!client_id.ok()) return client_id.error();

  const std::string token_id = "dtok_" + base::Base64URLEncode(*id_bytes);
  const std::string secret = base::Base64URLEncode(*secret_bytes);
  const std::string salt = base::HexEncode(*salt_bytes);
  const std::string hash = hmacHexToken(salt, secret);

  // Only the hash and the salt are bound here; the secret itself does not reach the database.
  TRY(tx.Exec(ctx,
              "INSERT INTO corvaneld.clients (client_id, client_kind, display_name, token_id, "
              "token_hash, token_salt, created_at, expires_at) VALUES ($1::text, $2::text, "
              "$3::text, $4::text, $5::text, $6::text, $7::timestamptz, $8::timestamptz)",
              {*client_id, client_kind, display_name, token_id, hash, salt, TimeArg(now),
               TimeArg(expires_at)}));

  // Built alongside the inserts, so the reply lists the grants in the order given. An empty grant
  // list creates a client with no capabilities and an empty array.
  json::Array capabilities;
  for (const tokenGrant& grant : grants) {
    auto capability_id = toolkit::newID("dcap");
    if (!capability_id.ok()) return capability_id.error();
    TRY(tx.Exec(ctx,
                "INSERT INTO corvaneld.client_capabilities (capability_id, client_id, "
                "repository_id, capability, granted_at, expires_at) VALUES ($1::text, $2::text, "
                "$3::text, $4::text, $5::timestamptz, $6::timestamptz)",
                {*capability_id, *client_id, db::Arg(grant.repository_id), grant.capability,
                 TimeArg(now), TimeArg(grant.expires_at)}));
    capabilities.push_back(json::Obj(
        {{"capability", grant.capability},
         {"repository_id", grant.repository_id ? json::Value(*grant.repository_id) : json::Value()},
         {"expires_at", TimeJson(grant.expires_at)}}));
  }

  // The reply is the one place the full token appears. The secret cannot be recovered from the
  // stored hash, so a caller that loses it needs a new token.
  return json::Obj({{"token", token_id + "." + secret},
                    {"token_id", token_id},
                    {"client_id", *client_id},
                    {"client_kind", client_kind},
                    {"display_name", display_name},
                    {"created_at", formatTime(now)},
                    {"expires_at", TimeJson(expires_at)},
                    {"capabilities", json::Value(std::move(capabilities))}});
}

// Callers pass JSON null for a missing capability; it fails the string test and gets the same
// message as an empty name.
Result<std::string> parseCapability(const json::Value& value) {
  if (!value.is_string() || value.as_string().empty()) {
    return SchemaInvalid("daemon token capability must be a non-empty string");
  }
  if (!rpc::IsCapability(value.as_string())) {
    return SchemaInvalid(Sprintf("unsupported daemon capability %q", value.as_string()));
  }
  return value.as_string();
}

// The three forms are tried by whether the key exists, not by whether its value is usable: a null
// capability_grants is refused, and does not fall through to capability or capabilities. The first
// fault ends the parse with no partial list.
Result<std::vector<tokenGrant>> grantsFromParams(const json::Value& params,
                                                 std::optional<base::TimePoint> expires_at) {
  std::vector<tokenGrant> grants;
  if (const json::Value* list = params.find("capability_grants")) {
    if (!list->is_array() || list->as_array().empty()) {
      return SchemaInvalid("daemon.token.create capability_grants must be a non-empty array");
    }
    for (const json::Value& entry : list->as_array()) {
      if (!entry.is_map()) {
        return SchemaInvalid("daemon.token.create capability_grants entries must be objects");
      }
      const json::Value* capability = entry.find("capability");
      auto name = parseCapability(capability ? *capability : json::Value());
      if (!name.ok()) return name.error();
      // In this form each entry names its own repository; a repository_id beside capability_grants
      // is not read.
      grants.push_back({name.value(), GrantRepository(entry), expires_at});
    }
  } else {
    std::vector<std::string> names;
    if (const json::Value* one = params.find("capability")) {
      auto name = parseCapability(*one);
      if (!name.ok()) return name.error();
      names.push_back(name.value());
    } else if (const json::Value* many = params.find("capabilities")) {
      if (!many->is_array() || many->as_array().empty()) {
        return SchemaInvalid("daemon.token.create capabilities must be a non-empty array");
      }
      for (const json::Value& item : many->as_array()) {
        auto name = parseCapability(item);
        if (!name.ok()) return name.error();
        names.push_back(name.value());
      }
    } else {
      return SchemaInvalid("daemon.token.create requires capabilities");
    }
    // The short forms share one repository: capabilities ["a", "b"] with repository_id "R" become
    // the grants (a, R) and (b, R).
    const std::optional<std::string> repository = GrantRepository(params);
    for (auto& name : names) grants.push_back({std::move(name), repository, expires_at});
  }

  // The key leaves out the expiry, which is the same for all the grants here. A grant without a
  // repository differs from one that names "R", so both may be given for one capability.
  // activeScopeAmbiguity applies the same notion of a scope to stored rows.
  std::set<std::pair<std::string, std::optional<std::string>>> seen;
  for (const tokenGrant& grant : grants) {
    if (!seen.emplace(grant.capability, grant.repository_id).second) {
      return SchemaInvalid("daemon token capabilities contain a duplicate grant");
    }
  }
  return grants;
}

// Sums number-unit pairs as an unsigned magnitude and applies the sign at the end. "1h30m" adds
// 3600 and 1800 seconds' worth of nanoseconds, giving 5400 seconds; "1.5s" adds 1000000000 and
// 500000000.
Result<nanoseconds> parseDurationText(std::string_view text) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const Error bad = Error::Text("invalid duration");
  std::string_view s = text;
  bool negative = false;
  // A sign is read once, at the front, and covers the whole sum: "-1h30m" is minus ninety minutes,
  // and "1h-30m" fails because "h-" is no unit.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "+0" or "-0"; "5" fails for lack of
  // one.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return bad;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad;
    const size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, &whole)) return bad;
    const bool had_whole = s.size() != before;
    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      fraction = LeadingFraction(s, &scale);
      had_fraction = s.size() != at;
    }
    // Digits on one side of the point are enough, so "1.s" and ".5s" parse while ".s" does not.
    if (!had_whole && !had_fraction) return bad;
    // The unit runs up to the next digit or point, so "1h 30m" fails: its first unit would be "h "
    // with the space.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return bad;
    auto unit = UnitNanos(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return bad;
    // Divides instead of multiplying so that the test cannot wrap. For hours the largest whole
    // part let through is 2562047.
    if (whole > kLimit / *unit) return bad;
    whole *= *unit;
    if (fraction > 0) {
      // Computed in floating point and cut, not rounded: "1.5h" adds 5 * (3600000000000 / 10) =
      // 1800000000000, and "0.5ns" adds 0.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(*unit) / scale));
      if (whole > kLimit) return bad;
    }
    // Both terms are at most 2^63, so the sum is checked before it can wrap past 64 bits.
    if (whole > kLimit - total) return bad;
    total += whole;
  }
  if (negative) {
    // -2^63 is the one negative count without a positive twin.
    if (total == kLimit) return nanoseconds(std::numeric_limits<int64_t>::min());
    // The total is below 2^63 here, so the cast fits and the negation cannot overflow.
    return nanoseconds(-static_cast<int64_t>(total));
  }
  // The loop admits a total of exactly 2^63, which only the negative side can hold.
  if (total > kLimit - 1) return bad;
  return nanoseconds(static_cast<int64_t>(total));
}

// Text needs a unit and a number means seconds: 60 and "60s" are both one minute, while the text
// "60" is refused.
Result<nanoseconds> parseDurationValue(const json::Value& value) {
  nanoseconds d{0};
  if (value.is_string()) {
    if (value.as_string().empty())
      return SchemaInvalid("daemon token expires_in must be non-empty");
    auto parsed = parseDurationText(value.as_string());
    if (!parsed.ok()) return SchemaInvalid(kDurationUnparsable);
    d = parsed.value();
  } else if (value.is_number()) {
    auto secs = WholeSeconds(value);
    if (!secs) return SchemaInvalid(kDurationUnparsable);
    // Must come before the upper bound, which does not stop large negative counts; those would
    // overflow in the conversion to nanoseconds.
    if (*secs <= 0) return SchemaInvalid("daemon token expires_in must be positive");
    // A count of seconds whose nanoseconds no 64-bit count holds is refused, not wrapped.
    if (*secs > std::numeric_limits<int64_t>::max() / 1000000000) {
      return SchemaInvalid(kDurationUnparsable);
    }
    // At most 9223372036 seconds get this far, so the change to nanoseconds fits.
    d = std::chrono::seconds(*secs);
  } else {
    return SchemaInvalid(kDurationUnparsable);
  }
  // Catches the text forms that parse but are not positive, such as "0" and "-5m".
  if (d <= nanoseconds(0)) return SchemaInvalid("daemon token expires_in must be positive");
  return d;
}

Result<base::TimePoint> expiryFromDuration(base::TimePoint now, const json::Value& value) {
  auto d = parseDurationValue(value);
  if (!d.ok()) return d.error();
  const auto since = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Written as a subtraction because the sum itself could overflow; d is positive here, so the
  // subtraction cannot.
  if (since > std::numeric_limits<int64_t>::max() - d->count()) {
    return SchemaInvalid(kDurationUnparsable);
  }
  return now + std::chrono::duration_cast<base::TimePoint::duration>(d.value());
}

// Uses the first key that is present and not null: expires_at, then expires_in, then
// expires_in_seconds. A bad value there is an error and does not lead on to the next key.
// old_expiry is looked at only when the request names no lifetime.
Result<base::TimePoint> tokenExpiry(const json::Value& params, base::TimePoint now,
                                    std::optional<base::TimePoint> old_expiry) {
  if (const json::Value* at = Present(params, "expires_at")) {
    if (!at->is_string() || at->as_string().empty()) {
      return SchemaInvalid("daemon token expires_at must be an RFC3339 string");
    }
    auto t = base::ParseRFC3339(at->as_string());
    if (!t.ok()) return SchemaInvalid("daemon token expires_at must be an RFC3339 string");
    // An expiry equal to `now` is refused too, in line with the queries below, which count a grant
    // as active only while its expiry is later than now.
    if (!(t.value() > now)) return SchemaInvalid("daemon token expires_at must be in the future");
    return t.value();
  }
  if (const json::Value* in = Present(params, "expires_in")) return expiryFromDuration(now, *in);
  if (const json::Value* in = Present(params, "expires_in_seconds")) {
    return expiryFromDuration(now, *in);
  }
  const base::TimePoint fallback = now + defaultTokenTTL;
  // With the one-hour default, an old token with 20 minutes left passes on those 20 minutes, and
  // one with three hours left gives one hour. An old expiry already past is ignored, so the new
  // token does not start out expired.
  if (old_expiry && *old_expiry > now && *old_expiry < fallback) return *old_expiry;
  return fallback;
}

Result<tokenTarget> readTokenTarget(const json::Value& params) {
  std::string id;
  if (auto v = NonEmptyText(params, "token_id")) {
    id = *v;
  } else if (const json::Value* alt = params.find("id"); alt != nullptr && alt->is_string()) {
    id = alt->as_string();
  }
  std::string token;
  if (const json::Value* t = params.find("token"); t != nullptr && t->is_string()) {
    token = t->as_string();
  }
  // Refused even when both name the same token, so that there is no question of which one counts.
  if (!id.empty() && !token.empty()) {
    return SchemaInvalid("daemon token target must use token_id or token, not both");
  }
  if (id.empty() && token.empty()) {
    return SchemaInvalid("daemon token target requires token_id or token");
  }
  // Without a secret, loadTokenForUpdate looks the row up by id alone and makes no secret check.
  if (!id.empty()) return tokenTarget{id, std::nullopt};
  auto parts = splitToken(token);
  if (!parts) return rpc::NewError(rpc::codes::kTokenMalformed, "daemon token is malformed");
  return tokenTarget{parts->first, parts->second};
}

// The row lock lasts until the transaction ends, so a second revoke or rotate of the same token
// waits for the first. An expired or revoked token is still returned; the caller must look at
// expires_at and revoked_at.
Result<tokenRecord> loadTokenForUpdate(Context& ctx, db::TxRunner& tx, const tokenTarget& target) {
  auto row = tx.QueryRow(ctx,
                         "SELECT client_id, client_kind, display_name, token_id, token_hash, "
                         "token_salt, expires_at, revoked_at FROM corvaneld.clients "
                         "WHERE token_id = $1::text FOR UPDATE",
                         {target.token_id});
  if (!row.ok()) {
    // Only "no rows" means an unknown token; other database errors pass through unchanged so that
    // an outage is not reported as a bad token.
    if (row.error().Is(ErrorKind::kNoRows)) {
      return rpc::NewError(rpc::codes::kTokenInvalid, "daemon token does not exist");
    }
    return row.error();
  }
  tokenRecord record;
  record.client_id = TextColumn(*row, "client_id");
  record.client_kind = TextColumn(*row, "client_kind");
  record.display_name = TextColumn(*row, "display_name");
  record.token_id = TextColumn(*row, "token_id");
  record.token_hash = TextColumn(*row, "token_hash");
  record.token_salt = TextColumn(*row, "token_salt");
  auto expires = OptionalTime(*row, "expires_at");
  if (!expires.ok()) return expires.error();
  record.expires_at = expires.value();
  auto revoked = OptionalTime(*row, "revoked_at");
  if (!revoked.ok()) return revoked.error();
  record.revoked_at = revoked.value();
  // The check has to follow the read, because the salt and hash come from the row.
  if (target.secret && !secretMatches(record.token_salt, record.token_hash, *target.secret)) {
    return rpc::NewError(rpc::codes::kTokenInvalid, "daemon token secret does not match token_id");
  }
  return record;
}

// Both updates touch only unrevoked rows, so a repeated call keeps the first time and reason and
// returns 0. The reason is stored on the capability rows, not on the client.
Result<int64_t> revokeTokenRows(Context& ctx, db::TxRunner& tx, std::string_view client_id,
                                base::TimePoint now, std::string_view reason) {
  auto count = tx.QueryScalar(ctx,
                              "WITH revoked AS (UPDATE corvaneld.client_capabilities "
                              "SET revoked_at = $2::timestamptz, revoked_reason = $3::text "
                              "WHERE client_id = $1::text AND revoked_at IS NULL RETURNING 1) "
                              "SELECT count(*) FROM revoked",
                              {client_id, TimeArg(now), reason});
  if (!count.ok()) return count.error();
  TRY(tx.Exec(ctx,
              "UPDATE corvaneld.clients SET revoked_at = $2::timestamptz "
              "WHERE client_id = $1::text AND revoked_at IS NULL",
              {client_id, TimeArg(now)}));
  int64_t n = 0;
  base::ParseInt64(count.value(), &n);
  return n;
}

// GROUP BY puts NULL repositories in one group, so two grants for every repository count as a
// repeat. There is no ORDER BY, so with several repeated scopes the database decides which is
// reported.
Result<std::optional<std::string>> activeScopeAmbiguity(Context& ctx, db::TxRunner& tx,
                                                        std::string_view client_id,
                                                        base::TimePoint now) {
  auto rows = tx.Query(ctx,
                       "SELECT capability, repository_id FROM corvaneld.client_capabilities "
                       "WHERE client_id = $1::text AND revoked_at IS NULL "
                       "AND (expires_at IS NULL OR expires_at > $2::timestamptz) "
                       "GROUP BY capability, repository_id HAVING count(*) > 1 LIMIT 1",
                       {client_id, TimeArg(now)});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<std::string>();
  const db::Row& row = rows->front();
  auto repo = row.find("repository_id");
  std::string scope = TextColumn(row, "capability") + ":" +
                      (repo == row.end() || repo->second.is_null() ? std::string("<global>")
                                                                   : repo->second.TextForm());
  return std::optional<std::string>(std::move(scope));
}

// The aggregate gives one row even without matches, and COALESCE turns its NULL into an empty
// array. Collation "C" sorts by bytes, which keeps the order the same whatever the database's
// locale.
Result<std::vector<tokenGrant>> activeGrants(Context& ctx, db::TxRunner& tx,
                                             std::string_view client_id, base::TimePoint now) {
  auto row = tx.QueryRow(
      ctx,
      "SELECT COALESCE(json_agg(json_build_object('capability', capability, 'repository_id', "
      "repository_id, 'expires_at', expires_at) ORDER BY capability COLLATE \"C\", "
      "repository_id COLLATE \"C\" NULLS FIRST), '[]'::json) AS grants "
      "FROM corvaneld.client_capabilities WHERE client_id = $1::text AND revoked_at IS NULL "
      "AND (expires_at IS NULL OR expires_at > $2::timestamptz)",
      {client_id, TimeArg(now)});
  if (!row.ok()) return row.error();
  std::vector<tokenGrant> grants;
  auto it = row->find("grants");
  if (it == row->end() || !it->second.as_json().is_array()) return grants;
  for (const json::Value& element : it->second.as_json().as_array()) {
    tokenGrant grant;
    if (const json::Value* c = element.find("capability"); c != nullptr && c->is_string()) {
      grant.capability = c->as_string();
    }
    grant.repository_id = NonEmptyText(element, "repository_id");
    if (const json::Value* e = Present(element, "expires_at")) {
      // The expiry travels inside the JSON as text, so it is parsed again here; a null one leaves
      // the grant without an expiry.
      auto t = e->is_string() ? base::ParseRFC3339(e->as_string())
                              : Result<base::TimePoint>(Error::Text("not text"));
      if (!t.ok()) {
        return SchemaInvalid("daemon token capability expires_at must be an RFC3339 string");
      }
      grant.expires_at = t.value();
    }
    grants.push_back(std::move(grant));
  }
  return grants;
}

Status validateGrantRepositories(Context& ctx, db::Queryer& runner,
                                 const std::vector<tokenGrant>& grants) {
  std::set<std::string> checked;
  for (const tokenGrant& grant : grants) {
    // Grants for every repository have nothing to look up, and a repeated repository costs no
    // second query.
    if (!grant.repository_id || !checked.insert(*grant.repository_id).second) continue;
    auto found = runner.QueryScalar(ctx,
                                    "SELECT repository_id FROM corvaneld.repositories "
                                    "WHERE repository_id = $1::text AND state <> 'removed'",
                                    {*grant.repository_id});
    if (!found.ok()) return found.error();
    // Empty text from the scalar query is taken to mean that no row matched.
    if (found->empty()) {
      return rpc::NewError(rpc::codes::kNotFound,
                           Sprintf("unknown daemon repository %q", *grant.repository_id));
    }
  }
  return OkStatus();
}

}  // namespace corvaneld::admin
