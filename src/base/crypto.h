#pragma once
// Hashes, HMAC, random bytes and the text encodings built on them (OpenSSL libcrypto).
// Thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvaneld::base {

// Raw 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
// SHA-256 as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view data);
// SHA-256 over data given in pieces, so a large text never has to be held whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // 64 lowercase hex digits of everything given; the stream is finished afterwards.
  std::string HexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// HMAC-SHA-256 as raw bytes / lowercase hex.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

std::string HexEncode(std::string_view bytes);  // lowercase
Result<std::string> HexDecode(std::string_view hex);

std::string Base64Encode(std::string_view bytes);         // standard, padded
Result<std::string> Base64Decode(std::string_view text);  // standard, padded
std::string Base64URLEncode(std::string_view bytes);      // URL-safe, unpadded
// Length of the standard, padded encoding of `n` bytes.
constexpr size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

// Standard, padded base64 of bytes given in pieces, appended to `*out` as they come: after Finish,
// the appended text is Base64Encode of the pieces joined, and no piece is ever held twice.
class Base64Stream {
 public:
  explicit Base64Stream(std::string* out) : out_(out) {}
  void Update(std::string_view bytes);
  // Writes the last group and its padding; the stream may not be updated afterwards.
  void Finish();

 private:
  std::string* out_;
  char carry_[3] = {0, 0, 0};  // bytes of a group not yet complete
  size_t carried_ = 0;
};
Result<std::string> Base64URLDecode(std::string_view text);  // URL-safe, unpadded

// Cryptographically random bytes; fails only when the system source fails.
Result<std::string> RandomBytes(size_t n);

// Compares in time independent of where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Frees what the crypto library keeps for the calling thread (its random generators above all).
// A thread that others wait for calls it last, before it signals that it is done: otherwise the
// process may end between the signal and the thread's own exit, and that state is never freed.
void ReleaseThreadCryptoState();

}  // namespace corvaneld::base
