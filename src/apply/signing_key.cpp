/*
 * Keeps one Ed25519 key pair in a local JSON file and replaces it on request. A load resolves the
 * path, judges the file's type and mode, then parses and cross-checks the contents. Its error kind
 * steers rotation: a missing file leads to a first key, an invalid one is moved aside, and other
 * failures stop with the file left in place. Rotation holds one process-wide mutex from that load
 * to the final write. The error wrappers must keep their cause, because that branch looks for it.
 * The Ed25519 functions at the end wrap OpenSSL and also serve loading and rotation.
 */
#include "apply/signing_key.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "rpc/codes.h"

namespace corvaneld::apply {
namespace {

// These texts are both the message and the identity of a failure, since IsSentinel compares them,
// so they must stay different from one another.
constexpr char kMissingText[] = "signing key missing";
constexpr char kInvalidText[] = "signing key invalid";
constexpr char kInsecureText[] = "signing key permissions are insecure";
// A key file is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

// Walks from the outermost error down its causes. Only a plain text error with no cause of its own
// can match, so "signing key invalid: malformed created_at" is recognised by the innermost error
// it wraps, not by its own longer text.
bool IsSentinel(const Error& error, const char* text) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kText && e->cause() == nullptr && e->text() == text) return true;
  }
  return false;
}

// The %w keeps the base error as the cause, which is what lets the IsSigningKey functions still
// recognise the result after a reason is added.
Error Reason(Error base, std::string_view reason) { return Errorf("%w: %s", base, reason); }

// An unset variable and one set to nothing both come back empty, so callers need a single test.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// These deleters let the OpenSSL objects be released on each early return; unique_ptr does not
// call them for a null pointer.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL wants unsigned bytes. A string_view need not end in a zero, so the length has to be
// passed along with this pointer, and the viewed storage must outlive its use.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A member of the key file as text: absent and null read as empty, any other type is a decoding
// failure. Messages name the key, never its content.
Result<std::string> TextField(const json::Value& file, const char* key) {
  const json::Value* v = file.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Errorf("json: cannot decode %s: not a string", key);
  return v->as_string();
}

// Each failure in here wraps ErrSigningKeyInvalid, and rotation relies on that to choose the
// backup branch. Types are checked for the whole file first, then the values, then how the values
// agree with each other.
Result<SigningKey> DecodeAndValidate(const std::string& text, const std::string& path) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return Errorf("%w: %v", ErrSigningKeyInvalid(), parsed.error());
  const json::Value& file = parsed.value();
  if (!file.is_object()) {
    return Errorf("%w: %v", ErrSigningKeyInvalid(),
                  Error::Text("json: cannot decode signing key file: not an object"));
  }
  // Zero stands for an absent or null version, which then fails as "unsupported schema_version"
  // and not as a decoding error.
  int64_t schema_version = 0;
  if (const json::Value* v = file.find("schema_version"); v != nullptr && !v->is_null()) {
    // Where the number is held as text, its spelling counts as well as its value: 1.0 and 1e0 are
    // refused although both equal 1.
    if (!v->is_number() || !v->AsInt64(&schema_version) ||
        (v->as_number().kind == json::NumberKind::kText &&
         v->as_number().text.find_first_of(".eE") != std::string::npos)) {
      return Errorf("%w: %v", ErrSigningKeyInvalid(),
                    Error::Text("json: cannot decode schema_version: not an integer"));
    }
  }
  std::string fields[5];
  const char* names[5] = {"algorithm", "key_id", "public_key", "private_key", "created_at"};
  // All five members are decoded before one is judged. A file with algorithm "rsa" and a numeric
  // created_at therefore reports the created_at decoding failure.
  for (int i = 0; i < 5; ++i) {
    auto f = TextField(file, names[i]);
    if (!f.ok()) return Errorf("%w: %v", ErrSigningKeyInvalid(), f.error());
    fields[i] = std::move(f).value();
  }
  const std::string& algorithm = fields[0];
  const std::string& key_id = fields[1];

  if (schema_version != signingKeySchemaVersion) {
    return Reason(ErrSigningKeyInvalid(), "unsupported schema_version");
  }
  if (algorithm != kSigningKeyAlgorithm)
    return Reason(ErrSigningKeyInvalid(), "unsupported algorithm");
  auto pub = base::Base64Decode(fields[2]);
  // The size may be read only once decoding is known to have succeeded, hence the order of the two
  // tests.
  if (!pub.ok() || pub->size() != 32) return Reason(ErrSigningKeyInvalid(), "malformed public_key");
  auto priv = base::Base64Decode(fields[3]);
  if (!priv.ok()) return Reason(ErrSigningKeyInvalid(), "malformed private_key");
  std::string private_key;
  // Two stored forms are accepted. A bare 32-byte seed gets its derived public key appended, and a
  // 64-byte value is taken as it is, so private_key is 64 bytes long from here on.
  if (priv->size() == 32) {
    auto derived = Ed25519PublicKey(*priv);
    if (!derived.ok()) return Reason(ErrSigningKeyInvalid(), "malformed private_key");
    private_key = *priv + *derived;
  } else if (priv->size() == 64) {
    private_key = std::move(priv).value();
  } else {
    return Reason(ErrSigningKeyInvalid(), "malformed private_key");
  }
  // With 64 bytes guaranteed above, substr(32) is exactly bytes 32 to 63, the public half. It must
  // equal the separately stored public key.
  if (private_key.substr(32) != *pub) {
    return Reason(ErrSigningKeyInvalid(), "public/private key mismatch");
  }
  // The id is recomputed, not believed. An absent key_id reads as empty and fails here, because a
  // computed id begins with "ed25519:".
  if (key_id != signingKeyID(*pub)) {
    return Reason(ErrSigningKeyInvalid(), "key_id does not match public key");
  }
  auto created = base::ParseRFC3339(fields[4]);
  if (!created.ok()) return Reason(ErrSigningKeyInvalid(), "malformed created_at");

  SigningKey key;
  key.key_id = key_id;
  key.algorithm = algorithm;
  // The public key is moved out only now, after the comparisons that still needed it.
  key.public_key = std::move(pub).value();
  key.private_key = std::move(private_key);
  key.created_at = created.value();
  key.path = path;
  return key;
}

// "20260102T030405.006000000Z": fixed width, zeros kept.
std::string BackupStamp(base::TimePoint now) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the remainder between 0 and 999999999 nanoseconds even
  // for instants before 1970. For 03:04:05.006 the remainder is 6000000, printed as 006000000.
  const auto secs = floor<seconds>(now);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd(days);
  const hh_mm_ss hms(secs - days);
  const long long ns = duration_cast<nanoseconds>(now - secs).count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02d.%09lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), ns);
  return buf;
}

// Two rotations at once would each report a key of their own while only the later one stays on
// disk; one at a time, every caller is told of the key the file held when its call ended.
std::mutex& RotationMutex() {
  // A function-local static is constructed once, on first use, even when several threads arrive
  // together.
  static std::mutex mu;
  return mu;
}

}  // namespace

Error ErrSigningKeyMissing() { return Error::Text(kMissingText); }
Error ErrSigningKeyInvalid() { return Error::Text(kInvalidText); }
Error ErrSigningKeyInsecure() { return Error::Text(kInsecureText); }
bool IsSigningKeyMissing(const Error& error) { return IsSentinel(error, kMissingText); }
bool IsSigningKeyInvalid(const Error& error) { return IsSentinel(error, kInvalidText); }
bool IsSigningKeyInsecure(const Error& error) { return IsSentinel(error, kInsecureText); }

// Resolved anew on each call, so a changed environment takes effect at the next load. An empty
// result means no path could be formed; loading and writing both refuse it.
std::string FallbackKeyPath() {
  std::string configured = Env("CORVANEL_DAEMON_SIGNING_KEY_PATH");
  if (!configured.empty()) {
    // Only a lone "~" or a leading "~/" is expanded. A path such as "~other/key" keeps its tilde
    // as an ordinary character.
    if (configured == "~" || configured.rfind("~/", 0) == 0) {
      auto home = base::HomeDir();
      if (home.ok()) {
        // The first two characters are dropped so that the rest is relative: "~/keys/k" with home
        // /home/u becomes /home/u/keys/k. If the home directory is unknown the tilde stays in the
        // path.
        configured =
            configured == "~" ? home.value() : base::Join(home.value(), configured.substr(2));
      }
    }
    return base::Clean(configured);
  }
  std::string state = Env("XDG_STATE_HOME");
  if (state.empty()) {
    auto home = base::HomeDir();
    if (!home.ok()) return "";
    state = base::Join(home.value(), ".local", "state");
  }
  return base::Join(state, "corvanel", "daemon", "signing_key");
}

// Takes the raw 32 key bytes, not their base64 form. Sixteen digest bytes give 32 hex digits, so
// an id is 40 characters long with its prefix.
std::string signingKeyID(std::string_view public_key) {
  return "ed25519:" + base::HexEncode(base::Sha256(public_key).substr(0, 16));
}

// The kind of failure matters as much as the failure, since rotation acts on it. Type and mode are
// judged before the contents, so a file that is both too open and malformed counts as insecure and
// rotation leaves it alone.
Result<SigningKey> loadFallbackSigningKey(const std::string& path) {
  if (path.empty()) return Reason(ErrSigningKeyMissing(), "fallback signing key path is empty");
  auto info = base::Stat(path);
  if (!info.ok()) {
    // Only a path that does not exist counts as missing. Other errors pass unwrapped, which keeps
    // rotation from writing a first key over something that could not be examined.
    if (info.error().IsNotExist()) return ErrSigningKeyMissing();
    return info.error();
  }
  if (info->kind == base::FileKind::kDirectory) {
    return Reason(ErrSigningKeyInvalid(), "fallback signing key path is a directory");
  }
  // The mask covers the six group and other bits. Mode 0600 passes, while 0640 leaves 040 and is
  // refused.
  if ((info->perm & 077) != 0) {
    return Reason(ErrSigningKeyInsecure(),
                  "fallback signing key must not be readable by group or other");
  }
  auto text = base::ReadFile(path, kMaxKeyFileBytes, /*follow_last_symlink=*/true);
  if (!text.ok()) return text.error();
  return DecodeAndValidate(text.value(), path);
}

Result<SigningKey> LoadFallbackSigningKey() { return loadFallbackSigningKey(FallbackKeyPath()); }

// The reason for a failed load is dropped: missing, invalid and insecure keys all give the same
// unsupported answer. The private key is not part of either object.
json::Value signingKeyStatus(const std::string& path) {
  auto key = loadFallbackSigningKey(path);
  if (!key.ok()) {
    return json::Obj({{"supported", false},
                      {"key_loaded", false},
                      {"public_key", json::Value()},
                      {"signing_key_id", json::Value()}});
  }
  return json::Obj({{"supported", true},
                    {"key_loaded", true},
                    {"public_key", base::Base64Encode(key->public_key)},
                    {"signing_key_id", key->key_id},
                    {"algorithm", key->algorithm},
                    {"key_storage", std::string(kKeyStorage)}});
}

json::Value FallbackSigningKeyStatus() { return signingKeyStatus(FallbackKeyPath()); }

Result<std::string> backupInvalidFallbackSigningKey(const std::string& path, base::TimePoint now) {
  // Lstat looks at the link itself, so a symbolic link is refused below as not a regular file,
  // even if it leads to one.
  auto info = base::Lstat(path);
  if (!info.ok()) return info.error();
  if (info->kind != base::FileKind::kRegular) {
    return signingKeyRPCError(
        Reason(ErrSigningKeyInvalid(), "fallback signing key path is not a regular file"));
  }
  // rename replaces an existing target, so the nanoseconds in the name are what keep successive
  // backups of the same path apart.
  std::string backup = path + ".invalid." + BackupStamp(now);
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    // errno is saved first because building the message may change it.
    int e = errno;
    return Error::System(e, "rename " + path + " " + backup + ": " + base::ErrnoText(e));
  }
  TRY(base::Chmod(backup, 0600));
  return backup;
}

Status writeFallbackSigningKey(const std::string& path, const json::Value& fields) {
  if (path.empty()) return Reason(ErrSigningKeyMissing(), "fallback signing key path is empty");
  const std::string dir = base::Dir(path);
  TRY(base::MkdirAll(dir, 0700));
  // Like the runtime token's directory, one that already existed is tightened: nobody else may
  // list, replace or plant files beside the private key.
  TRY(base::Chmod(dir, 0700));
  auto text = json::WriteIndented(fields);
  if (!text.ok()) return text.error();
  // Eight random bytes become 16 hex digits in the temporary name. The file sits in the key's own
  // directory because a rename cannot cross file systems.
  auto random = base::RandomBytes(8);
  if (!random.ok()) return random.error();
  const std::string tmp = base::Join(dir, ".signing_key." + base::HexEncode(*random) + ".tmp");
  TRY(base::WriteFileAtomic(path, text.value() + "\n", 0600, tmp));
  // Sets the final mode explicitly, so the result does not depend on the process umask.
  return base::Chmod(path, 0600);
}

// Only insecure and invalid failures gain a code. The operation in the details is fixed to
// rotation, so the function suits errors raised on that path.
Error signingKeyRPCError(const Error& error) {
  if (!IsSigningKeyInsecure(error) && !IsSigningKeyInvalid(error)) return error;
  const rpc::Code code = IsSigningKeyInsecure(error) ? rpc::codes::kSigningKeyInsecure
                                                     : rpc::codes::kSigningKeyInvalid;
  return rpc::NewError(code, error.text(),
                       json::Obj({{"operation", "daemon.key.rotate"},
                                  {"key_kind", std::string(kKeyKind)},
                                  {"key_storage", std::string(kKeyStorage)},
                                  {"python_dependency", false},
                                  {"sqlite_dependency", false}}));
}

Result<json::Value> rotateFallbackSigningKey(Context& ctx, const std::string& path,
                                             base::TimePoint now) {
  TRY(ctx.Err());
  // Held until the function returns, so the key read as the previous one cannot be replaced by
  // another rotation before the new file is written.
  std::lock_guard<std::mutex> lock(RotationMutex());

  // All three start as null and are reported that way unless a branch fills them: a valid old key
  // sets the first two, an invalid file only the backup name.
  json::Value previous_id;
  json::Value previous_public;
  json::Value backup;
  auto current = loadFallbackSigningKey(path);
  if (current.ok()) {
    previous_id = current->key_id;
    previous_public = base::Base64Encode(current->public_key);
  } else if (IsSigningKeyMissing(current.error())) {
    // First key.
  } else if (IsSigningKeyInvalid(current.error())) {
    // Once moved, the old bytes survive under the backup name and the path is free for the new
    // file.
    auto moved = backupInvalidFallbackSigningKey(path, now);
    if (!moved.ok()) return moved.error();
    backup = moved.value();
  } else {
    // Reached for an insecure file or one that could not be examined or read. The file stays
    // untouched and no key is generated.
    return signingKeyRPCError(current.error());
  }

  auto generated = Ed25519GenerateKey();
  if (!generated.ok()) return generated.error();
  const std::string& private_key = generated.value();
  const std::string public_key = private_key.substr(32);
  const std::string key_id = signingKeyID(public_key);
  const std::string public_b64 = base::Base64Encode(public_key);
  const std::string created_at = base::RFC3339Nano(now);

  // These members must satisfy DecodeAndValidate on the next load. The private key is stored in
  // its 64-byte form, so that load derives nothing.
  json::Record file = {{"schema_version", json::Value(signingKeySchemaVersion)},
                       {"algorithm", std::string(kSigningKeyAlgorithm)},
                       {"key_id", key_id},
                       {"public_key", public_b64},
                       {"private_key", base::Base64Encode(private_key)},
                       {"created_at", created_at}};
  // Id and public key are set together above, so one test covers both. The loader does not look at
  // these extra members.
  if (!previous_id.is_null()) {
    file.emplace_back("rotated_from_key_id", previous_id);
    file.emplace_back("rotated_from_public_key", previous_public);
  }
  file.emplace_back("private_key_encoding", std::string(kPrivateKeyEncoding));
  // A valid old key stays in place up to this call; the earlier steps only read it.
  TRY(writeFallbackSigningKey(path, json::Value(std::move(file))));

  return json::Obj({{"status", "rotated"},
                    {"key_kind", std::string(kKeyKind)},
                    {"algorithm", std::string(kSigningKeyAlgorithm)},
                    {"key_storage", std::string(kKeyStorage)},
                    {"key_path", path},
                    {"signing_key_id", key_id},
                    {"public_key", public_b64},
                    {"rotated_from_signing_key_id", previous_id},
                    {"rotated_from_public_key", previous_public},
                    {"rotated_from_invalid_backup", backup},
                    {"rotated_at", created_at},
                    {"key_loaded", true},
                    {"sealed_apply_supported_after", true}});
}

Result<json::Value> RotateFallbackSigningKey(Context& ctx) {
  TRY(ctx.Err());
  // The clock is read once, so the backup name, created_at and rotated_at of one rotation all
  // describe the same instant.
  return rotateFallbackSigningKey(ctx, FallbackKeyPath(), base::DefaultClock().Now());
}

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  if (seed.size() != 32) return Error::Text("ed25519: seed must be 32 bytes");
  // OpenSSL's raw Ed25519 private key is the 32-byte seed alone, which is why the 64-byte form is
  // not accepted here.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return Error::Text("ed25519: cannot load private key");
  std::string pub(32, '\0');
  size_t len = pub.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written, so it is
  // checked along with the return value.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != 32) {
    return Error::Text("ed25519: cannot derive public key");
  }
  return pub;
}

// The seed is the only random part; the public half follows from it. Callers split the result at
// byte 32.
Result<std::string> Ed25519GenerateKey() {
  auto seed = base::RandomBytes(32);
  if (!seed.ok()) return seed.error();
  auto pub = Ed25519PublicKey(seed.value());
  if (!pub.ok()) return pub.error();
  return seed.value() + pub.value();
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != 64) return Error::Text("ed25519: private key must be 64 bytes");
  // Only the seed half is handed over. The public half plays no part in the signature, so its
  // agreement with the seed is the caller's concern.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(private_key), 32));
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!key || !md) return Error::Text("ed25519: cannot load private key");
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 hashes internally, so the digest argument must be null and the whole message goes into
  // one EVP_DigestSign call instead of a series of updates.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message),
                     message.size()) != 1 ||
      len != 64) {
    return Error::Text("ed25519: signing failed");
  }
  return sig;
}

// Wrong sizes, a key that will not load and a signature that does not match all answer false, so a
// caller cannot tell them apart.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), 32));
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!key || !md) return false;
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL can return a negative value on error, which would count as
  // true in a plain test.
  return EVP_DigestVerify(md.get(), Bytes(signature), signature.size(), Bytes(message),
                          message.size()) == 1;
}

}  // namespace corvaneld::apply
