#pragma once
// Request signing for the object store (AWS Signature Version 4, service "s3"). Our own rather
// than libcurl's, which mishandles S3 GET and HEAD requests and query strings: the path is taken
// exactly as it is sent (each key segment encoded once, never normalised), query parameters are
// sorted by their encoded names, the payload is always hashed into x-amz-content-sha256, and
// the Host header signed is the one sent. Pure functions: safe from any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace corvaneld::blob::sigv4 {

using Header = std::pair<std::string, std::string>;
using Param = std::pair<std::string, std::string>;

// The SHA-256 of no bytes, the payload hash of every request without a body.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Request {
  std::string method;  // "GET", "HEAD", "PUT"...
  // The Host header exactly as it is sent (with a port unless it is the scheme's default).
  std::string host;
  // The path exactly as it is sent, already encoded (EncodePath), beginning with "/".
  std::string path;
  // Query parameters, not encoded; CanonicalQuery encodes and sorts them.
  std::vector<Param> query;
  // Further headers to send and sign (content-type, x-amz-meta-*), besides host, x-amz-date and
  // x-amz-content-sha256, which Sign adds.
  std::vector<Header> headers;
  // 64 lowercase hex digits of the body's SHA-256.
  std::string payload_sha256 = std::string(kEmptyPayloadSha256);
};

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region;
};

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when `keep_slash`), with capital
// hex digits.
std::string UriEncode(std::string_view s, bool keep_slash);
// A key as a path: each "/"-separated segment encoded once, the separators kept as they are (so
// "a//b" and "./x" reach the store unchanged).
inline std::string EncodePath(std::string_view s) { return UriEncode(s, true); }
// name=value pairs, both encoded, sorted by encoded name and then value, joined with "&".
std::string CanonicalQuery(const std::vector<Param>& query);

// 20260131T080509Z
std::string AmzDate(base::TimePoint t);

// The canonical request text the signature covers (exposed for tests).
std::string CanonicalRequest(const Request& request, std::string_view amz_date);

// The headers to send with the request, Authorization last: host, x-amz-content-sha256,
// x-amz-date, the request's own headers, and the signature over all of them. The secret key is
// used for the signing key only and appears in nothing returned.
std::vector<Header> Sign(const Request& request, const Credentials& credentials,
                         base::TimePoint now);

}  // namespace corvaneld::blob::sigv4
