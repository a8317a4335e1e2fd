#pragma once
// The sealed-apply signing key: one Ed25519 key pair kept in a JSON file on local disk, its path
// rules, loading with its checks, the status object every handshake reports, the backup of an
// invalid file and the rotation behind "daemon.key.rotate". The file is read afresh on every use
// and only ever replaced whole (temporary file and rename), so readers on any thread see the old
// or the new key; rotations are serialised within the process.
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvaneld::apply {

inline constexpr int64_t signingKeySchemaVersion = 1;
inline constexpr std::string_view kSigningKeyAlgorithm = "ed25519";
inline constexpr std::string_view kKeyStorage = "fallback_file";
inline constexpr std::string_view kKeyKind = "sealed_apply_signing_key";
inline constexpr std::string_view kPrivateKeyEncoding = "ed25519-private-key";

// The three failures callers tell apart. Each is a fresh value with the fixed text; the other
// failures wrap one of them ("signing key invalid: malformed created_at").
Error ErrSigningKeyMissing();   // "signing key missing"
Error ErrSigningKeyInvalid();   // "signing key invalid"
Error ErrSigningKeyInsecure();  // "signing key permissions are insecure"
// Whether `error` is, or wraps, the failure of that name.
bool IsSigningKeyMissing(const Error& error);
bool IsSigningKeyInvalid(const Error& error);
bool IsSigningKeyInsecure(const Error& error);

struct SigningKey {
  std::string key_id;
  std::string algorithm;
  std::string public_key;   // 32 raw bytes
  std::string private_key;  // 64 raw bytes: seed, then public key
  base::TimePoint created_at;
  std::string path;
};

// CORVANEL_DAEMON_SIGNING_KEY_PATH ("~" and "~/" expanded when the home directory resolves,
// cleaned, relative values left relative), else corvanel/daemon/signing_key under
// XDG_STATE_HOME or ~/.local/state; empty when the home directory is needed and unknown.
std::string FallbackKeyPath();

// "ed25519:" and the first 16 bytes of SHA-256 of the public key in lowercase hex.
std::string signingKeyID(std::string_view public_key);

// Loads and checks the key file at `path`.
Result<SigningKey> loadFallbackSigningKey(const std::string& path);
// The same at FallbackKeyPath().
Result<SigningKey> LoadFallbackSigningKey();

// The handshake's sealed_apply object from a fresh load: supported/key_loaded true with
// public_key, signing_key_id, algorithm and key_storage, or both false with null key fields.
json::Value FallbackSigningKeyStatus();
json::Value signingKeyStatus(const std::string& path);

// The rotation hook of "daemon.key.rotate" at FallbackKeyPath() and the current time.
Result<json::Value> RotateFallbackSigningKey(Context& ctx);
// The same at a given path and instant (tests use it directly).
Result<json::Value> rotateFallbackSigningKey(Context& ctx, const std::string& path,
                                             base::TimePoint now);

// Moves an invalid regular file aside to "<path>.invalid.<YYYYMMDDTHHMMSS.nnnnnnnnnZ>" with mode
// 600 and returns the new name; anything but a regular file is refused.
Result<std::string> backupInvalidFallbackSigningKey(const std::string& path, base::TimePoint now);

// Writes the key file (two-space indented, final line feed) at mode 600 through a temporary file
// in the same directory; its directory is created, or tightened when it exists, with mode 700.
Status writeFallbackSigningKey(const std::string& path, const json::Value& fields);

// Signing-key failures as the client sees them: signing_key_insecure / signing_key_invalid with
// the whole message and the operation's details; anything else passes unchanged.
Error signingKeyRPCError(const Error& error);

// Ed25519 through the platform library.
// The 32-byte public key of a 32-byte seed.
Result<std::string> Ed25519PublicKey(std::string_view seed);
// A fresh key pair: 64 bytes (seed, then public key).
Result<std::string> Ed25519GenerateKey();
// The 64-byte signature of `message` by the 64-byte private key.
Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// Whether `signature` is a valid signature of `message` by the 32-byte public key.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace corvaneld::apply
