#pragma once
// Which database URL the daemon uses (flag, environment, configuration file) and how a URL
// becomes libpq connection keywords: libpq's own keywords pass through, every other query
// parameter (statement_timeout, search_path...) becomes a run-time parameter sent in `options`,
// and the daemon's own parameters are added. Pure functions, safe from any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvaneld::db {

// Sources named in Config::source.
inline constexpr const char kSourceFlag[] = "--postgres-url";
inline constexpr const char kSourceEnv[] = "CORVANEL_DAEMON_DB_URL";

// The resolved configuration.
struct Config {
  std::string url;          // empty when no source gave one
  std::string source;       // kSourceFlag, kSourceEnv, the file's path, or empty
  std::string config_path;  // the configuration file consulted (always filled)
};

// daemon.toml in corvanel under XDG_CONFIG_HOME (when non-empty), else under HOME/.config.
std::string DefaultConfigPath();
// The first source that gives a non-empty URL: `explicit_url` (the flag), then the environment
// variable CORVANEL_DAEMON_DB_URL, then the configuration file. Never fails.
Config ResolveConfig(const std::string& explicit_url);
// The value of the file's first line that begins with "postgres_url" and holds an "=": trimmed,
// then stripped of leading and trailing quote characters. "" when the file cannot be read or has
// no such line.
std::string readConfigURL(const std::string& path);

// How to open connections for a URL.
struct ConnParams {
  // libpq keywords and values, for PQconnectStartParams with expand_dbname off.
  std::vector<std::pair<std::string, std::string>> keywords;
  int max_conns = 16;    // pool_max_conns of the URL
  std::string password;  // scrubbed from every message that leaves this module
};

// Parses a postgres:// or postgresql:// URL, or a keyword=value connection string, and adds the
// daemon's parameters: application_name "corvaneld-zelo/<version>" (replacing the URL's),
// statement_timeout 60000 unless the URL sets one, synchronous_commit on (the URL's value does not
// count), DateStyle ISO, client_encoding UTF8. Failures never quote the password.
Result<ConnParams> ParseConnString(std::string_view url, std::string_view version);

// The URL with its password (user-info or password parameter) replaced by "xxxxx", for logs.
std::string RedactURL(std::string_view url);
// `text` with every occurrence of `secret` (and of its percent-encoded form) replaced by "xxxxx".
std::string ScrubSecret(std::string text, std::string_view secret);

}  // namespace corvaneld::db
