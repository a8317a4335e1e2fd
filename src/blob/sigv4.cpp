/*
 * Turns a request, credentials and a time into the headers that authenticate it to the store. Sign
 * formats the time, hashes the canonical request, derives a key from the secret through chained
 * HMACs and signs the resulting text with it. The canonical text and the SignedHeaders list are
 * both drawn from the same kind of sorted header map, so they agree on names and order. A single
 * changed byte in the canonical text gives another signature, which is why the separators and
 * encodings here are exact.
 */
#include "blob/sigv4.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include "base/crypto.h"

namespace corvaneld::blob::sigv4 {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trims the value and folds runs of blanks into one, as the canonical header form asks.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A blank is only remembered, and only once something has been written, so leading and
      // trailing blanks vanish: "  a   b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Lower-cased name to the values in the order given (repeats joined with ",").
std::map<std::string, std::string> HeaderMap(const Request& request, std::string_view amz_date) {
  // The map's order by lower-cased name is the order that both the header lines and SignedHeaders
  // need.
  std::map<std::string, std::string> headers;
  auto add = [&](std::string_view name, std::string_view value) {
    std::string& slot = headers[Lower(name)];
    if (!slot.empty()) slot += ',';
    slot += CanonicalHeaderValue(value);
  };
  add("host", request.host);
  add("x-amz-content-sha256", request.payload_sha256);
  add("x-amz-date", amz_date);
  // These should not repeat the three names above: a repeat would be joined to the earlier value
  // with a comma.
  for (const auto& [name, value] : request.headers) add(name, value);
  return headers;
}

std::string SignedHeaderNames(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep both table indexes within 0 to 15: 0xC3 gives 12 and 3, written "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CanonicalQuery(const std::vector<Param>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorting has to follow encoding, as the orders can differ: "{" sorts after "z" raw, but before
  // it as "%7B".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    // Written for an empty value too, since the canonical form wants "name=" there.
    out += '=';
    out += v;
  }
  return out;
}

std::string AmzDate(base::TimePoint t) {
  // Flooring to whole seconds first leaves to_time_t no fraction to round.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalRequest(const Request& request, std::string_view amz_date) {
  const auto headers = HeaderMap(request, amz_date);
  std::string out = request.method;
  out += '\n';
  out += request.path.empty() ? "/" : request.path;
  out += '\n';
  out += CanonicalQuery(request.query);
  out += '\n';
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  // The header lines already end in a newline, so this one makes the blank line that closes the
  // block.
  out += '\n';
  out += SignedHeaderNames(headers);
  out += '\n';
  // No newline follows the hash; an extra one would change the signature.
  out += request.payload_sha256;
  return out;
}

std::vector<Header> Sign(const Request& request, const Credentials& credentials,
                         base::TimePoint now) {
  const std::string amz_date = AmzDate(now);
  // The day is cut from the same timestamp that is sent, so scope and x-amz-date cannot fall on
  // different sides of midnight: 20260131T080509Z gives 20260131.
  const std::string day = amz_date.substr(0, 8);
  const std::string scope = day + "/" + credentials.region + "/s3/aws4_request";
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
                                     base::Sha256Hex(CanonicalRequest(request, amz_date));

  // Each HMAC result is the key for the next, over the parts of the scope in the same order. The
  // final key therefore fits only this day, region and service.
  std::string key = base::HmacSha256("AWS4" + credentials.secret_key, day);
  key = base::HmacSha256(key, credentials.region);
  key = base::HmacSha256(key, "s3");
  key = base::HmacSha256(key, "aws4_request");
  const std::string signature = base::HmacSha256Hex(key, string_to_sign);

  std::vector<Header> out;
  out.emplace_back("Host", request.host);
  out.emplace_back("x-amz-content-sha256", request.payload_sha256);
  out.emplace_back("x-amz-date", amz_date);
  // Values go out as given, although the signature covers their folded form; the receiver folds
  // them the same way before comparing.
  for (const auto& h : request.headers) out.push_back(h);
  out.emplace_back("Authorization",
                   "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
                       ", SignedHeaders=" + SignedHeaderNames(HeaderMap(request, amz_date)) +
                       ", Signature=" + signature);
  return out;
}

}  // namespace corvaneld::blob::sigv4
