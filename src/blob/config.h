#pragma once
// The object-store settings, read once from the CORVANEL_BLOB_* environment at start and only
// read afterwards. Without an endpoint, object storage is disabled: LoadConfig answers
// ErrConfigDisabled, which callers recognise with IsDisabled. Thread-safe once built.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvaneld::blob {

struct Config {
  // Host and optional port of the store, without scheme.
  std::string Endpoint;
  // Region used to sign requests and to create buckets.
  std::string Region = "us-east-1";
  std::string AccessKey;
  std::string SecretKey;  // never printed
  // Path-style bucket addressing when true, automatic addressing otherwise.
  bool PathStyle = true;
  // Read into the configuration only: default bucket names always begin with "corvanel-".
  std::string BucketPrefix = "corvanel-";
  bool UseSSL = true;
  // The longest one request may take from start to last byte, connecting included; a request
  // still running then fails with a message that says its deadline passed.
  int64_t RequestTimeoutSeconds = 300;
};

// "blob storage not configured (CORVANEL_BLOB_ENDPOINT unset)", one distinguished value.
const Error& ErrConfigDisabled();
// True when `error` is, or wraps, ErrConfigDisabled.
bool IsDisabled(const Error& error);

// A bad setting: "blob config <field>: <message>", the field being the variable's name.
Error ConfigError(std::string_view field, std::string_view message);

// Reads a variable (nothing when unset).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Reads the settings. Every value is trimmed of surrounding white space first. An empty endpoint
// answers ErrConfigDisabled before anything else is read. CORVANEL_BLOB_REQUEST_TIMEOUT_SECONDS,
// when set, must be a positive whole number (base 10, no sign).
Result<Config> LoadConfig(const EnvLookup& env = ProcessEnv);

// Drops one leading "https://" or, failing that, one leading "http://" (case-sensitive).
std::string stripScheme(std::string_view endpoint);

}  // namespace corvaneld::blob
