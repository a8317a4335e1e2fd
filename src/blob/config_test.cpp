/*
 * Checks how LoadConfig turns variables into settings or exact error texts, and which endpoints
 * Client::New accepts. The LoadConfig tests run on an in-memory map instead of the process
 * environment, so they neither depend on the machine's variables nor disturb each other. Most are
 * tables of cases: each row becomes a map, passes through Env into LoadConfig, and is compared
 * with the expected fields or message. The last test fills Config by hand, which bypasses
 * LoadConfig's trimming and scheme stripping.
 */
#include "blob/config.h"

#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "blob/client.h"

namespace corvaneld::blob {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  // The map is captured by copy, so the lookup stays valid after Env returns.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const std::map<std::string, std::string> kKeys = {{"CORVANEL_BLOB_ACCESS_KEY", "ak"},
                                                  {"CORVANEL_BLOB_SECRET_KEY", "sk"}};

// Starts from both required keys so that a test names only what it varies; an entry in `extra`
// replaces a key of the same name.
std::map<std::string, std::string> With(std::map<std::string, std::string> extra) {
  auto all = kKeys;
  for (auto& [k, v] : extra) all[k] = v;
  return all;
}

TEST(BlobConfigTest, DisabledWithoutEndpointWhateverElseIsSet) {
  // The null entry stands for an unset variable, the other two for set but blank ones. The list's
  // type is spelled out because it can't be deduced from string literals mixed with nullptr.
  for (const char* endpoint : std::initializer_list<const char*>{"", "   \t", nullptr}) {
    // "enabled" is not a valid boolean, so this would give another error if the path style were
    // read before the endpoint check.
    std::map<std::string, std::string> vars = {{"CORVANEL_BLOB_PATH_STYLE", "enabled"}};
    if (endpoint != nullptr) vars["CORVANEL_BLOB_ENDPOINT"] = endpoint;
    auto cfg = LoadConfig(Env(vars));
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(IsDisabled(cfg.error()));
    EXPECT_EQ(cfg.error().text(), "blob storage not configured (CORVANEL_BLOB_ENDPOINT unset)");
  }
  // Recognised by identity, also when wrapped; an error with the same text is not it.
  EXPECT_TRUE(IsDisabled(Errorf("blob client setup: %w", ErrConfigDisabled())));
  EXPECT_FALSE(IsDisabled(Error::Text(ErrConfigDisabled().text())));
}

TEST(BlobConfigTest, MissingKeys) {
  // The first row lacks both keys and expects the access key to be named, which fixes the order of
  // the checks. In the last row a secret of two spaces is trimmed to nothing and counts as
  // missing.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string text;
  } cases[] = {
      {{{"CORVANEL_BLOB_ENDPOINT", "s3.local"}},
       "blob config CORVANEL_BLOB_ACCESS_KEY: required when CORVANEL_BLOB_ENDPOINT is set"},
      {{{"CORVANEL_BLOB_ENDPOINT", "s3.local"}, {"CORVANEL_BLOB_SECRET_KEY", "x"}},
       "blob config CORVANEL_BLOB_ACCESS_KEY: required when CORVANEL_BLOB_ENDPOINT is set"},
      {{{"CORVANEL_BLOB_ENDPOINT", "s3.local"},
        {"CORVANEL_BLOB_ACCESS_KEY", "x"},
        {"CORVANEL_BLOB_SECRET_KEY", "  "}},
       "blob config CORVANEL_BLOB_SECRET_KEY: required when CORVANEL_BLOB_ENDPOINT is set"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfig(Env(c.vars));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().text(), c.text);
    // A missing key must not pass for disabled storage, or a caller would take a broken setup for
    // a deliberate one.
    EXPECT_FALSE(IsDisabled(cfg.error()));
  }
}

TEST(BlobConfigTest, SchemeAndTls) {
  struct Case {
    std::string endpoint;
    std::string stored;
    bool tls;
  } cases[] = {
      {"http://127.0.0.1:9000", "127.0.0.1:9000", false},
      {"https://s3.example.com/", "s3.example.com/", true},
      {"  s3.example.com:9000 ", "s3.example.com:9000", true},
      {"HTTP://s3.example.com", "HTTP://s3.example.com", true},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfig(Env(With({{"CORVANEL_BLOB_ENDPOINT", c.endpoint}})));
    ASSERT_TRUE(cfg.ok()) << c.endpoint;
    EXPECT_EQ(cfg->Endpoint, c.stored);
    EXPECT_EQ(cfg->UseSSL, c.tls) << c.endpoint;
    // The optional variables are unset in these rows, so the defaults from Config must come
    // through.
    EXPECT_EQ(cfg->Region, "us-east-1");
    EXPECT_EQ(cfg->BucketPrefix, "corvanel-");
    EXPECT_TRUE(cfg->PathStyle);
    EXPECT_EQ(cfg->AccessKey, "ak");
    EXPECT_EQ(cfg->SecretKey, "sk");
  }
}

TEST(BlobConfigTest, PathStyleValues) {
  // An empty value keeps the default, true. " Yes " is trimmed and lowered to "yes" before it is
  // compared. For the refused row `path_style` is not looked at.
  struct Case {
    std::string value;
    bool ok;
    bool path_style;
  } cases[] = {{"", true, true},         {" Yes ", true, true}, {"1", true, true},
               {"ON", true, true},       {"true", true, true},  {"0", true, false},
               {"No", true, false},      {"off", true, false},  {"FALSE", true, false},
               {"enabled", false, false}};
  for (const auto& c : cases) {
    auto cfg = LoadConfig(
        Env(With({{"CORVANEL_BLOB_ENDPOINT", "h:1"}, {"CORVANEL_BLOB_PATH_STYLE", c.value}})));
    // Must stop the test on a mismatch, since the branches below read either the value or the
    // error.
    ASSERT_EQ(cfg.ok(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(cfg->PathStyle, c.path_style) << c.value;
    } else {
      EXPECT_EQ(cfg.error().text(),
                "blob config CORVANEL_BLOB_PATH_STYLE: invalid boolean \"enabled\"");
    }
  }
  // Non-blank values replace the defaults, and the region loses its surrounding spaces.
  auto cfg = LoadConfig(Env(With({{"CORVANEL_BLOB_ENDPOINT", "h:1"},
                                  {"CORVANEL_BLOB_REGION", " eu-west-1 "},
                                  {"CORVANEL_BLOB_BUCKET_PREFIX", "acme-"}})));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Region, "eu-west-1");
  EXPECT_EQ(cfg->BucketPrefix, "acme-");
}

TEST(BlobConfigTest, RequestTimeoutSeconds) {
  // The empty row keeps the default of 300. The last row is all digits but exceeds the int64_t
  // range, so the parser refuses it rather than the digit check.
  struct Case {
    std::string value;
    int64_t seconds;  // 0: refused
  } cases[] = {{"", 300},     {" 2 ", 2},  {"86400", 86400}, {"0", 0},     {"-5", 0},
               {"+5", 0},     {"1.5", 0},  {"5s", 0},       {"five", 0},  {"1 0", 0},
               {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    auto cfg = LoadConfig(Env(With({{"CORVANEL_BLOB_ENDPOINT", "h:1"},
                                    {"CORVANEL_BLOB_REQUEST_TIMEOUT_SECONDS", c.value}})));
    ASSERT_EQ(cfg.ok(), c.seconds > 0) << c.value;
    if (cfg.ok()) {
      EXPECT_EQ(cfg->RequestTimeoutSeconds, c.seconds) << c.value;
    } else {
      // The message quotes the trimmed value, so leading spaces are cut from the expected one too.
      // This works only for rows that hold a non-space character and have no trailing spaces,
      // because substr throws when find_first_not_of finds nothing.
      EXPECT_EQ(cfg.error().text(),
                Sprintf("blob config CORVANEL_BLOB_REQUEST_TIMEOUT_SECONDS: invalid number of "
                        "seconds %q (a positive whole number)",
                        std::string_view(c.value).substr(c.value.find_first_not_of(' '))));
    }
  }
}

TEST(BlobClientNewTest, RefusesWhatIsNotAHostWithPort) {
  EXPECT_EQ(Client::New(nullptr).error().text(), "blob.New: nil config");
  Config empty;
  EXPECT_EQ(Client::New(&empty).error().text(), "blob.New: empty endpoint");

  // The keys stay empty here, so New must succeed on the endpoint alone. An IPv6 address needs its
  // brackets to set it apart from the port.
  for (const char* good : {"127.0.0.1:9000", "s3.example.com", "[::1]:9000", "minio_1:9000"}) {
    Config cfg;
    cfg.Endpoint = good;
    EXPECT_TRUE(Client::New(&cfg).ok()) << good;
  }
  // "host:0" and "host:65536" lie just outside the port range 1 to 65535. The first two rows have
  // the shapes that LoadConfig lets through in SchemeAndTls, so it is New that refuses them.
  for (const char* bad :
       {"HTTP://s3.example.com", "s3.example.com/", "s3.example.com/path", "host:", "host:0",
        "host:65536", "host:port", "user@host", "[::1", "ho st"}) {
    Config cfg;
    cfg.Endpoint = bad;
    auto c = Client::New(&cfg);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().text(),
              Sprintf("blob.New: endpoint %q is not a host with an optional port", bad));
  }
}

}  // namespace
}  // namespace corvaneld::blob
