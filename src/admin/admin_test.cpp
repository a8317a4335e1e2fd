// Token text, parameter readers, durations, expiry and the runtime token file, without a database.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>

#include "admin/bootstrap.h"
#include "admin/tokens.h"
#include "base/clock.h"
#include "base/files.h"
#include "testing.h"

namespace corvaneld::admin {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets (or, with nullopt, unsets) environment variables for one scope.
using corvaneld::testing::ScopedEnv;

// Unwraps the parse result without a check, so the argument has to be well-formed JSON text; the
// tables below pass raw string literals to keep the quotes readable.
json::Value Params(const char* text) { return json::Parse(text).value(); }

// The code and message of a failed result ("ok" when it succeeded).
template <typename T>
std::string Outcome(const Result<T>& r) {
  if (r.ok()) return "ok";
  const Error* rpc = r.error().AsRpc();
  return rpc ? rpc->code() + ": " + rpc->text() : "plain: " + r.error().text();
}

// The text must be valid RFC 3339, since the parse result is unwrapped unchecked. An offset is
// allowed and is resolved to the instant it names.
base::TimePoint At(const char* text) { return base::ParseRFC3339(text).value(); }

// Only the first dot separates, so later dots stay in the secret: "dtok_a.sec.ret" gives "dtok_a"
// and "sec.ret". An empty half on either side makes the whole token unreadable rather than
// yielding an empty id or secret.
TEST(TokenText, SplitsAtTheFirstDotAndNeedsBothParts) {
  struct Case {
    const char* token;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"dtok_a.secret", std::make_pair("dtok_a", "secret")},
      {"dtok_a.sec.ret", std::make_pair("dtok_a", "sec.ret")},
      {"nodot", std::nullopt},
      {".secret", std::nullopt},
      {"dtok_a.", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitToken(c.token), c.want) << c.token;
}

// The key "key" is not hex, so the known digest comes out only if the salt's characters are used
// as the key bytes, without decoding. Stored hashes depend on that choice even when the salt looks
// like hex, as the next one does.
TEST(TokenText, HashIsTheHmacKeyedWithTheSaltText) {
  // HMAC-SHA-256 with the key "key" over "The quick brown fox jumps over the lazy dog".
  EXPECT_EQ(hmacHexToken("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  const std::string salt = "00112233445566778899aabbccddeeff";
  const std::string hash = hmacHexToken(salt, "s3cret");
  EXPECT_TRUE(secretMatches(salt, hash, "s3cret"));
  // A wrong secret of the same length, a hash one character short and an empty hash must each be
  // refused, so a record with a missing or cut hash matches nothing.
  EXPECT_FALSE(secretMatches(salt, hash, "s3cres"));
  EXPECT_FALSE(secretMatches(salt, hash.substr(1), "s3cret"));
  EXPECT_FALSE(secretMatches(salt, "", "s3cret"));
}

// Output is in UTC whatever offset came in: 03:04:05.250+01:00 becomes 02:04:05.25Z. A zero
// fraction disappears together with its point, and all nine nanosecond digits survive.
TEST(TokenTime, FormatKeepsTheFractionWithoutTrailingZeros) {
  EXPECT_EQ(formatTime(At("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05Z");
  EXPECT_EQ(formatTime(At("2026-01-02T03:04:05.250+01:00")), "2026-01-02T02:04:05.25Z");
  EXPECT_EQ(formatTime(At("2026-01-02T03:04:05.123456789Z")), "2026-01-02T03:04:05.123456789Z");
}

// The limit is a signed 64-bit count of nanoseconds, about 9.2234e18. 2562047h is 9.2233692e18 and
// fits, while 2562048h is 9.2233728e18 and does not. The two microsecond rows spell the prefix as
// the micro sign and as the Greek letter mu. A bare zero needs no unit, but "3600" does.
TEST(Durations, TextFollowsTheDurationGrammar) {
  struct Case {
    const char* text;
    // Empty means the text must be refused. Zero can't serve for that, because "0" and "-0" are
    // valid and give 0. The sign covers the whole sum, so two terms of 2^62 reach the minimum when
    // negative, though the same sum is too large when positive. Two terms of 2^63 would wrap to 0,
    // and the added 1h would then look like a valid small result.
    std::optional<int64_t> nanos;
  } cases[] = {
      {"90s", 90'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"+2m", 120'000'000'000},
      {"-5m", -300'000'000'000},
      {"0", 0},
      {"-0", 0},
      {"1ns", 1},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {"7ms", 7'000'000},
      {"2562047h", 2562047LL * 3600 * 1'000'000'000},
      {"2562048h", std::nullopt},
      {"9223372037s", std::nullopt},
      // Sums of several terms that pass 2^63, and those that would wrap past 2^64.
      {"9223372036854775807ns1ns", std::nullopt},
      {"4611686018427387904ns4611686018427387904ns", std::nullopt},
      {"9223372036854775808ns9223372036854775808ns1h", std::nullopt},
      {"-9223372036854775808ns9223372036854775808ns1h", std::nullopt},
      {"-4611686018427387904ns4611686018427387904ns", std::numeric_limits<int64_t>::min()},
      {"3600", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1x", std::nullopt},
      {".s", std::nullopt},
      {"1 s", std::nullopt},
      {"1s ", std::nullopt},
      {"s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parseDurationText(c.text);
    if (c.nanos) {
      // Has to be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(d.ok()) << c.text;
      EXPECT_EQ(d->count(), *c.nanos) << c.text;
    } else {
      EXPECT_FALSE(d.ok()) << c.text << " gave " << (d.ok() ? d->count() : 0);
    }
  }
}

// A JSON number counts seconds and a string needs units, so 60 is accepted and "3600" is not.
// Numbers are judged by their spelling: 3600.0 and 3.6e3 are refused although both equal 3600.
// Parsing comes before the sign check, so "0" and "-5m" get the "must be positive" message, and an
// empty string has a message of its own.
TEST(Durations, ValuesAreWholeSecondsOrPositiveDurationTexts) {
  const std::string unparsable =
      "schema_invalid: daemon token expires_in must be whole seconds or a duration string";
  const std::string positive = "schema_invalid: daemon token expires_in must be positive";
  struct Case {
    json::Value value;
    std::string want;  // "ok" and the seconds, or the failure
    // Stays 0 in failure rows, where it is read only if the value is wrongly accepted.
    int64_t secs = 0;
  } cases[] = {
      {json::Value::NumberText("3600"), "ok", 3600},
      {json::Value(60), "ok", 60},
      {json::Value("90s"), "ok", 90},
      {json::Value::NumberText("3600.0"), unparsable},
      {json::Value::NumberText("3.6e3"), unparsable},
      {json::Value(true), unparsable},
      {json::Value("3600"), unparsable},
      {json::Value(json::Array{}), unparsable},
      {json::Value::NumberText("99999999999999999999"), unparsable},
      // Seconds whose nanoseconds no 64-bit count holds.
      {json::Value::NumberText("9223372037"), unparsable},
      {json::Value("9223372036854775808ns9223372036854775808ns1h"), unparsable},
      {json::Value::NumberText("0"), positive},
      {json::Value::NumberText("-5"), positive},
      {json::Value("-5m"), positive},
      {json::Value("0"), positive},
      {json::Value(""), "schema_invalid: daemon token expires_in must be non-empty"},
  };
  for (const auto& c : cases) {
    auto d = parseDurationValue(c.value);
    EXPECT_EQ(Outcome(d), c.want) << json::Write(c.value).value();
    if (d.ok()) {
      EXPECT_EQ(*d, seconds(c.secs));
    }
  }
}

// The duration and the resulting time are separate limits. 2100000h is 7.56e18 ns and fits by
// itself, but added to roughly 1.77e18 ns between 1970 and 2026 it passes 9.22e18.
TEST(Durations, AnExpiryBeyondTheClockIsRefusedNotWrapped) {
  const base::TimePoint now = At("2026-01-02T03:04:05Z");
  // About 240 years after 2026: past the end of the nanosecond clock, though the duration fits.
  auto far = expiryFromDuration(now, json::Value("2100000h"));
  // The caller sees the same message as for a text that can't be parsed.
  EXPECT_EQ(Outcome(far),
            "schema_invalid: daemon token expires_in must be whole seconds or a duration string");
  auto near = expiryFromDuration(now, json::Value("1h"));
  ASSERT_TRUE(near.ok());
  EXPECT_EQ(*near, now + hours(1));
}

// expires_at wins over expires_in, which wins over expires_in_seconds, and with none of them the
// token lasts one hour. A null counts as absent, but an empty or non-string expires_at is an error
// and does not fall through to the next key. An expiry equal to now is already too late.
TEST(Expiry, ParametersInOrderWithTheDefaultAndTheRotationRule) {
  // The half second shows that durations are added to the exact time, without rounding: 60 seconds
  // later is 03:05:05.5.
  const base::TimePoint now = At("2026-01-02T03:04:05.5Z");
  struct Case {
    const char* params;
    // Expiry of the token being replaced, or empty when there is none. It matters only when the
    // default applies: with ten minutes left, "{}" keeps those ten minutes, while an explicit 24h
    // is granted in full.
    std::optional<base::TimePoint> old_expiry;
    std::string want;  // formatted expiry or failure
  } cases[] = {
      {"{}", std::nullopt, "2026-01-02T04:04:05.5Z"},
      {R"({"expires_in":3600})", std::nullopt, "2026-01-02T04:04:05.5Z"},
      {R"({"expires_in":null,"expires_in_seconds":60})", std::nullopt, "2026-01-02T03:05:05.5Z"},
      {R"({"expires_in":"90s","expires_in_seconds":60})", std::nullopt, "2026-01-02T03:05:35.5Z"},
      {R"({"expires_at":"2026-01-03T00:00:00+02:00","expires_in":60})", std::nullopt,
       "2026-01-02T22:00:00Z"},
      {R"({"expires_at":null})", std::nullopt, "2026-01-02T04:04:05.5Z"},
      {R"({"expires_at":"2026-01-02T03:04:05.5Z"})", std::nullopt,
       "schema_invalid: daemon token expires_at must be in the future"},
      {R"({"expires_at":"2020-01-01T00:00:00Z"})", std::nullopt,
       "schema_invalid: daemon token expires_at must be in the future"},
      {R"({"expires_at":"tomorrow"})", std::nullopt,
       "schema_invalid: daemon token expires_at must be an RFC3339 string"},
      {R"({"expires_at":""})", std::nullopt,
       "schema_invalid: daemon token expires_at must be an RFC3339 string"},
      {R"({"expires_at":5})", std::nullopt,
       "schema_invalid: daemon token expires_at must be an RFC3339 string"},
      // Rotation: an old expiry that comes sooner than the default is kept...
      {"{}", now + minutes(10), "2026-01-02T03:14:05.5Z"},
      // ...one later than the default, or already past, is not.
      {"{}", now + hours(2), "2026-01-02T04:04:05.5Z"},
      {"{}", now - minutes(1), "2026-01-02T04:04:05.5Z"},
      {R"({"expires_in":"24h"})", now + minutes(10), "2026-01-03T03:04:05.5Z"},
  };
  for (const auto& c : cases) {
    auto e = tokenExpiry(Params(c.params), now, c.old_expiry);
    EXPECT_EQ(e.ok() ? formatTime(*e) : Outcome(e), c.want) << c.params;
  }
}

// The first key present decides, and later ones are ignored: the first row's "claim" never shows
// up. Unlike the expiry keys, a null here counts as present and is an error. For the repository,
// repository_id is tried before repo_id; an empty or non-string value is skipped, and if neither
// is usable the grant covers every repository. Take care with that last rule, since a mistyped id
// widens the grant.
TEST(Grants, ReadFromCapabilityGrantsCapabilityOrCapabilities) {
  const std::optional<base::TimePoint> expiry = At("2026-01-02T03:04:05Z");
  struct Case {
    const char* params;
    // Grants are listed in input order, so a row also fixes the order. "*" stands for a grant
    // without a repository; read@* and read@R are different grants, not duplicates.
    std::string want;  // "cap@repo cap@* ..." or the failure
  } cases[] = {
      {R"({"capability_grants":[{"capability":"read","repository_id":"R"},{"capability":"write","repo_id":"S"},{"capability":"admin","repository_id":"","repo_id":""}],"capabilities":["claim"]})",
       "read@R write@S admin@*"},
      {R"({"capability_grants":null,"capability":"read"})",
       "schema_invalid: daemon.token.create capability_grants must be a non-empty array"},
      {R"({"capability_grants":[]})",
       "schema_invalid: daemon.token.create capability_grants must be a non-empty array"},
      {R"({"capability_grants":["read"]})",
       "schema_invalid: daemon.token.create capability_grants entries must be objects"},
      {R"({"capability_grants":[{"repository_id":"R"}]})",
       "schema_invalid: daemon token capability must be a non-empty string"},
      {R"({"capability":"read","repository_id":""})", "read@*"},
      {R"({"capability":"read","repository_id":7,"repo_id":"S"})", "read@S"},
      {R"({"capability":"read","repository_id":7})", "read@*"},
      {R"({"capability":null,"capabilities":["read"]})",
       "schema_invalid: daemon token capability must be a non-empty string"},
      {R"({"capability":"root"})", "schema_invalid: unsupported daemon capability \"root\""},
      {R"({"capability":"a\"b"})", "schema_invalid: unsupported daemon capability \"a\\\"b\""},
      {R"({"capabilities":["read","surgical_recovery"],"repo_id":"R"})",
       "read@R surgical_recovery@R"},
      {R"({"capabilities":"read"})",
       "schema_invalid: daemon.token.create capabilities must be a non-empty array"},
      {R"({"capabilities":[]})",
       "schema_invalid: daemon.token.create capabilities must be a non-empty array"},
      {R"({"capabilities":["read",""]})",
       "schema_invalid: daemon token capability must be a non-empty string"},
      {"{}", "schema_invalid: daemon.token.create requires capabilities"},
      {R"({"capabilities":["read","read"]})",
       "schema_invalid: daemon token capabilities contain a duplicate grant"},
      {R"({"capability_grants":[{"capability":"read","repository_id":"R"},{"capability":"read","repo_id":"R"}]})",
       "schema_invalid: daemon token capabilities contain a duplicate grant"},
      {R"({"capability_grants":[{"capability":"read"},{"capability":"read","repository_id":"R"}]})",
       "read@* read@R"},
  };
  for (const auto& c : cases) {
    auto grants = grantsFromParams(Params(c.params), expiry);
    std::string got;
    if (grants.ok()) {
      for (const auto& g : *grants) {
        if (!got.empty()) got += " ";
        got += g.capability + "@" + g.repository_id.value_or("*");
        // The single expiry passed in has to reach each grant, not just the first.
        EXPECT_EQ(g.expires_at, expiry);
      }
    } else {
      got = Outcome(grants);
    }
    EXPECT_EQ(got, c.want) << c.params;
  }
}

// token_id falls back to id when it is empty or not a string, and an empty or non-string token
// counts as absent. That is why a token_id beside an empty token is accepted, while either id key
// beside a real token is a conflict.
TEST(Target, TokenIdOrWholeTokenButNotBoth) {
  struct Case {
    const char* params;
    std::string want;
  } cases[] = {
      {R"({"token_id":"dtok_a"})", "dtok_a"},
      {R"({"token_id":"","id":"dtok_b"})", "dtok_b"},
      {R"({"token_id":5,"id":"dtok_b"})", "dtok_b"},
      {R"({"token":"dtok_a.sec.ret"})", "dtok_a + sec.ret"},
      {R"({"token_id":"dtok_a","token":""})", "dtok_a"},
      {R"({"token_id":"dtok_a","token":"dtok_a.x"})",
       "schema_invalid: daemon token target must use token_id or token, not both"},
      {R"({"id":"dtok_a","token":"dtok_a.x"})",
       "schema_invalid: daemon token target must use token_id or token, not both"},
      {"{}", "schema_invalid: daemon token target requires token_id or token"},
      {R"({"token":5})", "schema_invalid: daemon token target requires token_id or token"},
      {R"({"token":"nodot"})", "token_malformed: daemon token is malformed"},
      {R"({"token":"dtok_a."})", "token_malformed: daemon token is malformed"},
  };
  for (const auto& c : cases) {
    auto t = readTokenTarget(Params(c.params));
    // A target named by id has no secret, so " + " appears only when a whole token was split. The
    // inner parentheses are needed because + binds tighter than ?:.
    std::string got = !t.ok() ? Outcome(t) : t->token_id + (t->secret ? " + " + *t->secret : "");
    EXPECT_EQ(got, c.want) << c.params;
  }
}

// The explicit directory comes first, then XDG_RUNTIME_DIR, then a cache directory under HOME,
// with an empty variable treated as unset. HOME is required even when XDG_RUNTIME_DIR is set, but
// not for an explicit absolute path. A tilde expands only alone or before a slash, so "~other/r"
// is an ordinary relative path.
TEST(RuntimeDirectory, FollowsItsSourcesInOrder) {
  testing::TempDir tmp;
  // Relative settings resolve against the working directory, so the wanted text has to be built at
  // run time.
  const std::string cwd = [] {
    char buf[4096];
    return std::string(getcwd(buf, sizeof buf));
  }();
  using V = std::optional<std::string>;
  struct Case {
    V runtime_dir, xdg, home;
    std::string want;
  } cases[] = {
      {"/srv/run//x/", "/xdg", "/home/u", "/srv/run/x"},
      {"rel/dir", "/xdg", "/home/u", cwd + "/rel/dir"},
      {"~", std::nullopt, "/home/u", "/home/u"},
      {"~/r", std::nullopt, "/home/u", "/home/u/r"},
      {"~other/r", std::nullopt, "/home/u", cwd + "/~other/r"},
      {"/abs", "/xdg", std::nullopt, "/abs"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/corvanel"},
      {"", "", "/home/u", "/home/u/.cache/corvanel/runtime"},
      {std::nullopt, "/xdg", std::nullopt,
       "resolve home directory for daemon runtime: $HOME is not defined"},
      {"~/r", "/xdg", std::nullopt, "expand runtime directory \"~/r\": $HOME is not defined"},
  };
  for (const auto& c : cases) {
    // All three variables are set or unset for each row, so neither the host's environment nor the
    // previous row can supply a fallback.
    ScopedEnv env({{"CORVANEL_DAEMON_RUNTIME_DIR", c.runtime_dir},
                   {"XDG_RUNTIME_DIR", c.xdg},
                   {"HOME", c.home}});
    auto dir = RuntimeDir();
    EXPECT_EQ(dir.ok() ? dir.value() : dir.error().text(), c.want)
        << c.runtime_dir.value_or("<unset>");
    if (dir.ok()) {
      // The path is worked out from the same variables, so this check must stay inside the scope
      // of env.
      EXPECT_EQ(RuntimeTokenPath().value(), dir.value() + "/client-token");
    }
  }
}

TEST(RuntimeTokenFile, WrittenAtMode600InADirectoryOfMode700) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("run");
  const std::string path = dir + "/client-token";
  // Starts with a directory and a file that are both too open, plus old contents, so the test
  // covers replacing and narrowing as well as creating.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  testing::WriteTestFile(path, "old contents\n");
  // chmod ignores the umask, so the starting mode is certain.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  const std::string token = "dtok_AAAAAAAAAAAAAAAA." + std::string(43, 'x');
  ASSERT_TRUE(writeRuntimeToken(path, token).ok());
  // The file ends in a newline that is not part of the token, so a reader has to strip it.
  EXPECT_EQ(testing::ReadTestFile(path), token + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "an existing directory is narrowed too";
  auto entries = base::ListDir(dir);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u) << "no temporary file is left behind";

  // Missing parents are made with mode 700.
  const std::string deep = tmp.Join("a/b/client-token");
  ASSERT_TRUE(writeRuntimeToken(deep, token).ok());
  // st still holds the 0700 of the first directory. Without the ASSERT, a failed stat would let
  // the next check pass on that old value.
  ASSERT_EQ(stat(tmp.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An empty path is refused with an error before it can be taken for a file in the working
  // directory.
  EXPECT_EQ(writeRuntimeToken("", token).error().text(), "daemon runtime token path is empty");
}

}  // namespace
}  // namespace corvaneld::admin
