/*
 * Builds a Config, or an error, from string variables that a caller-supplied lookup returns.
 * LoadConfig trims each value and returns at the first bad one, so a caller gets one error at a
 * time and never a half-filled Config. The endpoint decides first whether storage is configured at
 * all, then both keys are required, then the optional settings replace the struct's defaults only
 * when they are not blank.
 */
#include "blob/config.h"

#include <cstdlib>

#include "base/format.h"
#include "base/numbers.h"

namespace corvaneld::blob {
namespace {

constexpr std::string_view kRequiredMessage = "required when CORVANEL_BLOB_ENDPOINT is set";

// Compares against six fixed ASCII characters, so the result doesn't depend on the locale. A
// string of blanks only becomes empty.
std::string Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

const Error& ErrConfigDisabled() {
  // Built once, on the first call. IsDisabled matches this very object, so a second error with
  // equal text would not count.
  static const Error kDisabled =
      Error::Text("blob storage not configured (CORVANEL_BLOB_ENDPOINT unset)");
  return kDisabled;
}

bool IsDisabled(const Error& error) { return error.IsValue(ErrConfigDisabled()); }

Error ConfigError(std::string_view field, std::string_view message) {
  return Errorf("blob config %s: %s", field, message);
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  // Copied into a string because a later change to the environment may invalidate the pointer.
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string stripScheme(std::string_view endpoint) {
  if (endpoint.starts_with("https://")) return std::string(endpoint.substr(8));
  if (endpoint.starts_with("http://")) return std::string(endpoint.substr(7));
  return std::string(endpoint);
}

Result<Config> LoadConfig(const EnvLookup& env) {
  // Unset, empty and blank variables all become "" here, so the checks below need only one test.
  auto read = [&](const char* name) { return Trim(env(name).value_or("")); };

  const std::string endpoint = read("CORVANEL_BLOB_ENDPOINT");
  if (endpoint.empty()) return ErrConfigDisabled();

  Config cfg;
  cfg.AccessKey = read("CORVANEL_BLOB_ACCESS_KEY");
  cfg.SecretKey = read("CORVANEL_BLOB_SECRET_KEY");
  if (cfg.AccessKey.empty()) return ConfigError("CORVANEL_BLOB_ACCESS_KEY", kRequiredMessage);
  if (cfg.SecretKey.empty()) return ConfigError("CORVANEL_BLOB_SECRET_KEY", kRequiredMessage);

  // Needs the endpoint with its scheme still on, hence the stripping at the end. Without a scheme,
  // as in "s3.local:9000", TLS stays on.
  cfg.UseSSL = !endpoint.starts_with("http://");
  if (std::string region = read("CORVANEL_BLOB_REGION"); !region.empty()) cfg.Region = region;
  if (std::string prefix = read("CORVANEL_BLOB_BUCKET_PREFIX"); !prefix.empty()) {
    cfg.BucketPrefix = prefix;
  }

  const std::string path_style = read("CORVANEL_BLOB_PATH_STYLE");
  if (!path_style.empty()) {
    // Lowered for the comparison only; the error quotes the value's own case.
    const std::string v = Lower(path_style);
    if (v == "1" || v == "on" || v == "yes" || v == "true") {
      cfg.PathStyle = true;
    } else if (v == "0" || v == "no" || v == "off" || v == "false") {
      cfg.PathStyle = false;
    } else {
      return ConfigError("CORVANEL_BLOB_PATH_STYLE", Sprintf("invalid boolean %q", path_style));
    }
  }

  const std::string timeout = read("CORVANEL_BLOB_REQUEST_TIMEOUT_SECONDS");
  if (!timeout.empty()) {
    int64_t seconds = 0;
    // The digit test refuses "+5" and "1 0" before parsing, ParseInt64 refuses what overflows, and
    // the last test refuses "0".
    if (timeout.find_first_not_of("0123456789") != std::string::npos ||
        base::ParseInt64(timeout, &seconds) != base::IntParse::kOk || seconds <= 0) {
      return ConfigError("CORVANEL_BLOB_REQUEST_TIMEOUT_SECONDS",
                         Sprintf("invalid number of seconds %q (a positive whole number)", timeout));
    }
    cfg.RequestTimeoutSeconds = seconds;
  }

  cfg.Endpoint = stripScheme(endpoint);
  return cfg;
}

}  // namespace corvaneld::blob
