/*
 * Talks to an S3-compatible object store over HTTP with libcurl. Each public operation fills a
 * Call, and Impl::Do signs it, sends it on a pooled handle and returns the answer whatever its
 * HTTP status; ResponseError then turns a refusal into a code and an error. Uploads carry their
 * SHA-256 as object metadata, which RemoteSha256 reads back, while downloads are hashed as they
 * stream and compared with the digest the caller expects. Provision builds on these operations to
 * tie a bucket to one repository through a marker object. Requests from several threads share the
 * pool of idle handles, which has its own mutex.
 */
#include "blob/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/format.h"
#include "blob/names.h"
#include "blob/sigv4.h"

namespace corvaneld::blob {
namespace {

// A connection that takes longer than this to open is given up; a transfer that moves fewer than
// kStallBytes bytes per second for kStallSeconds is aborted as stalled. Every request also has an
// overall deadline (Config::RequestTimeoutSeconds), so a store that trickles just fast enough not
// to stall still cannot hold a request longer; the caller's context can end it sooner.
constexpr long kConnectTimeoutMs = 15000;
constexpr long kStallBytes = 1;
constexpr long kStallSeconds = 60;
constexpr int kDefaultPageSize = 1000;
// The largest size_t, so the comparison in WriteBody never trips on it; Do also leaves libcurl's
// own size limit unset for it.
constexpr size_t kNoLimit = static_cast<size_t>(-1);
constexpr std::string_view kMetaPrefix = "x-amz-meta-";

// Changes ASCII letters only and ignores the locale; bytes from 0x80 up stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The end is also stripped of "\r" and "\n", because libcurl passes header lines with their line
// ending.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Takes plain decimal digits, without sign or blanks. Eighteen digits reach at most
// 999999999999999999, which fits in an int64_t, so the multiplication below cannot overflow;
// longer input is refused even when its leading digits are zeros.
std::optional<int64_t> ParseSize(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The first byte gives the sequence length, and the bytes after it must be continuation bytes. C0,
// C1 and F5 to FF can begin no valid sequence and give length 0.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = b0 < 0x80                    ? 1
               : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
               : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
               : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                            : 0;
    // Tested before the later bytes are read: "\xE2\x82" at the end has n = 3 with only two bytes
    // left and is refused without reading past the view.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // The second byte has a narrower range after some first bytes: E0 80 and F0 80 would be
    // overlong forms, ED A0 begins a surrogate, and F4 90 lies above U+10FFFF.
    if (n == 3) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return false;
    } else if (n == 4) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return false;
    }
    i += n;
  }
  return true;
}

// Decodes the "url" encoding-type of listings (percent escapes, "+" for a blank).
std::string UrlDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits inside the text; otherwise the "%" is kept as it stands.
    // "a%2Fb" becomes "a/b", as 2 * 16 + 15 = 47 is the slash, while "a%2" stays unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Hosts whose stores address buckets by name in the host when addressing is automatic; every
// other store is addressed by path.
bool VirtualHostEndpoint(std::string_view host) {
  // The leading dot makes the match start at a label boundary, so a longer name that merely ends
  // in the same letters does not count.
  for (std::string_view suffix : {".amazonaws.com", ".amazonaws.com.cn", ".aliyuncs.com"}) {
    if (host.ends_with(suffix)) return true;
  }
  return host == "storage.googleapis.com";
}

// host[:port] or [v6]:port, nothing else.
Status ParseEndpoint(std::string_view endpoint, std::string* host) {
  // `host` is written on success only, without the port but with the brackets of an IPv6 address:
  // "store:9000" gives "store" and "[::1]:9000" gives "[::1]".
  auto refuse = [&] { return Errorf("endpoint %q is not a host with an optional port", endpoint); };
  std::string_view h = endpoint;
  std::string_view port;
  if (h.starts_with("[")) {
    const size_t close = h.find(']');
    // A closing bracket at index 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close < 2) return refuse();
    for (char c : h.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return refuse();
    }
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return refuse();
      port = rest.substr(1);
      if (port.empty()) return refuse();
    }
    h = h.substr(0, close + 1);
  } else {
    const size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      port = h.substr(colon + 1);
      h = h.substr(0, colon);
      if (port.empty()) return refuse();
    }
    if (h.empty() || h.front() == '.' || h.front() == '-') return refuse();
    for (char c : h) {
      const bool ok =
          std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
      if (!ok) return refuse();
    }
  }
  if (!port.empty()) {
    auto p = ParseSize(port);
    // Refuses port 0 and anything above 65535, as well as text that is not all digits.
    if (!p || *p < 1 || *p > 65535) return refuse();
  }
  *host = std::string(h);
  return OkStatus();
}

// Headers stay in the order they arrived, repeated names included. `status` is filled in by Do
// after the transfer, so code that runs during the transfer has to ask libcurl instead.
struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Finds the first header of that name. The argument must already be lower case, since the stored
  // names are; the pointer is good only while `headers` does not change.
  const std::string* Header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers) {
      if (n == lower_name) return &v;
    }
    return nullptr;
  }
  bool ok() const { return status >= 200 && status < 300; }
};

// A store's refusal: its error code (from the answer's XML, or from the status of an answer
// without a body, as HEAD answers are) and the error whose text is the store's message.
struct StoreError {
  std::string code;
  Error error;
};

// Looks for the code in the XML body, then in the x-amz-error-code header, then derives it from
// the status. Callers branch on these codes, so the derived ones are spelled as the store spells
// them. `object_level` says whether the request named an object, which decides what a bare 404
// means.
StoreError ResponseError(const Response& r, bool object_level) {
  std::string code;
  std::string message;
  if (!r.body.empty()) {
    pugi::xml_document doc;
    // A body that is not XML, or has no Error element, leaves both strings empty, because pugixml
    // answers a missing node with "". The fallbacks below then apply.
    if (doc.load_buffer(r.body.data(), r.body.size())) {
      pugi::xml_node err = doc.child("Error");
      code = err.child_value("Code");
      message = err.child_value("Message");
    }
  }
  if (code.empty()) {
    if (const std::string* h = r.Header("x-amz-error-code")) code = *h;
  }
  if (code.empty()) {
    // A HEAD answer has no body: a 404 for an object becomes "NoSuchKey" and one for a bucket
    // "NoSuchBucket". A status not listed, such as 500, leaves the code empty, and the message
    // then names the status.
    switch (r.status) {
      case 404:
        code = object_level ? "NoSuchKey" : "NoSuchBucket";
        break;
      case 403:
        code = "AccessDenied";
        break;
      case 301:
        code = "PermanentRedirect";
        break;
      case 400:
        code = "BadRequest";
        break;
      case 409:
        code = "Conflict";
        break;
      default:
        break;
    }
  }
  if (message.empty()) {
    if (const std::string* h = r.Header("x-amz-error-message")) message = *h;
  }
  if (message.empty()) {
    if (code == "NoSuchKey") {
      message = "The specified key does not exist.";
    } else if (code == "NoSuchBucket") {
      message = "The specified bucket does not exist.";
    } else if (code == "AccessDenied") {
      message = "Access Denied.";
    } else if (!code.empty()) {
      message = Sprintf("Error response code %s.", code);
    } else {
      message = Sprintf("unexpected response status %d", r.status);
    }
  }
  return StoreError{code, Error::Text(message)};
}

// The read position in a body that belongs to the caller; the bytes must stay in place until the
// transfer ends.
struct Upload {
  std::string_view data;
  size_t pos = 0;
};

// Shared between Do and WriteBody for one transfer. libcurl reports a write callback that stops
// only as a general write error, so `too_large` and `sink_error` carry the real reason back to Do.
struct Download {
  Response* response;
  size_t max_body;
  CURL* handle = nullptr;
  // When set, a successful answer's body goes here in pieces instead of into the response (an
  // error answer's body is still kept, for its message).
  base::ByteSink* sink = nullptr;
  bool started = false;
  size_t received = 0;
  bool too_large = false;
  std::optional<Error> sink_error = std::nullopt;
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* d = static_cast<Download*>(userdata);
  const size_t n = size * nmemb;
  // Counts the whole body, not the single piece: with a limit of 256 and 200 bytes received, a
  // piece of 100 makes 300 and ends the transfer. That piece is not passed on, but earlier ones
  // may already have reached the sink.
  if (d->received + n > d->max_body) {
    d->too_large = true;
    return 0;
  }
  d->received += n;
  long status = 0;
  // Without a sink `status` stays 0, so the next test keeps the body in the response.
  if (d->sink != nullptr) curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    d->response->body.append(ptr, n);
    return n;
  }
  Status put = OkStatus();
  // Start comes once, before the first Put. The length is passed on only when the answer has a
  // usable Content-Length; a chunked answer gives none.
  if (!d->started) {
    d->started = true;
    std::optional<uint64_t> length;
    if (const std::string* h = d->response->Header("content-length")) {
      if (auto v = ParseSize(*h)) length = static_cast<uint64_t>(*v);
    }
    put = d->sink->Start(length);
  }
  if (put.ok()) put = d->sink->Put(std::string_view(ptr, n));
  // Returning 0 for a piece that is not empty makes libcurl abort, so a sink that fails stops the
  // download at once.
  if (!put.ok()) {
    d->sink_error = std::move(put).error();
    return 0;
  }
  return n;
}

// Copies as much as fits or remains. Once `pos` reaches the end it returns 0, which libcurl takes
// as the end of the body.
size_t ReadBody(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* u = static_cast<Upload*>(userdata);
  const size_t n = std::min(size * nitems, u->data.size() - u->pos);
  std::copy_n(u->data.data() + u->pos, n, buffer);
  u->pos += n;
  return n;
}

// Runs once for each header line, before the body. "ETag: abc\r\n" is stored as "etag" and "abc";
// lower-casing the names lets Response::Header compare them directly.
size_t WriteHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* r = static_cast<Response*>(userdata);
  const size_t n = size * nitems;
  std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // an interim answer (100 Continue) came before this one
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. It still has to be reported as consumed,
  // since a smaller count would abort the transfer.
  if (colon == std::string_view::npos) return n;
  r->headers.emplace_back(Lower(TrimView(line.substr(0, colon))),
                          std::string(TrimView(line.substr(colon + 1))));
  return n;
}

// A return other than 0 makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which Do turns
// into Cancelled(). A cancellation takes effect when libcurl next calls this, not at the very
// instant.
int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Context*>(clientp)->Cancelled() ? 1 : 0;
}

// Describes one request. `body` is a view, so its bytes must live until Do returns; `upload` is
// separate from it because a PUT without content still has to go out as a PUT.
struct Call {
  std::string method;
  std::string bucket;  // empty: the service itself
  std::string key;     // empty: the bucket itself
  std::vector<sigv4::Param> query;
  std::vector<sigv4::Header> headers;
  bool upload = false;  // PUT with a body (possibly empty)
  std::string_view body;
  size_t max_body = kNoLimit;
  base::ByteSink* sink = nullptr;  // see Download
};

// One page of a listing, with names already decoded; `next_token` is empty when the store named no
// continuation.
struct ListPage {
  std::vector<ListObjectEntry> objects;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string next_token;
};

}  // namespace

// Configuration and derived values are set by MakeImpl before the client is handed out. `mu`
// guards `idle` alone, and a handle taken from it belongs to one request until it is given back.
struct Client::Impl {
  Config cfg;
  std::string scheme;
  std::string host_header;  // the endpoint without the scheme's default port
  bool virtual_hosts = false;
  int page_size = kDefaultPageSize;
  size_t max_get_bytes = kMaxGetBytes;

  std::mutex mu;
  std::vector<CURL*> idle;  // handles keep their connections for the next request

  // Frees only handles that are back in the pool, so no request may still be running.
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // The handle returned last is reused first. curl_easy_reset clears the previous request's
  // options but keeps its open connections. The result is null when libcurl cannot create a
  // handle, which Do checks.
  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  // There is no upper size: the pool can grow to the largest number of requests that ran at the
  // same time.
  void Give(CURL* h) {
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back(h);
  }

  // The overall deadline of one request, in the unit libcurl takes (kept below a month, so that
  // the product cannot overflow).
  long RequestTimeoutMs() const {
    constexpr int64_t kMonthSeconds = int64_t{31} * 24 * 3600;
    return static_cast<long>(std::min(cfg.RequestTimeoutSeconds, kMonthSeconds) * 1000);
  }

  Result<Response> Do(Context& ctx, const Call& call);
  Result<ListPage> List(Context& ctx, std::string_view bucket, std::string_view prefix,
                        std::string_view delimiter, int max_keys, const std::string& token);
};

// An Error means that no complete answer arrived or the request was never sent. A refusal by the
// store comes back as a Response, so callers must test ok() on it as well.
Result<Response> Client::Impl::Do(Context& ctx, const Call& call) {
  TRY(ctx.Err());
  // Refused before anything is signed or sent.
  if (!call.key.empty()) TRY(ValidateObjectKey(call.key));
  // A bucket name with a dot is put in the path even for these hosts: a wildcard certificate
  // covers a single label, so "a.b" in front of the host would fail the host name check.
  const bool virtual_host =
      virtual_hosts && !call.bucket.empty() && call.bucket.find('.') == std::string::npos;
  // The signature covers the host, which must read as it does in the Host header, without the
  // scheme's default port. The URL keeps the endpoint as configured.
  std::string host = host_header;
  std::string url_host = cfg.Endpoint;
  std::string path;
  if (virtual_host) {
    host = call.bucket + "." + host;
    url_host = call.bucket + "." + url_host;
    path = "/" + sigv4::EncodePath(call.key);
  } else if (call.bucket.empty()) {
    path = "/";
  } else {
    path = "/" + call.bucket;
    if (!call.key.empty()) path += "/" + sigv4::EncodePath(call.key);
  }
  // The URL and the signature are built from the same path and query parameters; if the two
  // differed, the store would reject the signature.
  const std::string query = sigv4::CanonicalQuery(call.query);
  const std::string url = scheme + "://" + url_host + path + (query.empty() ? "" : "?" + query);

  sigv4::Request req;
  req.method = call.method;
  req.host = host;
  req.path = path;
  req.query = call.query;
  req.headers = call.headers;
  // The signature includes the body's hash, and an empty body is hashed too. Each request is
  // signed anew because the signature carries the time and is accepted only for a limited while.
  req.payload_sha256 = base::Sha256Hex(call.body);
  const auto signed_headers =
      sigv4::Sign(req, sigv4::Credentials{cfg.AccessKey, cfg.SecretKey, cfg.Region},
                  base::DefaultClock().Now());

  // libcurl copies each string, so the temporaries may go, but it does not copy the list, which
  // has to live until the transfer is over.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : signed_headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // No interim 100 Continue round trip before a body.
  list = curl_slist_append(list, "Expect:");

  CURL* h = Take();
  if (h == nullptr || list == nullptr) {
    curl_slist_free_all(list);
    if (h != nullptr) curl_easy_cleanup(h);
    return Errorf("%s %s: cannot set up the request", call.method, url);
  }
  Response resp;
  // The handle gets pointers to these locals, so they must stay in scope until curl_easy_perform
  // returns.
  Download download{&resp, call.max_body, h, call.sink};
  Upload upload{call.body};
  // Starts empty because libcurl may fail without writing a text; the error branch then uses the
  // general text for the code.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from resolving "." and ".." segments, which would send another path than the one
  // that was signed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A redirect is not followed, since the signature holds for this host and path only. A 301
  // reaches the caller as a refusal.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl must not use signals for its time-outs in a process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, RequestTimeoutMs());
  // Progress is called only while this is 0; otherwise a cancelled context could not end a running
  // transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
  // An answer that announces a longer body than the caller takes fails before any of it is read.
  if (call.max_body != kNoLimit) {
    // WriteBody counts the bytes as well, because an answer may come without announcing its
    // length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(call.max_body));
  }
  if (call.method == "HEAD") {
    // A HEAD answer can announce a length without sending a body; this keeps libcurl from waiting
    // for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (call.upload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    // The known size goes out as Content-Length, 0 included; without it libcurl would send the
    // body chunked.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Has to be read before the handle goes back to the pool, where another thread may take and
  // reset it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  // The handle no longer refers to anything of this call once its options are reset.
  Give(h);

  if (rc != CURLE_OK) {
    // The tests run from the precise reason to the general one: cancellation, the sink's own
    // error, the size limit, the deadline, and last libcurl's text.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Cancelled()) return Error::Cancelled();
    if (download.sink_error) return *download.sink_error;
    if (download.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return Errorf("%s %s: answer larger than %d bytes", call.method, url, call.max_body);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && !download.too_large) {
      // The connect time-out and the stall limit answer the same code; only the overall
      // deadline is reached this late (libcurl's clock starts a moment before ours).
      const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
      // With a deadline of 300 seconds, a time-out after 299960 ms counts as the deadline (299960
      // + 50 >= 300000), while one after 15000 ms falls through and reports libcurl's own text.
      // The 50 ms absorb the difference between the two clocks.
      if (elapsed_ms + 50 >= RequestTimeoutMs()) {
        return Errorf("%s %s: deadline of %d seconds passed before the request completed",
                      call.method, url, cfg.RequestTimeoutSeconds);
      }
    }
    const std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Errorf("%s %s: %s", call.method, url, reason);
  }
  resp.status = status;
  return resp;
}

// Fetches a single page; an empty `token` asks for the first. Callers loop by passing the page's
// next_token back.
Result<ListPage> Client::Impl::List(Context& ctx, std::string_view bucket, std::string_view prefix,
                                    std::string_view delimiter, int max_keys,
                                    const std::string& token) {
  // A prefix is a key's beginning: what no key may hold is refused before anything is sent.
  if (!prefix.empty()) TRY(ValidateObjectKey(prefix));
  Call call;
  call.method = "GET";
  call.bucket = std::string(bucket);
  call.query = {{"list-type", "2"},
                {"encoding-type", "url"},
                {"max-keys", std::to_string(max_keys)},
                {"prefix", std::string(prefix)}};
  // Without a delimiter the store lists every key under the prefix; with one it groups deeper keys
  // into CommonPrefixes.
  if (!delimiter.empty()) call.query.emplace_back("delimiter", std::string(delimiter));
  if (!token.empty()) call.query.emplace_back("continuation-token", token);
  Response resp = TRY(Do(ctx, call));
  // The request names a bucket and no object, so a bare 404 reads as a missing bucket.
  if (!resp.ok()) return ResponseError(resp, false).error;

  pugi::xml_document doc;
  if (!doc.load_buffer(resp.body.data(), resp.body.size())) {
    return Errorf("list objects in %s: answer is not XML", bucket);
  }
  pugi::xml_node root = doc.child("ListBucketResult");
  // Catches an answer with a success status that is XML but some other document.
  if (!root) return Errorf("list objects in %s: answer is not a listing", bucket);
  // Decoding follows what the answer says, not what was asked: a store that ignores encoding-type
  // sends plain keys, and decoding those would turn a "+" in a key into a blank.
  const bool encoded = std::string_view(root.child_value("EncodingType")) == "url";
  auto text = [&](pugi::xml_node n, const char* name) {
    std::string v = n.child_value(name);
    return encoded ? UrlDecode(v) : v;
  };

  ListPage page;
  for (pugi::xml_node c : root.children("Contents")) {
    ListObjectEntry e;
    e.Key = text(c, "Key");
    auto size = ParseSize(c.child_value("Size"));
    // One unreadable size fails the whole listing, so no entry is returned with an invented size.
    if (!size) return Errorf("list objects in %s: bad size for %q", bucket, e.Key);
    e.Size = *size;
    if (std::string_view lm = c.child_value("LastModified"); !lm.empty()) {
      // A time that does not parse is no failure: the entry is kept and its LastModified stays
      // unset.
      if (auto t = base::ParseRFC3339(lm); t.ok()) e.LastModified = base::RFC3339Seconds(*t);
    }
    page.objects.push_back(std::move(e));
  }
  for (pugi::xml_node p : root.children("CommonPrefixes"))
    page.prefixes.push_back(text(p, "Prefix"));
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  // Taken without decoding, since the url encoding does not apply to the token; it has to go back
  // to the store exactly as received.
  page.next_token = root.child_value("NextContinuationToken");
  return page;
}

// Built at the first call and shared from then on. Provision returns it without adding its usual
// prefix to the text.
const Error& ErrApplyRequired() {
  static const Error kApplyRequired =
      Error::Text("bucket does not exist; pass --apply-blob-creation to create it");
  return kApplyRequired;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is a complete type, which the unique_ptr needs in order to delete it.
Client::~Client() = default;

const Config& Client::config() const { return impl_->cfg; }

// Writes without a lock, as does the setter below, so both belong before the client is used by
// other threads.
void Client::SetListPageSizeForTesting(int keys) { impl_->page_size = keys; }

void Client::SetMaxGetBytesForTesting(size_t bytes) { impl_->max_get_bytes = bytes; }

namespace {

// Both ways of creating a client pass through this check. It takes a pointer so that a null config
// can be refused with an error.
Result<std::unique_ptr<Client::Impl>> MakeImpl(const Config* config) {
  if (config == nullptr) return Error::Text("blob.New: nil config");
  if (config->Endpoint.empty()) return Error::Text("blob.New: empty endpoint");
  std::string host;
  if (Status st = ParseEndpoint(config->Endpoint, &host); !st.ok()) {
    return Errorf("blob.New: %w", st.error());
  }
  // libcurl's global set-up runs once per process. Its result is kept, so after a failure every
  // later client gets the same error.
  static std::once_flag curl_once;
  static CURLcode curl_init = CURLE_OK;
  std::call_once(curl_once, [] { curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init != CURLE_OK) {
    return Errorf("blob.New: %s", curl_easy_strerror(curl_init));
  }

  auto impl = std::make_unique<Client::Impl>();
  impl->cfg = *config;
  impl->scheme = config->UseSSL ? "https" : "http";
  impl->host_header = config->Endpoint;
  const std::string_view default_port = config->UseSSL ? ":443" : ":80";
  // With TLS "store:443" becomes "store", but "store:80" keeps its port because 80 is not the
  // default for https.
  if (impl->host_header.ends_with(default_port)) {
    impl->host_header.resize(impl->host_header.size() - default_port.size());
  }
  // `host` comes without the port, so a port in the endpoint does not disturb the suffix match.
  // PathStyle overrides the choice by host.
  impl->virtual_hosts = !config->PathStyle && VirtualHostEndpoint(host);
  return impl;
}

// Serves the constructor, which cannot return an error: a bad config prints its message and ends
// the process. Client::New reports the same failures as an Error instead.
std::unique_ptr<Client::Impl> MakeImplOrStop(const Config& config) {
  auto impl = MakeImpl(&config);
  if (!impl.ok()) {
    std::fprintf(stderr, "%s\n", impl.error().text().c_str());
    std::abort();
  }
  return std::move(impl).value();
}

}  // namespace

Client::Client(const Config& config) : impl_(MakeImplOrStop(config)) {}

Result<std::shared_ptr<Client>> Client::New(const Config* config) {
  std::unique_ptr<Impl> impl = TRY(MakeImpl(config));
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

// Only a missing bucket counts as false. Other refusals stay errors, so a 403 is not mistaken for
// a bucket that could be created.
Result<bool> Client::BucketExists(Context& ctx, std::string_view bucket) {
  Call call;
  call.method = "HEAD";
  call.bucket = std::string(bucket);
  Response resp = TRY(impl_->Do(ctx, call));
  if (resp.ok()) return true;
  StoreError err = ResponseError(resp, false);
  if (err.code == "NoSuchBucket") return false;
  return err.error;
}

Status Client::CreateBucket(Context& ctx, std::string_view bucket) {
  if (Status st = ValidateBucketName(bucket); !st.ok()) {
    return Errorf("blob.CreateBucket: %w", st.error());
  }
  auto exists = BucketExists(ctx, bucket);
  if (!exists.ok()) return Errorf("blob.CreateBucket: head: %w", exists.error());
  // An existing bucket counts as success, so the call can be repeated.
  if (*exists) return OkStatus();

  Call call;
  call.method = "PUT";
  call.bucket = std::string(bucket);
  call.upload = true;
  // Declared outside the branch because call.body only views it, and it has to outlive the
  // request.
  std::string body;
  // us-east-1 is the protocol's default and is requested by sending no location at all; other
  // regions have to be named in the body.
  if (impl_->cfg.Region != "us-east-1") {
    body =
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>" +
        impl_->cfg.Region + "</LocationConstraint></CreateBucketConfiguration>";
    call.headers.emplace_back("Content-Type", "application/xml");
  }
  call.body = body;
  Response resp = TRY(impl_->Do(ctx, call));
  if (!resp.ok()) return ResponseError(resp, false).error;
  return OkStatus();
}

// Stores the object, asks the store for its size and returns the SHA-256 in hex. The follow-up
// check compares sizes, not contents.
Result<std::string> Client::PutBytes(Context& ctx, std::string_view bucket, std::string_view key,
                                     std::string_view content_type, std::string_view body) {
  if (bucket.empty() || key.empty()) {
    return Errorf("blob.PutBytes: empty bucket=%q or key=%q", bucket, key);
  }
  const std::string digest = base::Sha256Hex(body);
  Call call;
  call.method = "PUT";
  call.bucket = std::string(bucket);
  call.key = std::string(key);
  call.upload = true;
  call.body = body;
  call.headers.emplace_back("Content-Type", content_type.empty()
                                                ? std::string_view("application/octet-stream")
                                                : content_type);
  // The digest travels as user metadata with the object, under the name RemoteSha256 looks for.
  call.headers.emplace_back(std::string(kMetaPrefix) + Lower(kSha256MetadataName), digest);
  auto put = impl_->Do(ctx, call);
  if (!put.ok()) return Errorf("blob.PutBytes: put: %w", put.error());
  if (!put->ok()) return Errorf("blob.PutBytes: put: %w", ResponseError(*put, true).error);

  // From here on the object has been stored, so an error does not mean that nothing was written.
  auto stat = HeadObject(ctx, bucket, key);
  if (!stat.ok()) return Errorf("blob.PutBytes: stat: %w", stat.error());
  if (stat->Size != static_cast<int64_t>(body.size())) {
    return Errorf("blob.PutBytes: size mismatch: put=%d stat=%d", body.size(), stat->Size);
  }
  return digest;
}

namespace {

// Hashes the pieces on their way to the caller's sink.
class HashingSink : public base::ByteSink {
 public:
  // Keeps a reference to the caller's sink, which must outlive this object.
  explicit HashingSink(base::ByteSink& next) : next_(next) {}
  Status Start(std::optional<uint64_t> length) override {
    started_ = true;
    return next_.Start(length);
  }
  Status Put(std::string_view bytes) override {
    hash_.Update(bytes);
    return next_.Put(bytes);
  }
  // The digest of everything put; a body that never came (an empty one) is started here.
  Result<std::string> Finish() {
    // WriteBody calls Start only when a piece arrives, so without this the caller's sink would not
    // be started for an empty object. The length passed is 0.
    if (!started_) TRY(Start(uint64_t{0}));
    return hash_.HexDigest();
  }

 private:
  base::ByteSink& next_;
  base::Sha256Stream hash_;
  bool started_ = false;
};

}  // namespace

// Collects the body in memory. On a digest mismatch the collected bytes are dropped and the caller
// gets only the error.
Result<std::string> Client::GetBytes(Context& ctx, std::string_view bucket, std::string_view key,
                                     std::string_view expected_sha256) {
  base::StringSink sink;
  TRY(GetBytesTo(ctx, bucket, key, expected_sha256, sink));
  return std::move(sink.data);
}

// The sink receives the bytes as they arrive, before the digest is known. When the result is not
// ok, whatever it has received so far must be discarded.
Status Client::GetBytesTo(Context& ctx, std::string_view bucket, std::string_view key,
                          std::string_view expected_sha256, base::ByteSink& sink) {
  if (bucket.empty() || key.empty()) {
    return Errorf("blob.GetBytes: empty bucket=%q or key=%q", bucket, key);
  }
  if (expected_sha256.empty()) {
    return Errorf("blob.GetBytes: empty expectedSha256 for %s/%s", bucket, key);
  }
  // Names no request can carry are refused before anything is sent.
  if (bucket.find_first_of("/?#% ") != std::string_view::npos) {
    // The bucket name enters the URL without escaping, so one of these characters would change
    // where the path ends or what it means.
    return Errorf("blob.GetBytes: get: %w",
                  Errorf("bucket name %q contains invalid characters", bucket));
  }
  if (!ValidUtf8(key)) {
    return Errorf("blob.GetBytes: get: %w",
                  Error::Text("object name contains unsupported characters"));
  }
  HashingSink hashing(sink);
  Call call;
  call.method = "GET";
  call.bucket = std::string(bucket);
  call.key = std::string(key);
  // Applies to the whole body. A larger object fails, either by its announced length or once the
  // count passes the limit.
  call.max_body = impl_->max_get_bytes;
  call.sink = &hashing;
  auto got = impl_->Do(ctx, call);
  if (!got.ok()) return Errorf("blob.GetBytes: read: %w", got.error());
  // The sink has seen nothing in this case, since WriteBody keeps the body of a refusal in the
  // response.
  if (!got->ok()) return Errorf("blob.GetBytes: read: %w", ResponseError(*got, true).error);
  const std::string digest = TRY(hashing.Finish());
  // Compared as text, so the expected digest has to be written the way HexDigest writes it.
  if (digest != expected_sha256) {
    return Errorf("blob.GetBytes: sha256 mismatch: expected=%s got=%s", expected_sha256, digest);
  }
  return OkStatus();
}

namespace {

// Returns the raw answer so that each caller can decide whether a missing object is an error.
Result<Response> Stat(Client::Impl& impl, Context& ctx, std::string_view bucket,
                      std::string_view key) {
  Call call;
  call.method = "HEAD";
  call.bucket = std::string(bucket);
  call.key = std::string(key);
  return impl.Do(ctx, call);
}

Result<ObjectInfo> StatInfo(const Response& resp) {
  ObjectInfo info;
  const std::string* length = resp.Header("content-length");
  auto size = length != nullptr ? ParseSize(*length) : std::nullopt;
  // The length is required, because PutBytes compares it with what was sent; a missing content
  // type is accepted.
  if (!size) return Error::Text("object stat without a valid Content-Length");
  info.Size = *size;
  if (const std::string* ct = resp.Header("content-type")) info.ContentType = *ct;
  return info;
}

}  // namespace

Result<ObjectInfo> Client::HeadObject(Context& ctx, std::string_view bucket, std::string_view key) {
  Response resp = TRY(Stat(*impl_, ctx, bucket, key));
  if (!resp.ok()) return ResponseError(resp, true).error;
  return StatInfo(resp);
}

// Reports the digest recorded at upload and does not read the content. A missing object or bucket
// gives an empty RemoteDigest, and an object without the metadata gives Exists with no digest;
// other refusals are errors.
Result<RemoteDigest> Client::RemoteSha256(Context& ctx, std::string_view bucket,
                                          std::string_view key) {
  Response resp = TRY(Stat(*impl_, ctx, bucket, key));
  if (!resp.ok()) {
    StoreError err = ResponseError(resp, true);
    if (err.code == "NoSuchKey" || err.code == "NoSuchBucket") return RemoteDigest{};
    return err.error;
  }
  RemoteDigest out;
  out.Exists = true;
  for (const auto& [name, value] : resp.headers) {
    if (name.starts_with(kMetaPrefix) &&
        EqualFold(std::string_view(name).substr(kMetaPrefix.size()), kSha256MetadataName)) {
      out.Sha256 = value;
      break;
    }
  }
  return out;
}

// Gathers all pages into one list: with pages of 1000, 2500 objects take three requests. An error
// on a later page discards what was collected before it.
Result<std::vector<ListObjectEntry>> Client::ListByPrefix(Context& ctx, std::string_view bucket,
                                                          std::string_view prefix) {
  std::vector<ListObjectEntry> out;
  std::string token;
  while (true) {
    ListPage page = TRY(impl_->List(ctx, bucket, prefix, "", impl_->page_size, token));
    for (auto& e : page.objects) out.push_back(std::move(e));
    // A store that claims more without saying where to go on would loop forever.
    if (!page.truncated || page.next_token.empty() || page.next_token == token) break;
    token = std::move(page.next_token);
  }
  return out;
}

Result<std::vector<std::string>> Client::ListCommonPrefixes(Context& ctx, std::string_view bucket,
                                                            std::string_view prefix,
                                                            std::string_view delimiter) {
  std::vector<std::string> out;
  // Answered without a request.
  if (delimiter.empty()) return out;
  std::string token;
  while (true) {
    ListPage page = TRY(impl_->List(ctx, bucket, prefix, "/", impl_->page_size, token));
    for (auto& e : page.objects) {
      // A key equal to the prefix itself, such as "runs/" under the prefix "runs/", comes back as
      // an object and not as a common prefix, so the objects are searched too.
      if (std::string_view(e.Key).ends_with(delimiter)) out.push_back(std::move(e.Key));
    }
    for (auto& p : page.prefixes) {
      if (std::string_view(p).ends_with(delimiter)) out.push_back(std::move(p));
    }
    if (!page.truncated || page.next_token.empty() || page.next_token == token) break;
    token = std::move(page.next_token);
  }
  return out;
}

// With no bucket set the request goes to the service's root. A refusal such as 403 counts as a
// failure, so success means the store also accepted the credentials.
Status Client::Reachable(Context& ctx) {
  Call call;
  call.method = "GET";
  Response resp = TRY(impl_->Do(ctx, call));
  if (!resp.ok()) return ResponseError(resp, false).error;
  return OkStatus();
}

// ---- Provisioning --------------------------------------------------------------------------

namespace {

// The marker text; nothing when the store reports the marker missing or its size lies outside
// 1..256 bytes. Every other failure is returned: a marker that could not be read is not a
// missing one, and taking it for one would hand another repository's bucket over.
Result<std::optional<std::string>> readClaimMarker(Client::Impl& impl, Context& ctx,
                                                   std::string_view bucket) {
  auto missing = [](const StoreError& e) {
    return e.code == "NoSuchKey" || e.code == "NoSuchBucket";
  };
  Response stat = TRY(Stat(impl, ctx, bucket, kClaimMarkerKey));
  if (!stat.ok()) {
    StoreError err = ResponseError(stat, true);
    if (missing(err)) return std::optional<std::string>();
    return err.error;
  }
  ObjectInfo info = TRY(StatInfo(stat));
  // An empty or oversized object is not downloaded at all; Provision then goes on as if there were
  // no marker.
  if (info.Size <= 0 || info.Size > kMaxClaimMarkerBytes) return std::optional<std::string>();

  Call call;
  call.method = "GET";
  call.bucket = std::string(bucket);
  call.key = std::string(kClaimMarkerKey);
  // The marker may grow after the HEAD; the limit then ends the download with an error.
  call.max_body = static_cast<size_t>(kMaxClaimMarkerBytes);
  Response got = TRY(impl.Do(ctx, call));
  if (!got.ok()) {
    StoreError err = ResponseError(got, true);
    // The marker may also vanish between the two requests, which counts as missing just as above.
    if (missing(err)) return std::optional<std::string>();
    return err.error;
  }
  if (got.body.size() > static_cast<size_t>(info.Size)) got.body.resize(info.Size);
  return std::optional<std::string>(std::move(got.body));
}

}  // namespace

// Leaves the bucket claimed by this repository, or says why not. A bucket that belongs to someone
// else is a successful result with `Refused` set, not an Error, so callers must look at both.
Result<ProvisionResult> Client::Provision(Context& ctx, std::string_view bucket,
                                          const ProvisionOptions& options) {
  if (options.RepositoryID.empty()) return Error::Text("blob.Provision: empty RepositoryID");
  if (Status st = ValidateBucketName(bucket); !st.ok()) {
    return Errorf("blob.Provision: %w", st.error());
  }
  auto exists = BucketExists(ctx, bucket);
  if (!exists.ok()) return Errorf("blob.Provision: head bucket: %w", exists.error());

  ProvisionResult result;
  result.BucketName = std::string(bucket);
  // Writes the bare repository ID, which a later run compares byte for byte with its own.
  auto writeClaimMarker = [&]() -> Status {
    auto put = PutBytes(ctx, bucket, kClaimMarkerKey, "text/plain", options.RepositoryID);
    if (!put.ok()) return Errorf("blob.Provision: write marker: %w", put.error());
    return OkStatus();
  };

  if (*exists) {
    auto marker = readClaimMarker(*impl_, ctx, bucket);
    if (!marker.ok()) return Errorf("blob.Provision: read marker: %w", marker.error());
    if (marker->has_value()) {
      // The repository's own marker makes a repeated run succeed without writing anything.
      if (**marker == options.RepositoryID) {
        result.Claimed = true;
      } else {
        result.Refused =
            Sprintf("bucket %q is claimed by repository %q; refuse to share storage with %q",
                    bucket, **marker, options.RepositoryID);
      }
      return result;
    }
    // hasCorvanelShapedKeys: one key under either prefix is enough.
    for (std::string_view prefix : {"runs/", "dogfood-historical/"}) {
      // Asks for a single key, since one is enough to refuse.
      auto page = impl_->List(ctx, bucket, prefix, "", 1, "");
      if (!page.ok()) return Errorf("blob.Provision: scan: %w", page.error());
      if (!page->objects.empty()) {
        result.Refused = Sprintf(
            "bucket %q contains corvanel-shaped keys but no claim marker; refuse to overwrite "
            "(rename or empty the bucket first)",
            bucket);
        return result;
      }
    }
    // Reached when neither prefix holds a key; keys elsewhere in the bucket do not prevent the
    // claim.
    TRY(writeClaimMarker());
    result.Claimed = true;
    return result;
  }

  // Permission is needed only to create a bucket; one that already exists is handled above without
  // it.
  if (!options.ApplyCreation) return ErrApplyRequired();
  if (Status st = CreateBucket(ctx, bucket); !st.ok()) {
    return Errorf("blob.Provision: create: %w", st.error());
  }
  // If this write fails, the new bucket stays behind without a marker. The next run finds it
  // existing and without such keys, and claims it, reporting Claimed instead of Created.
  TRY(writeClaimMarker());
  result.Created = true;
  return result;
}

}  // namespace corvaneld::blob
