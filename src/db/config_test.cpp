#include "db/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "testing.h"

namespace corvaneld::db {
namespace {

// Sets environment variables for one test and restores them afterwards.
using corvaneld::testing::ScopedEnv;

TEST(DefaultConfigPath, FollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/a", "/x/cfg/corvanel/daemon.toml"},
      {"/x//cfg/", "/home/a", "/x/cfg/corvanel/daemon.toml"},
      {"", "/home/a", "/home/a/.config/corvanel/daemon.toml"},
      {std::nullopt, "/home/a/", "/home/a/.config/corvanel/daemon.toml"},
      {"", "", ".config/corvanel/daemon.toml"},
      {std::nullopt, std::nullopt, ".config/corvanel/daemon.toml"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(DefaultConfigPath(), c.want) << c.xdg.value_or("<unset>");
  }
}

TEST(ReadConfigURL, FirstQualifyingLineDecides) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "postgres_url = \"postgres://a/b\"\n", "postgres://a/b"},
      {"single quotes, no spaces", "postgres_url='postgres://x'\n", "postgres://x"},
      {"crlf and indent", "  postgres_url = postgres://c \r\nother=1\r\n", "postgres://c"},
      {"empty quotes stop the search", "postgres_url = \"\"\npostgres_url = \"postgres://late\"\n",
       ""},
      {"colon form skipped", "postgres_url: postgres://no\npostgres_url = \"postgres://yes\"\n",
       "postgres://yes"},
      {"prefix key qualifies", "postgres_url_backup = \"postgres://backup\"\npostgres_url=\"p\"\n",
       "postgres://backup"},
      {"comment stays in value", "postgres_url = postgres://d # note\n", "postgres://d # note"},
      {"all quote runs stripped", "postgres_url = '\"postgres://e\"''\n", "postgres://e"},
      {"first equals splits", "postgres_url = postgres://f?sslmode=disable\n",
       "postgres://f?sslmode=disable"},
      {"sections and comments ignored", "[daemon]\n# postgres_url = \"no\"\nx = 1\n", ""},
      {"no final newline", "postgres_url=\"postgres://g\"", "postgres://g"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.Join("daemon.toml");
    testing::WriteTestFile(path, c.content);
    EXPECT_EQ(readConfigURL(path), c.want) << c.name;
  }
  EXPECT_EQ(readConfigURL(dir.Join("missing.toml")), "");
  EXPECT_EQ(readConfigURL(dir.path()), "");  // a directory cannot be read as a file
}

TEST(ResolveConfig, FlagThenEnvironmentThenFile) {
  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("corvanel").c_str(), 0700), 0);
  testing::WriteTestFile(dir.Join("corvanel/daemon.toml"), "postgres_url = \"postgres://file\"\n");
  std::string file_path = dir.path() + "/corvanel/daemon.toml";

  struct Case {
    std::string flag;
    std::optional<std::string> env;
    bool file;
    Config want;
  };
  const Case cases[] = {
      {"postgres://flag", "postgres://env", true, {"postgres://flag", "--postgres-url", ""}},
      {"", "postgres://env", true, {"postgres://env", "CORVANEL_DAEMON_DB_URL", ""}},
      {"", "", true, {"postgres://file", file_path, ""}},
      {"", std::nullopt, true, {"postgres://file", file_path, ""}},
      {"", std::nullopt, false, {"", "", ""}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.file ? dir.path() : dir.path() + "/nothing-here");
    env.Set("CORVANEL_DAEMON_DB_URL", c.env);
    Config got = ResolveConfig(c.flag);
    EXPECT_EQ(got.url, c.want.url) << c.flag << " " << c.env.value_or("<unset>");
    EXPECT_EQ(got.source, c.want.source);
    EXPECT_EQ(got.config_path, DefaultConfigPath());
    EXPECT_FALSE(got.config_path.empty());
  }
}

// Keyword lookup in parsed parameters.
std::string Kw(const ConnParams& p, const std::string& key) {
  for (const auto& [k, v] : p.keywords) {
    if (k == key) return v;
  }
  return "<absent>";
}

TEST(ParseConnString, URLForms) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> want;  // keyword -> value ("<absent>" for none)
  };
  const Case cases[] = {
      {"postgres://u:p%40ss@db.example:6543/app?sslmode=disable",
       {{"user", "u"},
        {"password", "p@ss"},
        {"host", "db.example"},
        {"port", "6543"},
        {"dbname", "app"},
        {"sslmode", "disable"}}},
      {"postgresql://%2Ftmp%2Fpg/postgres", {{"host", "/tmp/pg"}, {"dbname", "postgres"}}},
      {"postgres://postgres@/postgres?host=/tmp/x/sock&port=25433",
       {{"user", "postgres"},
        {"host", "/tmp/x/sock"},
        {"port", "25433"},
        {"dbname", "postgres"},
        {"password", "<absent>"}}},
      {"postgres://[::1]:5433/d", {{"host", "::1"}, {"port", "5433"}}},
      {"postgres://a:1,b:2/d", {{"host", "a,b"}, {"port", "1,2"}}},
      {"postgres://h/d?database=other", {{"dbname", "other"}}},
      {"postgres://h", {{"dbname", "<absent>"}, {"host", "h"}}},
      {"host=/tmp/s port=5 dbname='my db' password='it\\'s'",
       {{"host", "/tmp/s"}, {"port", "5"}, {"dbname", "my db"}, {"password", "it's"}}},
  };
  for (const auto& c : cases) {
    auto p = ParseConnString(c.url, "1.2.3");
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.error().text();
    for (const auto& [k, v] : c.want) EXPECT_EQ(Kw(*p, k), v) << c.url << " " << k;
    EXPECT_EQ(Kw(*p, "client_encoding"), "UTF8");
  }
}

TEST(ParseConnString, PasswordFromTheEnvironmentIsTakenAtParseTime) {
  ASSERT_EQ(setenv("PGPASSWORD", "from-env", 1), 0);
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"postgres://u@h/d", "from-env"},
      {"postgres://u:given@h/d", "given"},
      {"host=h password=given", "given"},
      {"host=h password=''", "from-env"},
      {"host=h", "from-env"},
  };
  for (const auto& c : cases) {
    auto p = ParseConnString(c.url, "1.2.3");
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.error().text();
    EXPECT_EQ(Kw(*p, "password"), c.want) << c.url;
    EXPECT_EQ(p->password, c.want) << c.url;
  }
  // Once the variable is gone, the parsed parameters still hold it.
  auto p = ParseConnString("postgres://u@h/d", "1.2.3");
  ASSERT_EQ(unsetenv("PGPASSWORD"), 0);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(Kw(*p, "password"), "from-env");
  EXPECT_EQ(Kw(*ParseConnString("postgres://u@h/d", "1.2.3"), "password"), "<absent>");
}

TEST(ParseConnString, RunTimeParameters) {
  struct Case {
    std::string url;
    std::string options;
    int max_conns;
  };
  const Case cases[] = {
      {"postgres://h/d", "-c statement_timeout=60000 -c synchronous_commit=on -c DateStyle=ISO",
       16},
      {"postgres://h/d?statement_timeout=5000&application_name=mine",
       "-c statement_timeout=5000 -c synchronous_commit=on -c DateStyle=ISO", 16},
      {"postgres://h/d?search_path=a%2Cb&pool_max_conns=3&pool_max_conn_lifetime=1h",
       "-c search_path=a,b -c statement_timeout=60000 -c synchronous_commit=on -c DateStyle=ISO",
       3},
      {"postgres://h/d?options=-c%20work_mem%3D8MB&lock_timeout=1s",
       "-c work_mem=8MB -c lock_timeout=1s -c statement_timeout=60000 -c synchronous_commit=on -c "
       "DateStyle=ISO",
       16},
      {"postgres://h/d?options=-c%20statement_timeout%3D10",
       "-c statement_timeout=10 -c synchronous_commit=on -c DateStyle=ISO", 16},
      {"postgres://h/d?search_path=a%20b%5Cc",
       "-c search_path=a\\ b\\\\c -c statement_timeout=60000 -c synchronous_commit=on -c "
       "DateStyle=ISO",
       16},
      {"host=h statement_timeout=7",
       "-c statement_timeout=7 -c synchronous_commit=on -c DateStyle=ISO", 16},
      // The daemon's durability comes last, so the URL cannot turn it off.
      {"postgres://h/d?synchronous_commit=off",
       "-c synchronous_commit=off -c statement_timeout=60000 -c synchronous_commit=on "
       "-c DateStyle=ISO",
       16},
  };
  for (const auto& c : cases) {
    auto p = ParseConnString(c.url, "1.2.3");
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.error().text();
    EXPECT_EQ(Kw(*p, "options"), c.options) << c.url;
    EXPECT_EQ(Kw(*p, "application_name"), "corvaneld-zelo/1.2.3") << c.url;
    EXPECT_EQ(p->max_conns, c.max_conns) << c.url;
  }
}

TEST(ParseConnString, FailuresNeverQuoteThePassword) {
  const std::string cases[] = {
      "postgres://user:s3cretpw/x@host/db",  // unencoded "/" in the password
      "postgres://user:s3cretpw@host:99999/db",
      "postgres://user:s3cretpw@host/db?novalue",
      "postgres://user:s3cretpw@host/d%zz",
      "postgres://user:s3cretpw@host/d?pool_max_conns=0",
      "postgres://user:s3cretpw@host/d?bad%20name=1",
      "s3cretpw",
      "host=h password='s3cretpw",
  };
  for (const auto& url : cases) {
    auto p = ParseConnString(url, "v");
    ASSERT_FALSE(p.ok()) << url;
    EXPECT_EQ(p.error().text().rfind("parse postgres url: ", 0), 0u) << p.error().text();
    EXPECT_EQ(p.error().text().find("s3cretpw"), std::string::npos) << p.error().text();
  }
}

TEST(RedactURL, HidesPasswords) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"postgres://u:pw@h:5/d?x=1", "postgres://u:xxxxx@h:5/d?x=1"},
      {"postgres://u@h/d", "postgres://u@h/d"},
      {"postgres://u:p/w@h/d", "postgres://u:xxxxx@h/d"},
      {"postgres://u@h/d?password=pw&sslmode=disable",
       "postgres://u@h/d?password=xxxxx&sslmode=disable"},
      {"host=h password=pw user=u", "host=h password=xxxxx user=u"},
      {"host=h password = 'p w' user=u", "host=h password = xxxxx user=u"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(ScrubSecret, ReplacesPlainAndEncodedForms) {
  EXPECT_EQ(ScrubSecret("a p@ss b p%40ss", "p@ss"), "a xxxxx b xxxxx");
  EXPECT_EQ(ScrubSecret("nothing", ""), "nothing");
}

}  // namespace
}  // namespace corvaneld::db
