/*
 * Provides SHA-256, HMAC, random bytes and constant-time comparison on top of OpenSSL, and does
 * hex and base64 by itself. Digests are raw bytes, which the Hex variants pass through HexEncode.
 * The two base64 alphabets share one encoder and one decoder, and Base64Stream uses the encoder's
 * group and tail helpers to produce the same text from input that arrives in pieces. A failing
 * hash ends the process, whereas malformed text and a failed random read come back as an Error.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace corvaneld::base {
namespace {

// Hashing over memory cannot fail short of a broken library; carrying on with an empty digest
// would let a wrong hash pass for a right one, so the process stops instead.
[[noreturn]] void CryptoFailed(const char* what) {
  std::fprintf(stderr, "fatal: %s failed: %s\n", what, ERR_error_string(ERR_get_error(), nullptr));
  std::abort();
}

// A readable pointer even for empty input (some OpenSSL entry points refuse a null key).
const unsigned char* Bytes(std::string_view s) {
  static const unsigned char kEmpty[1] = {0};
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A character's position is its 6-bit value. This alphabet differs from the standard one only at
// 62 and 63, and Decode64 derives its reverse table from the same strings.
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends the whole 3-byte groups of `in` to `out`; returns how many bytes of `in` were used.
size_t AppendGroups64(std::string& out, std::string_view in, const char* alphabet) {
  const size_t groups = in.size() / 3;
  const size_t at = out.size();
  // Growing the string may move its storage, so `in` must not point into `out`.
  out.resize(at + groups * 4);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t g = 0; g < groups; ++g, p += 3, o += 4) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, or "TWFu".
    const uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  return groups * 3;
}

// Appends the last one or two bytes of a text (nothing for none).
void AppendTail64(std::string& out, std::string_view rest, const char* alphabet, bool pad) {
  if (rest.empty()) return;
  // Missing bytes count as zero bits. "M" gives 19 and 16, so "TQ" and two "="; "Ma" gives "TWE"
  // and one "=".
  uint32_t v = static_cast<unsigned char>(rest[0]) << 16;
  if (rest.size() == 2) v |= static_cast<unsigned char>(rest[1]) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest.size() == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(3 - rest.size(), '=');
}

std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve(Base64EncodedSize(in.size()));
  const size_t used = AppendGroups64(out, in, alphabet);
  AppendTail64(out, in.substr(used), alphabet, pad);
  return out;
}

Error Corrupt(size_t at) {
  return Error::Text("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes quantum by quantum. Line breaks (CR, LF) anywhere are skipped, as wrapped base64 is
// common; any other byte outside the alphabet, a short final quantum where padding is due,
// misplaced padding and anything after the padding are refused with the offending offset.
Result<std::string> Decode64(std::string_view src, const char* alphabet, bool pad) {
  std::array<int8_t, 256> map;
  // Line breaks and "=" are outside the alphabet and keep -1, so the loop below sorts them out
  // after the lookup fails.
  map.fill(-1);
  for (int k = 0; k < 64; ++k) {
    map[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  }
  const auto newline = [](char c) { return c == '\n' || c == '\r'; };

  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint32_t quad[4] = {0, 0, 0, 0};
    size_t have = 4;  // sextets read in this quantum
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out between quanta is the normal end, also after a trailing line break. A lone
        // sextet holds too few bits for a byte and is refused in both modes; two or three are
        // enough only without padding, so "TWE" decodes to "Ma" there.
        if (j == 0) return out;
        if (j == 1 || pad) return Corrupt(si - j);
        have = j;
        end = true;
        break;
      }
      const char in = src[si++];
      if (map[static_cast<unsigned char>(in)] >= 0) {
        quad[j] = static_cast<uint32_t>(map[static_cast<unsigned char>(in)]);
        continue;
      }
      if (newline(in)) {
        // A line break takes no place in the quantum. At j = 0 the unsigned value wraps around and
        // the loop's ++j brings it back to 0.
        --j;
        continue;
      }
      if (!pad || in != '=') return Corrupt(si - 1);
      // Padding: only after two or three sextets, "==" after two, then nothing but line breaks.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);
      // Two sextets before the padding yield one byte and three yield two, which is what the
      // writes below test for.
      have = j;
      end = true;
      break;
    }
    // Sextets not read are still zero from the initialisation, and the low bits that do not fill a
    // byte are dropped.
    const uint32_t v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
    out += static_cast<char>(v >> 16);
    if (have >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (have == 4) out += static_cast<char>(v & 0xFF);
    if (end) break;
  }
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(Bytes(data), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    CryptoFailed("SHA-256");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    CryptoFailed("SHA-256");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(std::string_view data) {
  // An empty piece does not change the digest, and its data() may be null.
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    CryptoFailed("SHA-256");
  }
}

// This finalises the OpenSSL context, so call it once, after the last Update.
std::string Sha256Stream::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) CryptoFailed("SHA-256");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Given md, HMAC writes into this call's own buffer; given null, it would use a static array
  // that threads share.
  if (HMAC(EVP_sha256(), Bytes(key), static_cast<int>(key.size()), Bytes(data), data.size(), md,
           &len) == nullptr) {
    CryptoFailed("HMAC-SHA-256");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte such as 0xAF must shift to 10, not to a negative index.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

namespace {

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(unsigned char c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", c);
  std::string text = std::string("encoding/hex: invalid byte: ") + buf;
  // The character itself follows when it is printable (Latin-1 read as code points).
  if (c >= 0x20 && c < 0x7F) {
    text += " '" + std::string(1, static_cast<char>(c)) + "'";
  } else if (c >= 0xA1 && c != 0xAD) {
    text += " '";
    // Code points from 0xA1 up take two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9. Control
    // characters, the no-break space and the soft hyphen (0xAD) get only their number.
    text += static_cast<char>(0xC0 | c >> 6);
    text += static_cast<char>(0x80 | (c & 0x3F));
    text += "'";
  }
  return Error::Text(std::move(text));
}

}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size because size() - 1 would wrap around for empty input, which decodes to
  // an empty string.
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0) return InvalidHexByte(hex[i]);
    if (lo < 0) return InvalidHexByte(hex[i + 1]);
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < hex.size()) {
    // A bad last character is reported ahead of the odd length: "abg" names the "g", while "abc"
    // is called odd.
    if (HexDigit(hex[i]) < 0) return InvalidHexByte(hex[i]);
    return Error::Text("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStdAlphabet, true); }

// Between calls carry_ holds the zero to two bytes that did not fill a group. They are topped up
// first, so groups follow the whole stream and not the pieces: "M" then "an" gives "TWFu", as
// "Man" does.
void Base64Stream::Update(std::string_view bytes) {
  if (carried_ > 0) {
    while (carried_ < 3 && !bytes.empty()) {
      carry_[carried_++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (carried_ < 3) return;
    AppendGroups64(*out_, std::string_view(carry_, 3), kStdAlphabet);
    carried_ = 0;
  }
  const size_t used = AppendGroups64(*out_, bytes, kStdAlphabet);
  // The carry is empty here and at most two bytes are left, so they fit.
  for (char c : bytes.substr(used)) carry_[carried_++] = c;
}

// Must follow the last Update, or up to two bytes and the padding are missing from the text. The
// carry is then empty, and a further Update starts a new text behind this one.
void Base64Stream::Finish() {
  AppendTail64(*out_, std::string_view(carry_, carried_), kStdAlphabet, true);
  carried_ = 0;
}

Result<std::string> Base64Decode(std::string_view text) {
  return Decode64(text, kStdAlphabet, true);
}

std::string Base64URLEncode(std::string_view bytes) { return Encode64(bytes, kURLAlphabet, false); }

Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode64(text, kURLAlphabet, false);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes its length as an int, so larger requests are filled in pieces of at most 1
    // << 30 bytes.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    if (RAND_bytes(p + done, chunk) != 1) {
      // The partly filled buffer is dropped with the error, so a caller gets either n random bytes
      // or none.
      return Error::Text(std::string("read random bytes: ") +
                         ERR_error_string(ERR_get_error(), nullptr));
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp. Only the
// contents are covered: unequal lengths return at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Frees what OpenSSL keeps for the calling thread, so it has to run on the thread that is about to
// end, after its last crypto call.
void ReleaseThreadCryptoState() { OPENSSL_thread_stop(); }

}  // namespace corvaneld::base
