// Tokens, the database authorizer and the first-start bootstrap against a migrated database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "admin/authorizer.h"
#include "admin/bootstrap.h"
#include "admin/service.h"
#include "admin/tokens.h"
#include "base/clock.h"
#include "base/files.h"
#include "db/connection.h"
#include "pgtesting.h"
#include "pgtesting_init.h"
#include "testing.h"

namespace corvaneld::admin {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The comma operator runs UseMigratedTemplate for its effect while this file's globals are
// initialized, so the choice is in place before the tests run; the constant only gives the call a
// place at namespace scope.
const bool kMigratedTemplate = (testing::UseMigratedTemplate(), true);

// Takes the value without a check, so the text must be valid RFC3339.
base::TimePoint At(const char* text) { return base::ParseRFC3339(text).value(); }
// The fake clock starts here, and literals further down are worked out from it:
// "2026-03-01T11:00:00Z" is kNow plus one hour. Moving kNow means changing those texts too.
const base::TimePoint kNow = At("2026-03-01T10:00:00Z");

// Joins code and message so that one comparison checks both. An error with no RPC form gets the
// prefix "plain: ", which keeps it from passing as an expected code.
std::string Code(const Error& e) {
  const Error* rpc = e.AsRpc();
  return rpc ? rpc->code() + ": " + rpc->text() : "plain: " + e.text();
}

// Gives each field a text form that keeps the cases apart: a missing key is "<absent>", a JSON
// null is "null", an empty string stays empty. Other values come back as compact JSON, so a count
// of 2 is "2" and a list of grants can be compared whole.
std::string Str(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  if (f == nullptr) return "<absent>";
  if (f->is_string()) return f->as_string();
  return json::Write(*f).value();
}

struct Made {
  std::string token;
  std::string token_id;
  std::string client_id;
};

// Two clocks are in play: the service and most authorizers here read clock_, which moves only when
// a test advances it, while now() inside a test's SQL is the database server's own time.
// Assertions about exact times therefore have to rest on clock_.
class AdminDB : public testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself before it asks for a runner that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    service_.runner = &runner();
    service_.daemon_version = "test";
    service_.clock = &clock_;
  }

  // One id fills the key, the identity, the display name and the root, so "R" gets the root
  // '/r/R'. The state is a parameter so that a test can register a repository that is already
  // "removed".
  void AddRepository(const std::string& id, const std::string& state = "active") {
    ASSERT_TRUE(runner()
                    .Exec(ctx(),
                          "INSERT INTO corvaneld.repositories (repository_id, repo_identity, "
                          "repo_root, state_db_path, display_name, registered_at, "
                          "last_schema_version, state) VALUES ($1::text, $1::text, '/r/' || "
                          "$1::text, '', $1::text, now(), 10, $2::text)",
                          {id, state})
                    .ok());
  }

  // Inserts through insertTokenClient instead of CreateToken, which lets tests build states that
  // the request path refuses, such as two equal grants, or a client whose expiry has already come.
  // The client is dated an hour before kNow, so an expiry of kNow or half an hour earlier still
  // falls after its creation.
  Made MakeClient(const std::vector<tokenGrant>& grants,
                  std::optional<base::TimePoint> expiry = std::nullopt) {
    auto tx = runner().BeginTx(ctx());
    EXPECT_TRUE(tx.ok());
    auto made = insertTokenClient(ctx(), **tx, kNow - hours(1), "cli", "test", grants, expiry);
    EXPECT_TRUE(made.ok()) << made.error().text();
    // The rows must be committed before the helper returns, because the service and the authorizer
    // read them outside this transaction.
    EXPECT_TRUE((*tx)->Commit(ctx()).ok());
    return {Str(*made, "token"), Str(*made, "token_id"), Str(*made, "client_id")};
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed but runs on.
  void Sql(const std::string& sql, const db::Args& args = {}) {
    auto st = runner().Exec(ctx(), sql, args);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  // Results come back as text, which is why counts are compared with "0" or "1". A failed query is
  // reported here and yields an empty string, so the caller's comparison normally fails as well.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    auto v = runner().QueryScalar(ctx(), sql, args);
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? v.value() : "";
  }

  // For fixed parameters written as JSON text; the text must parse, since the result is taken
  // without a check.
  rpc::Envelope Env(const std::string& method, const char* params) {
    rpc::Envelope e;
    e.request_id = "t";
    e.method = method;
    e.params = json::Parse(params).value();
    return e;
  }
  // For parameters that hold values known only at run time, such as a fresh token, so that no JSON
  // has to be pasted together.
  rpc::Envelope Env(const std::string& method, json::Value params) {
    rpc::Envelope e;
    e.request_id = "t";
    e.method = method;
    e.params = std::move(params);
    return e;
  }

  // Declared before service_, which holds a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the service.
  base::FakeClock clock_{kNow};
  Service service_;
};

// ---------------------------------------------------------------------------------------------
// Authorization.

// Fails statements that contain a given text; everything else goes to the real runner.
class FailingQueryer : public db::Queryer {
 public:
  // Only a reference to the inner runner is kept, so that runner must outlive this object; the
  // needle is copied.
  FailingQueryer(db::Queryer& inner, std::string needle)
      : inner_(inner), needle_(std::move(needle)) {}
  // A hit returns before the inner runner is called, so the statement never reaches the database
  // and the real connection stays usable for the rest of the test.
  Status Exec(Context& c, std::string_view sql, const db::Args& a) override {
    if (Hit(sql)) return Fail();
    return inner_.Exec(c, sql, a);
  }
  Result<db::Row> QueryRow(Context& c, std::string_view sql, const db::Args& a) override {
    if (Hit(sql)) return Fail();
    return inner_.QueryRow(c, sql, a);
  }
  Result<std::string> QueryScalar(Context& c, std::string_view sql, const db::Args& a) override {
    if (Hit(sql)) return Fail();
    return inner_.QueryScalar(c, sql, a);
  }
  Result<db::Rows> Query(Context& c, std::string_view sql, const db::Args& a) override {
    if (Hit(sql)) return Fail();
    return inner_.Query(c, sql, a);
  }
  // Scripts are passed on without looking for the needle, so a failure cannot be injected into
  // them.
  Status ExecScript(Context& c, std::string_view script) override {
    return inner_.ExecScript(c, script);
  }
  Result<std::vector<db::StatementResult>> Pipeline(
      Context& c, const std::vector<db::Statement>& stmts) override {
    // All statements are looked at before any is sent, so one hit refuses the whole batch and none
    // of it runs.
    for (const db::Statement& st : stmts) {
      if (Hit(st.sql)) return Fail();
    }
    return inner_.Pipeline(c, stmts);
  }

 private:
  // A plain, case-sensitive substring search over the SQL text. The needle has to be specific to
  // the statement meant to fail, and an empty one would hit every statement.
  bool Hit(std::string_view sql) const { return sql.find(needle_) != std::string_view::npos; }
  // 57P01 is PostgreSQL's SQLSTATE for admin_shutdown, so the caller sees what it would see if the
  // server ended the session.
  static Error Fail() { return Error::Database("57P01", "terminating connection"); }
  db::Queryer& inner_;
  std::string needle_;
};

// Each row breaks one rule, or two at once to show which is checked first. A wrong secret for a
// revoked client, for example, must give token_invalid and not token_revoked, so a caller without
// the secret does not learn of the revocation.
TEST_F(AdminDB, AuthorizationMatrixReachesEveryDenialInItsOrder) {
  if (IsSkipped()) return;
  AddRepository("R");
  AddRepository("S");
  // A grant without a repository is global: it serves methods without a repository and, unless a
  // grant for the named repository exists, those with one.
  const auto global = [](const char* cap, std::optional<base::TimePoint> exp = std::nullopt) {
    return tokenGrant{cap, std::nullopt, exp};
  };
  const auto in = [](const char* cap, const char* repo,
                     std::optional<base::TimePoint> exp = std::nullopt) {
    return tokenGrant{cap, std::string(repo), exp};
  };
  Made all_read = MakeClient({global("read")});
  Made only_r = MakeClient({in("read", "R")});
  // The grant for R expires exactly at kNow, next to a global grant that has no expiry. A request
  // for R is judged by R's own grant and denied as expired, while a request for S falls back to
  // the global one and is allowed.
  Made r_expired_plus_global = MakeClient({in("read", "R", kNow), global("read")});
  Made revoked = MakeClient({global("read")});
  Sql("UPDATE corvaneld.clients SET revoked_at = $1::timestamptz WHERE client_id = $2::text",
      {"2026-03-01T09:00:00Z", revoked.client_id});
  // The expiry instant itself counts as expired: this client, with an expiry equal to the clock's
  // time, is denied, while the one made below with kNow plus one second is allowed.
  Made expired = MakeClient({global("read")}, kNow);
  Made revoked_grant = MakeClient({in("read", "R")});
  Sql("UPDATE corvaneld.client_capabilities SET revoked_at = now() WHERE client_id = $1::text",
      {revoked_grant.client_id});
  // Two grants of one tier: the stale one sorts first by id, and must not shadow the valid one.
  Made stale_first = MakeClient({global("read", kNow - minutes(5)), global("read")});
  // Only the stale grant has an expiry, so the IS NOT NULL condition picks it alone. Generated ids
  // are "dcap_" and 32 hex digits, so the shorter 'dcap_0' sorts ahead of them.
  Sql("UPDATE corvaneld.client_capabilities SET capability_id = 'dcap_0' WHERE client_id = "
      "$1::text AND expires_at IS NOT NULL",
      {stale_first.client_id});
  Made grant_expiring_now = MakeClient({global("read", kNow)});
  Made write_only = MakeClient({global("write")});
  Made later = MakeClient({global("read")}, kNow + seconds(1));

  // A real token id with a secret of the usual 43 characters, so that nothing but the secret's
  // value is wrong.
  const std::string wrong_secret = revoked.token_id + "." + std::string(43, 'A');
  struct Case {
    const char* name;
    std::optional<std::string> capability;
    std::string repo;
    std::string token;
    std::string want;    // "allowed" or the denial reason
    const Made* client;  // whose client id the answer names (null: none)
    // The marker "<same>" stands for the token id of the row's client. Rows without a client spell
    // out the id that can be read from the token text itself, such as "dtok_abc" from the
    // malformed "dtok_abc.", or leave it empty.
    std::string token_id = "<same>";
  } cases[] = {
      {"no capability needed", std::nullopt, "R", "", "allowed", nullptr, ""},
      {"unknown capability", "root", "R", all_read.token, "schema_invalid", nullptr, ""},
      {"no token", "read", "R", "", "token_missing", nullptr, ""},
      {"no dot", "read", "R", "dtok_abc", "token_malformed", nullptr, "dtok_abc"},
      {"empty id", "read", "R", ".secret", "token_malformed", nullptr, ""},
      {"empty secret", "read", "R", "dtok_abc.", "token_malformed", nullptr, "dtok_abc"},
      {"unknown id", "read", "R", "dtok_nobody.secret", "token_invalid", nullptr, "dtok_nobody"},
      {"wrong secret before revocation", "read", "R", wrong_secret, "token_invalid", &revoked},
      {"secret with a second dot", "read", "R", all_read.token + ".x", "token_invalid", &all_read},
      {"revoked client", "read", "R", revoked.token, "token_revoked", &revoked},
      {"client expiring now", "read", "R", expired.token, "token_expired", &expired},
      {"client expiring later", "read", "R", later.token, "allowed", &later},
      {"grant for another repository", "read", "S", only_r.token, "capability_scope_mismatch",
       &only_r},
      {"repository grant on a global method", "read", "", only_r.token, "capability_missing",
       &only_r},
      {"repository grant for its repository", "read", "R", only_r.token, "allowed", &only_r},
      {"named repository decides alone", "read", "R", r_expired_plus_global.token,
       "capability_expired", &r_expired_plus_global},
      {"other repository uses the global grant", "read", "S", r_expired_plus_global.token,
       "allowed", &r_expired_plus_global},
      {"revoked grant is invisible", "read", "S", revoked_grant.token, "capability_missing",
       &revoked_grant},
      {"revoked grant for its repository", "read", "R", revoked_grant.token, "capability_missing",
       &revoked_grant},
      {"stale duplicate does not shadow", "read", "", stale_first.token, "allowed", &stale_first},
      {"grant expiring now", "read", "R", grant_expiring_now.token, "capability_expired",
       &grant_expiring_now},
      {"other capability only", "read", "R", write_only.token, "capability_missing", &write_only},
      {"global grant, repository method", "read", "R", all_read.token, "allowed", &all_read},
      {"global grant, global method", "read", "", all_read.token, "allowed", &all_read},
  };
  PostgresAuthorizer authorizer(runner(), &clock_);
  for (const auto& c : cases) {
    rpc::AuthContext auth = authorizer.Authorize(c.capability, c.repo, c.token);
    // An allowed answer repeats the requested capability and a denial leaves it empty. The
    // repository, client and token ids are compared in both cases, because a denial still names
    // whatever could be identified up to that point.
    if (c.want == "allowed") {
      EXPECT_EQ(auth.decision, "allowed") << c.name << ": " << auth.denial_reason;
      EXPECT_EQ(auth.denial_reason, "") << c.name;
      EXPECT_EQ(auth.capability, c.capability.value_or("")) << c.name;
    } else {
      EXPECT_EQ(auth.decision, "denied") << c.name;
      EXPECT_EQ(auth.denial_reason, c.want) << c.name;
      EXPECT_EQ(auth.capability, "") << c.name;
    }
    EXPECT_EQ(auth.repository_id, c.repo) << c.name;
    EXPECT_EQ(auth.client_id, c.client ? c.client->client_id : "") << c.name;
    const std::string want_token_id =
        c.token_id == "<same>" ? (c.client ? c.client->token_id : "") : c.token_id;
    EXPECT_EQ(auth.token_id, want_token_id) << c.name;
  }

  // Database failures: reading the client or the grant is internal_error; the scope question
  // failing falls back to capability_missing.
  struct Failure {
    // A fragment of the authorizer's own SQL. When those queries are reworded, the needles must
    // follow, or the wrapper lets the statement through and the row no longer tests a failure.
    const char* needle;
    std::string repo;
    const Made* token;
    std::string want;
    // Shows how far the check got: empty when the client itself could not be read, the client's id
    // when only a later query failed. The last row's request, with a working database, is the
    // capability_scope_mismatch case of the table above.
    std::string client_id;
  } failures[] = {
      {"FROM corvaneld.clients", "R", &all_read, "internal_error", ""},
      {"ORDER BY", "R", &all_read, "internal_error", all_read.client_id},
      {"repository_id <> $3", "S", &only_r, "capability_missing", only_r.client_id},
  };
  for (const auto& f : failures) {
    FailingQueryer failing(runner(), f.needle);
    PostgresAuthorizer broken(failing, &clock_);
    rpc::AuthContext auth = broken.Authorize(std::string("read"), f.repo, f.token->token);
    EXPECT_EQ(auth.denial_reason, f.want) << f.needle;
    EXPECT_EQ(auth.client_id, f.client_id) << f.needle;
  }

  // Authorizing writes nothing.
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients WHERE last_used_at IS NOT NULL"), "0");
}

// ---------------------------------------------------------------------------------------------
// daemon.token.create, .revoke, .rotate.

TEST_F(AdminDB, CreateStoresOnlySaltAndHashAndChecksRepositories) {
  if (IsSkipped()) return;
  AddRepository("R");
  AddRepository("gone", "removed");
  auto made = service_.CreateToken(
      ctx(), Env("daemon.token.create", R"({"capabilities":["read","write"],"repo_id":"R"})"));
  ASSERT_TRUE(made.ok()) << made.error().text();
  const std::string token = Str(*made, "token");
  // The 65 characters are a token id of 21, the dot, and a secret of 43, which is the length of 32
  // bytes in base64url without padding. The checks below take the parts one by one.
  ASSERT_EQ(token.size(), 65u);
  auto parts = splitToken(token);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first.size(), 21u);
  EXPECT_EQ(parts->first.rfind("dtok_", 0), 0u);
  EXPECT_EQ(parts->second.size(), 43u);
  EXPECT_EQ(parts->second.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(Str(*made, "token_id"), parts->first);
  EXPECT_EQ(Str(*made, "client_id").size(), 40u);
  EXPECT_EQ(Str(*made, "client_kind"), "cli");
  EXPECT_EQ(Str(*made, "display_name"), "admin-created");
  EXPECT_EQ(Str(*made, "created_at"), "2026-03-01T10:00:00Z");
  // The request named no expiry, so the token gets one hour from the clock's time, and each grant
  // gets the same limit.
  EXPECT_EQ(Str(*made, "expires_at"), "2026-03-01T11:00:00Z");
  EXPECT_EQ(Str(*made, "capabilities"),
            R"([{"capability":"read","expires_at":"2026-03-01T11:00:00Z","repository_id":"R"},)"
            R"({"capability":"write","expires_at":"2026-03-01T11:00:00Z","repository_id":"R"}])");

  // to_json turns the complete row into one text, so the search for the secret below covers every
  // column, including columns added later.
  auto row = runner().QueryRow(ctx(),
                               "SELECT token_salt, token_hash, to_json(c)::text AS whole FROM "
                               "corvaneld.clients c WHERE token_id = $1::text",
                               {parts->first});
  ASSERT_TRUE(row.ok());
  const std::string salt = row->at("token_salt").as_text();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Recomputes the hash from the stored salt and the secret that was handed out, which proves that
  // the stored pair can verify this token.
  EXPECT_EQ(row->at("token_hash").as_text(), hmacHexToken(salt, parts->second));
  EXPECT_EQ(row->at("whole").as_text().find(parts->second), std::string::npos)
      << "the secret is never stored";
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.client_capabilities "
                   "WHERE capability_id !~ '^dcap_[0-9a-f]{32}$'"),
            "0");

  // Each request is refused before anything is inserted. A removed repository gets the same answer
  // as one that was never registered.
  struct Case {
    const char* params;
    std::string want;
  } cases[] = {
      {R"({"capability":"read","repository_id":"nope"})",
       "not_found: unknown daemon repository \"nope\""},
      {R"({"capability":"read","repository_id":"gone"})",
       "not_found: unknown daemon repository \"gone\""},
      // The expiry is read before the grants.
      {R"({"expires_at":"soon"})",
       "schema_invalid: daemon token expires_at must be an RFC3339 string"},
      {R"({"capabilities":["read","read"]})",
       "schema_invalid: daemon token capabilities contain a duplicate grant"},
  };
  const std::string before = Scalar("SELECT count(*) FROM corvaneld.clients");
  for (const auto& c : cases) {
    auto r = service_.CreateToken(ctx(), Env("daemon.token.create", c.params));
    ASSERT_FALSE(r.ok()) << c.params;
    EXPECT_EQ(Code(r.error()), c.want);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients"), before) << "nothing is written";

  auto named = service_.CreateToken(
      ctx(),
      Env("daemon.token.create",
          R"({"capability":"admin","client_kind":"agent","display_name":"ci","expires_in":"90s"})"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(Str(*named, "client_kind"), "agent");
  EXPECT_EQ(Str(*named, "display_name"), "ci");
  // Ninety seconds after 10:00:00 is 10:01:30, so expires_in replaces the default hour.
  EXPECT_EQ(Str(*named, "expires_at"), "2026-03-01T10:01:30Z");
}

// A request that carries the full token must have the right secret, while one that gives only the
// id, as "token_id" or "id", needs none.
TEST_F(AdminDB, RevokeIsRepeatableAndRefusesAWrongSecret) {
  if (IsSkipped()) return;
  Made m =
      MakeClient({{"read", std::nullopt, std::nullopt}, {"write", std::nullopt, std::nullopt}});

  const std::string wrong = m.token_id + "." + std::string(43, 'z');
  auto refused =
      service_.RevokeToken(ctx(), Env("daemon.token.revoke", json::Obj({{"token", wrong}})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(Code(refused.error()), "token_invalid: daemon token secret does not match token_id");
  // Neither of the two grants may be touched by the refused request.
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM corvaneld.client_capabilities WHERE revoked_at IS NOT NULL"),
      "0");
  auto unknown =
      service_.RevokeToken(ctx(), Env("daemon.token.revoke", R"({"token_id":"dtok_x"})"));
  EXPECT_EQ(Code(unknown.error()), "token_invalid: daemon token does not exist");

  auto first = service_.RevokeToken(
      ctx(),
      Env("daemon.token.revoke", json::Obj({{"token", m.token}, {"reason", "lost laptop"}})));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(Str(*first, "already_revoked"), "false");
  EXPECT_EQ(Str(*first, "revoked"), "true");
  EXPECT_EQ(Str(*first, "revoked_capabilities"), "2");
  EXPECT_EQ(Str(*first, "revoked_at"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(Str(*first, "client_id"), m.client_id);
  EXPECT_EQ(Scalar("SELECT string_agg(DISTINCT revoked_reason, ',') FROM "
                   "corvaneld.client_capabilities WHERE client_id = $1::text",
                   {m.client_id}),
            "lost laptop");

  // Moves the clock so that the two revocations can be told apart: the second answer reports its
  // own time, 10:01, while the stored row must still say 10:00.
  clock_.Advance(minutes(1));
  auto second =
      service_.RevokeToken(ctx(), Env("daemon.token.revoke", json::Obj({{"id", m.token_id}})));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Str(*second, "already_revoked"), "true");
  // The first call already revoked both grants, so the repeat finds none left to count.
  EXPECT_EQ(Str(*second, "revoked_capabilities"), "0");
  EXPECT_EQ(Str(*second, "revoked_at"), "2026-03-01T10:01:00Z");
  // The client keeps its first revocation time.
  EXPECT_EQ(Scalar("SELECT to_char(revoked_at AT TIME ZONE 'UTC', 'HH24:MI') FROM "
                   "corvaneld.clients WHERE client_id = $1::text",
                   {m.client_id}),
            "10:00");

  // An expired token can be revoked too.
  Made old = MakeClient({{"read", std::nullopt, std::nullopt}}, kNow - minutes(30));
  EXPECT_TRUE(
      service_
          .RevokeToken(ctx(), Env("daemon.token.revoke", json::Obj({{"token_id", old.token_id}})))
          .ok());
}

TEST_F(AdminDB, RotateCarriesGrantsAndKeepsTheSoonerExpiry) {
  if (IsSkipped()) return;
  AddRepository("R");
  PostgresAuthorizer authorizer(runner(), &clock_);

  // A token without expiry becomes one that expires an hour later.
  Made forever =
      MakeClient({{"write", std::nullopt, std::nullopt}, {"read", std::string("R"), std::nullopt}});
  auto rotated = service_.RotateToken(
      ctx(), Env("daemon.token.rotate", json::Obj({{"token", forever.token}})));
  ASSERT_TRUE(rotated.ok()) << rotated.error().text();
  EXPECT_EQ(Str(*rotated, "expires_at"), "2026-03-01T11:00:00Z");
  EXPECT_EQ(Str(*rotated, "rotated_from_token_id"), forever.token_id);
  EXPECT_EQ(Str(*rotated, "rotated_from_client_id"), forever.client_id);
  EXPECT_EQ(Str(*rotated, "revoked_capabilities"), "2");
  EXPECT_EQ(Str(*rotated, "client_kind"), "cli");
  EXPECT_EQ(Str(*rotated, "display_name"), "test");
  // Grants in capability order, each expiring with the new token.
  EXPECT_EQ(Str(*rotated, "capabilities"),
            R"([{"capability":"read","expires_at":"2026-03-01T11:00:00Z","repository_id":"R"},)"
            R"({"capability":"write","expires_at":"2026-03-01T11:00:00Z","repository_id":null}])");
  // The old and the new token are tried through the real authorizer, so the rotation is checked by
  // its effect as well as by its answer.
  EXPECT_EQ(authorizer.Authorize(std::string("write"), "", forever.token).denial_reason,
            "token_revoked");
  EXPECT_EQ(authorizer.Authorize(std::string("read"), "R", Str(*rotated, "token")).decision,
            "allowed");
  // No reason was given in the request, so the old grants carry the default one.
  EXPECT_EQ(Scalar("SELECT string_agg(DISTINCT revoked_reason, ',') FROM "
                   "corvaneld.client_capabilities WHERE client_id = $1::text",
                   {forever.client_id}),
            "operator_rotated");

  // A token that expires in ten minutes keeps that expiry.
  Made soon = MakeClient({{"read", std::nullopt, kNow + minutes(10)}}, kNow + minutes(10));
  auto kept = service_.RotateToken(
      ctx(), Env("daemon.token.rotate",
                 json::Obj({{"token_id", soon.token_id}, {"display_name", "renamed"}})));
  ASSERT_TRUE(kept.ok());
  // The default hour would end at 11:00; the old token's 10:10 comes sooner and is kept.
  EXPECT_EQ(Str(*kept, "expires_at"), "2026-03-01T10:10:00Z");
  EXPECT_EQ(Str(*kept, "display_name"), "renamed");

  // A longer lifetime for the token does not lengthen its grants.
  Made hour = MakeClient({{"read", std::nullopt, kNow + hours(1)}}, kNow + hours(1));
  auto longer = service_.RotateToken(
      ctx(),
      Env("daemon.token.rotate", json::Obj({{"token_id", hour.token_id}, {"expires_in", "24h"}})));
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(Str(*longer, "expires_at"), "2026-03-02T10:00:00Z");
  EXPECT_EQ(Str(*longer, "capabilities"),
            R"([{"capability":"read","expires_at":"2026-03-01T11:00:00Z","repository_id":null}])");
}

// The refused rotations must also leave the number of clients unchanged, so no replacement is left
// behind by a request that failed.
TEST_F(AdminDB, RotateRefusesRevokedExpiredAmbiguousAndEmptyTokens) {
  if (IsSkipped()) return;
  AddRepository("R");
  const tokenGrant read{"read", std::nullopt, std::nullopt};
  const tokenGrant read_r{"read", std::string("R"), std::nullopt};
  Made revoked = MakeClient({read});
  Sql("UPDATE corvaneld.clients SET revoked_at = now() WHERE client_id = $1::text",
      {revoked.client_id});
  Made expired = MakeClient({read}, kNow);
  Made twice_global = MakeClient({read, read});
  // The global grant has a scope of its own and is no duplicate; only the pair for R collides, so
  // the error details must name read:R.
  Made twice_r = MakeClient({read_r, read_r, read});
  Made none = MakeClient({read});
  Sql("UPDATE corvaneld.client_capabilities SET revoked_at = now() WHERE client_id = $1::text",
      {none.client_id});
  // The client has no expiry, but its only grant ends exactly at kNow. That counts as inactive, so
  // the answer is the same as for a client whose grants were all revoked.
  Made stale = MakeClient({{"read", std::nullopt, kNow}});

  struct Case {
    const Made* target;
    // Raw JSON for one more member, without the leading comma; an empty text adds nothing.
    const char* extra;
    std::string want;
    std::string details = "null";
  } cases[] = {
      // State is checked before the expiry parameters.
      {&revoked, R"("expires_in":"bad")", "token_revoked: daemon token is already revoked"},
      {&expired, R"("expires_in":"bad")", "token_expired: daemon token is expired"},
      {&twice_global, "",
       "token_scope_ambiguous: daemon token has duplicate active capability scope",
       R"({"scope":"read:\u003cglobal\u003e"})"},
      {&twice_r, "", "token_scope_ambiguous: daemon token has duplicate active capability scope",
       R"({"scope":"read:R"})"},
      {&none, "", "capability_missing: daemon token has no active capabilities to rotate"},
      {&stale, "", "capability_missing: daemon token has no active capabilities to rotate"},
  };
  const std::string before = Scalar("SELECT count(*) FROM corvaneld.clients");
  for (const auto& c : cases) {
    // The dereference tests the first character, so the comma is added only when there is an extra
    // member, and an empty extra still gives a valid object with the token id alone.
    std::string params = "{\"token_id\":\"" + c.target->token_id + "\"" +
                         (*c.extra ? std::string(",") + c.extra : "") + "}";
    auto r = service_.RotateToken(ctx(), Env("daemon.token.rotate", params.c_str()));
    ASSERT_FALSE(r.ok()) << params;
    EXPECT_EQ(Code(r.error()), c.want) << params;
    EXPECT_EQ(json::Write(r.error().details()).value(), c.details) << params;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients"), before);

  // This token is in good order, so the request gets past the state checks and fails on its
  // parameter.
  Made fine = MakeClient({read});
  auto bad_param = service_.RotateToken(
      ctx(),
      Env("daemon.token.rotate", json::Obj({{"token_id", fine.token_id}, {"expires_in", 0}})));
  EXPECT_EQ(Code(bad_param.error()), "schema_invalid: daemon token expires_in must be positive");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.client_capabilities WHERE client_id = $1::text "
                   "AND revoked_at IS NULL",
                   {fine.client_id}),
            "1")
      << "a failed rotation changes nothing";
}

// Four threads present the same token at once. One may replace it, and the others must find it
// already revoked instead of making a second replacement or failing with a database error.
TEST_F(AdminDB, ConcurrentRotationsOfOneTokenLetOneWin) {
  if (IsSkipped()) return;
  Made m = MakeClient({{"read", std::nullopt, std::nullopt}});
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // has its own Context and writes only its own slot, so the vector needs no lock.
    threads.emplace_back([&, i] {
      Context c;
      auto r = service_.RotateToken(c, Env("daemon.token.rotate", json::Obj({{"token", m.token}})));
      outcomes[i] = r.ok() ? "ok" : Code(r.error());
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& o : outcomes) {
    if (o == "ok") {
      ++ok;
    } else {
      EXPECT_EQ(o, "token_revoked: daemon token is already revoked");
    }
  }
  EXPECT_EQ(ok, 1);
  // The original client and a single replacement.
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients"), "2");
}

// ---------------------------------------------------------------------------------------------
// First-start bootstrap.

TEST_F(AdminDB, BootstrapCreatesOneAdministratorAndWritesItsToken) {
  if (IsSkipped()) return;
  testing::TempDir tmp;
  const std::string path = tmp.Join("run/client-token");
  // The directory starts with wider permissions and the file with old content, so the checks below
  // show that bootstrap narrows the first to 0700 and replaces the second.
  ASSERT_EQ(mkdir(tmp.Join("run").c_str(), 0755), 0);
  testing::WriteTestFile(path, "stale token from an earlier database\n");

  auto made = BootstrapRuntimeTokenIfNeeded(ctx(), runner(), path, &clock_);
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(made->is_object());
  const std::string token = Str(*made, "token");
  EXPECT_EQ(token.size(), 65u);
  EXPECT_EQ(token.rfind(Str(*made, "token_id") + ".", 0), 0u);
  EXPECT_EQ(testing::ReadTestFile(path), token + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with the set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(tmp.Join("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(Scalar("SELECT client_kind || '/' || display_name || '/' || (expires_at IS NULL) "
                   "FROM corvaneld.clients WHERE client_id = $1::text",
                   {Str(*made, "client_id")}),
            "cli/bootstrap-admin/true");
  // ctid is the row's physical position, which in this freshly filled table follows the order of
  // insertion. In the expected text "*" stands for a grant without a repository and "true" for one
  // without an expiry.
  EXPECT_EQ(Scalar("SELECT string_agg(capability || ':' || coalesce(repository_id, '*') || ':' || "
                   "(expires_at IS NULL), ',' ORDER BY ctid) FROM corvaneld.client_capabilities"),
            "admin:*:true,read:*:true,write:*:true,claim:*:true,review:*:true,apply:*:true,"
            "recovery:*:true,surgical_recovery:*:true");

  // The token authorizes every capability, for a repository and for none, and never expires.
  clock_.Advance(hours(24 * 365 * 50));
  PostgresAuthorizer authorizer(runner(), &clock_);
  for (const char* cap :
       {"read", "write", "review", "claim", "apply", "admin", "recovery", "surgical_recovery"}) {
    // "repo_any" was never registered; a global grant is enough for the authorizer to allow it.
    EXPECT_EQ(authorizer.Authorize(std::string(cap), "repo_any", token).decision, "allowed") << cap;
    EXPECT_EQ(authorizer.Authorize(std::string(cap), "", token).decision, "allowed") << cap;
  }

  // Later starts find a client and leave the file alone.
  testing::WriteTestFile(path, "edited by hand\n");
  auto again = BootstrapRuntimeTokenIfNeeded(ctx(), runner(), path, &clock_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->is_null());
  EXPECT_EQ(testing::ReadTestFile(path), "edited by hand\n");
}

// A revoked client still counts as a client, so revoking the last one does not make the next start
// hand out a new administrator token.
TEST_F(AdminDB, BootstrapCountsRevokedClients) {
  if (IsSkipped()) return;
  Made m = MakeClient({{"read", std::nullopt, std::nullopt}});
  Sql("UPDATE corvaneld.clients SET revoked_at = now() WHERE client_id = $1::text", {m.client_id});
  testing::TempDir tmp;
  auto made = BootstrapRuntimeTokenIfNeeded(ctx(), runner(), tmp.Join("client-token"), &clock_);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->is_null());
  EXPECT_FALSE(base::Exists(tmp.Join("client-token")));
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients"), "1");
}

TEST_F(AdminDB, BootstrapWhoseCommitFailsLeavesNoFile) {
  if (IsSkipped()) return;
  // A deferred constraint trigger refuses the transaction at COMMIT, after the file was written.
  Sql("CREATE FUNCTION public.refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$");
  // Being deferred, the trigger lets the INSERT succeed and raises only at COMMIT, which is the
  // one point where the database can still refuse after the token file exists.
  Sql("CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON corvaneld.clients "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.refuse_at_commit()");
  testing::TempDir tmp;
  const std::string path = tmp.Join("client-token");
  auto made = BootstrapRuntimeTokenIfNeeded(ctx(), runner(), path, &clock_);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().text().find("refused at commit"), std::string::npos)
      << made.error().text();
  EXPECT_FALSE(base::Exists(path));
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients"), "0");
  // Listing the directory also catches temporary files under other names, which the check of the
  // token path alone would miss.
  auto entries = base::ListDir(tmp.path());
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
}

// Each start gets a path of its own, in a directory that does not exist yet, so the files left at
// the end show how many starts wrote a token. Starts that find a client already there must return
// null, not an error.
TEST_F(AdminDB, ConcurrentBootstrapsCreateOneAdministrator) {
  if (IsSkipped()) return;
  testing::TempDir tmp;
  constexpr int kStarts = 4;
  std::atomic<int> created{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      Context c;
      auto r = BootstrapRuntimeTokenIfNeeded(c, runner(), tmp.Join(std::to_string(i) + "/token"));
      // Taken after the bootstrap call, so the calls still overlap and only the recording of their
      // results is serialized.
      std::lock_guard<std::mutex> lock(mu);
      if (!r.ok()) {
        failures.push_back(r.error().text());
      } else if (!r->is_null()) {
        created++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The message is evaluated only when the check fails, and then the vector has a first element to
  // read.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients"), "1");
  int files = 0;
  // The bool counts as 0 or 1, so the sum is the number of starts that left a token file.
  for (int i = 0; i < kStarts; ++i) files += base::Exists(tmp.Join(std::to_string(i) + "/token"));
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace corvaneld::admin
