// The signing key file (paths, loading checks, status, rotation, backups) and the receipt
// signature form, without a database.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

#include "apply/receipts.h"
#include "apply/signing_key.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "testing.h"

namespace corvaneld::apply {
namespace {

using corvaneld::testing::ScopedEnv;

// Takes the parsed time without checking it, so the literal passed in has to be valid RFC 3339.
base::TimePoint At(const char* text) { return base::ParseRFC3339(text).value(); }

// Strings come back raw and other values as JSON text, so a JSON null reads "null" and a boolean
// "true". A key that isn't there gives "<absent>", which lets a test tell a field reported as null
// from one left out.
std::string Str(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  if (f == nullptr) return "<absent>";
  if (f->is_string()) return f->as_string();
  return json::Write(*f).value();
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits: 0100600 for a regular file becomes 0600. A path that can't be examined gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A valid key file's fields for a fixed seed; tests change one field at a time.
json::Object ValidFile() {
  // The fixed seed makes each call return the same key, so tests call this again to get the
  // expected key id or file bytes instead of saving them.
  const std::string seed(32, '\x07');
  const std::string pub = Ed25519PublicKey(seed).value();
  return json::Object{{"schema_version", json::Value(1)},
                      {"algorithm", "ed25519"},
                      {"key_id", signingKeyID(pub)},
                      {"public_key", base::Base64Encode(pub)},
                      {"private_key", base::Base64Encode(seed + pub)},
                      {"created_at", "2026-01-02T03:04:05.5Z"},
                      {"private_key_encoding", "ed25519-private-key"}};
}

// The explicit chmod makes the final mode independent of the umask. An ASSERT failing in here ends
// only this helper, not the test that called it.
void WriteKey(const std::string& path, const std::string& text, mode_t mode = 0600) {
  testing::WriteTestFile(path, text);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}
// Writes the compact JSON form, not the indented layout that rotation produces. Tests that check a
// file was left alone compare against this same compact text.
void WriteKey(const std::string& path, const json::Object& fields, mode_t mode = 0600) {
  WriteKey(path, json::Write(json::Value(fields)).value(), mode);
}

class SigningKeyFile : public ::testing::Test {
 protected:
  // The "keys" directory does not exist when a test starts. Tests that place something at this
  // path themselves create it first; the others leave that to rotation.
  std::string Path() const { return dir_.Join("keys/signing_key"); }
  // The time is passed in, not read from a clock, so timestamps in the file, the reply and the
  // backup name can be compared exactly.
  Result<json::Value> Rotate(const char* at = "2026-01-02T03:04:05.006Z") {
    Context ctx;
    return rotateFallbackSigningKey(ctx, Path(), At(at));
  }
  testing::TempDir dir_;
};

TEST(SigningKeyPath, ComesFromTheSettingOrTheStateDirectory) {
  using V = std::optional<std::string>;
  // The setting wins over the state directory, which wins over the home directory. The path is
  // cleaned: in "/etc/k//key/../signing" the double slash collapses and "key/.." cancels out,
  // leaving "/etc/k/signing". A leading "~" is replaced only when a home is known. Empty variables
  // count as unset, so "", "" and "/home/u" end up under "/home/u/.local/state". With nothing to
  // go on the result is an empty path.
  struct Case {
    V setting, state, home;
    std::string want;
  } cases[] = {
      {"/etc/k//key/../signing", "/state", "/home/u", "/etc/k/signing"},
      {"~/keys/k", std::nullopt, "/home/u", "/home/u/keys/k"},
      {"~", std::nullopt, "/home/u", "/home/u"},
      {"~/keys/k", std::nullopt, std::nullopt, "~/keys/k"},
      {"rel/./k", std::nullopt, "/home/u", "rel/k"},
      {std::nullopt, "/state", std::nullopt, "/state/corvanel/daemon/signing_key"},
      {"", "", "/home/u", "/home/u/.local/state/corvanel/daemon/signing_key"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"CORVANEL_DAEMON_SIGNING_KEY_PATH", c.setting},
                   {"XDG_STATE_HOME", c.state},
                   {"HOME", c.home}});
    EXPECT_EQ(FallbackKeyPath(), c.want) << c.setting.value_or("<unset>");
  }
}

TEST_F(SigningKeyFile, LoadingChecksEachFieldInOrder) {
  ASSERT_EQ(mkdir(dir_.Join("keys").c_str(), 0700), 0);
  // `change` edits a fresh valid object and `want` is either "ok" or the whole error text. The
  // private key cases differ by length: 40 bytes is neither a seed (32) nor a full key (64) and
  // counts as malformed, while 64 bytes of 'a' has an accepted length and fails only when compared
  // with the public key.
  struct Case {
    const char* name;
    std::function<void(json::Object&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](json::Object&) {}, "ok"},
      {"seed only",
       [](json::Object& f) {
         // The stored 64 bytes are the seed followed by the public key, so the first 32 are the
         // seed alone. The size check in the loop below expects 64 bytes again, so loading has to
         // rebuild the full form.
         std::string priv = base::Base64Decode(f["private_key"].as_string()).value();
         f["private_key"] = base::Base64Encode(priv.substr(0, 32));
       },
       "ok"},
      {"unknown keys ignored", [](json::Object& f) { f["comment"] = "hi"; }, "ok"},
      {"schema 2", [](json::Object& f) { f["schema_version"] = 2; },
       "signing key invalid: unsupported schema_version"},
      {"schema absent", [](json::Object& f) { f.erase("schema_version"); },
       "signing key invalid: unsupported schema_version"},
      {"algorithm", [](json::Object& f) { f["algorithm"] = "Ed25519"; },
       "signing key invalid: unsupported algorithm"},
      {"short public key", [](json::Object& f) { f["public_key"] = base::Base64Encode("abc"); },
       "signing key invalid: malformed public_key"},
      {"public key not base64", [](json::Object& f) { f["public_key"] = "*"; },
       "signing key invalid: malformed public_key"},
      {"private key not base64", [](json::Object& f) { f["private_key"] = "*"; },
       "signing key invalid: malformed private_key"},
      {"private key 40 bytes",
       [](json::Object& f) { f["private_key"] = base::Base64Encode(std::string(40, 'a')); },
       "signing key invalid: malformed private_key"},
      {"mismatch",
       [](json::Object& f) { f["private_key"] = base::Base64Encode(std::string(64, 'a')); },
       "signing key invalid: public/private key mismatch"},
      {"uppercase key id",
       [](json::Object& f) {
         std::string id = f["key_id"].as_string();
         // Index 8 is the first character after the "ed25519:" prefix, so only the part derived
         // from the key changes case. The id must match exactly, not just regardless of case.
         for (size_t i = 8; i < id.size(); ++i) id[i] = static_cast<char>(toupper(id[i]));
         f["key_id"] = id;
       },
       "signing key invalid: key_id does not match public key"},
      {"created_at", [](json::Object& f) { f["created_at"] = "yesterday"; },
       "signing key invalid: malformed created_at"},
      {"wrong type", [](json::Object& f) { f["public_key"] = 5; },
       "signing key invalid: json: cannot decode public_key: not a string"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's change can't carry over into the next.
    json::Object fields = ValidFile();
    c.change(fields);
    WriteKey(Path(), fields);
    auto key = loadFallbackSigningKey(Path());
    EXPECT_EQ(key.ok() ? "ok" : key.error().text(), c.want) << c.name;
    // Each rejection in this table must be of the "invalid" class, because rotation treats that
    // class differently from insecure permissions: it can back up and replace an invalid file but
    // refuses an insecure one.
    if (!key.ok()) {
      EXPECT_TRUE(IsSigningKeyInvalid(key.error())) << c.name;
    }
    if (key.ok()) {
      EXPECT_EQ(key->private_key.size(), 64u);
      EXPECT_EQ(key->key_id, ValidFile()["key_id"].as_string());
    }
  }

  // A truncated body fails decoding; the message never quotes the file.
  WriteKey(Path(), "{\"private_key\": \"c2KqhiV7ULZvLCY=\", \"sche");
  auto truncated = loadFallbackSigningKey(Path());
  ASSERT_FALSE(truncated.ok());
  // rfind with position 0 tests for a prefix, so the offset and whatever follows it are left open.
  EXPECT_EQ(truncated.error().text().rfind("signing key invalid: invalid JSON at offset", 0), 0u)
      << truncated.error().text();
  // Searches for the start of the private_key value written above, since an error that echoed its
  // input would carry key material into logs and replies.
  EXPECT_EQ(truncated.error().text().find("c2VjcmV0"), std::string::npos);
}

TEST_F(SigningKeyFile, StatusFollowsTheFile) {
  // A missing file is a normal status and not an error. The reply then has just these four fields;
  // the algorithm and storage fields are looked for only once a key is loaded.
  const json::Value absent = signingKeyStatus(Path());
  EXPECT_EQ(json::Write(absent).value(),
            R"({"key_loaded":false,"public_key":null,"signing_key_id":null,"supported":false})");
  ASSERT_TRUE(Rotate().ok());
  auto key = loadFallbackSigningKey(Path());
  ASSERT_TRUE(key.ok());
  const json::Value loaded = signingKeyStatus(Path());
  EXPECT_EQ(Str(loaded, "supported"), "true");
  EXPECT_EQ(Str(loaded, "key_loaded"), "true");
  EXPECT_EQ(Str(loaded, "public_key"), base::Base64Encode(key->public_key));
  EXPECT_EQ(Str(loaded, "signing_key_id"), key->key_id);
  EXPECT_EQ(Str(loaded, "algorithm"), "ed25519");
  EXPECT_EQ(Str(loaded, "key_storage"), "fallback_file");
  // The content is unchanged and still valid; the group read bit alone is enough for the status to
  // stop reporting a loaded key.
  ASSERT_EQ(chmod(Path().c_str(), 0640), 0);
  EXPECT_EQ(Str(signingKeyStatus(Path()), "key_loaded"), "false");
}

TEST_F(SigningKeyFile, SecondRotationNamesTheFirstKey) {
  auto first = Rotate("2026-01-02T03:04:05Z");
  ASSERT_TRUE(first.ok()) << first.error().text();
  // "null" and not "<absent>": the reply carries the rotated_from fields even when there was no
  // earlier key.
  EXPECT_EQ(Str(*first, "rotated_from_signing_key_id"), "null");
  EXPECT_EQ(Str(*first, "rotated_from_public_key"), "null");
  EXPECT_EQ(Str(*first, "rotated_from_invalid_backup"), "null");
  EXPECT_EQ(Str(*first, "rotated_at"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(Str(*first, "key_path"), Path());
  EXPECT_EQ(Str(*first, "status"), "rotated");
  EXPECT_EQ(Str(*first, "key_kind"), "sealed_apply_signing_key");
  EXPECT_EQ(Str(*first, "sealed_apply_supported_after"), "true");
  // Read now because the second rotation replaces the file. Unlike the reply, the file leaves the
  // rotated_from fields out when there is no earlier key.
  const std::string first_text = testing::ReadTestFile(Path());
  EXPECT_EQ(first_text.find("rotated_from_"), std::string::npos);
  EXPECT_EQ(Mode(Path()), 0600u);
  EXPECT_EQ(Mode(dir_.Join("keys")), 0700u) << "a missing directory is made with mode 700";

  // The file's keys in their order, indented by two spaces, ending in a line feed.
  auto first_key = loadFallbackSigningKey(Path());
  ASSERT_TRUE(first_key.ok());
  EXPECT_EQ(Str(*first, "signing_key_id"), first_key->key_id);
  EXPECT_EQ(Str(*first, "public_key"), base::Base64Encode(first_key->public_key));
  EXPECT_EQ(first_key->key_id.size(), 40u);
  // Rotation makes a new key each time, so the key values are taken from the loaded key while the
  // field order, the spacing and the final line feed are spelled out by hand.
  const std::string expected_text =
      "{\n  \"schema_version\": 1,\n  \"algorithm\": \"ed25519\",\n  \"key_id\": \"" +
      first_key->key_id + "\",\n  \"public_key\": \"" + base::Base64Encode(first_key->public_key) +
      "\",\n  \"private_key\": \"" + base::Base64Encode(first_key->private_key) +
      "\",\n  \"created_at\": \"2026-01-02T03:04:05Z\",\n  \"private_key_encoding\": "
      "\"ed25519-private-key\"\n}\n";
  EXPECT_EQ(first_text, expected_text);

  auto second = Rotate("2026-01-02T04:00:00.25Z");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Str(*second, "rotated_from_signing_key_id"), first_key->key_id);
  EXPECT_EQ(Str(*second, "rotated_from_public_key"), base::Base64Encode(first_key->public_key));
  auto second_key = loadFallbackSigningKey(Path());
  ASSERT_TRUE(second_key.ok());
  EXPECT_NE(second_key->key_id, first_key->key_id);
  const std::string second_text = testing::ReadTestFile(Path());
  // The file calls this field rotated_from_key_id, while the reply calls it
  // rotated_from_signing_key_id.
  EXPECT_NE(second_text.find("\"rotated_from_key_id\": \"" + first_key->key_id + "\""),
            std::string::npos);
  // Only the key file is in the directory: no temporary file is left behind.
  EXPECT_EQ(base::ListDir(dir_.Join("keys"))->size(), 1u);

  // A signature by the stored private key verifies with the stored public key.
  auto sig = Ed25519Sign(second_key->private_key, "message");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Ed25519Verify(second_key->public_key, "message", *sig));
  // One letter's case differs, so the same signature must fail. It must also fail under the first
  // key, which shows that the second rotation really changed the key pair.
  EXPECT_FALSE(Ed25519Verify(second_key->public_key, "messagE", *sig));
  EXPECT_FALSE(Ed25519Verify(first_key->public_key, "message", *sig));
}

TEST_F(SigningKeyFile, InvalidFileIsBackedUpAndReplaced) {
  // Starts wider than 0700 so that the tightening checked at the end can be seen.
  ASSERT_EQ(mkdir(dir_.Join("keys").c_str(), 0755), 0);
  // Written with the default mode 0600, so the file is rejected for its truncated JSON and not for
  // its permissions, which rotation would refuse to touch.
  WriteKey(Path(), "{\"schema_version\": 1, \"algor");
  auto rotated = Rotate("2026-01-02T03:04:05.006Z");
  ASSERT_TRUE(rotated.ok()) << rotated.error().text();
  // The suffix is the rotation time without separators and with the fraction padded to nine
  // digits: 03:04:05.006 becomes 030405.006000000.
  const std::string backup = Path() + ".invalid.20260102T030405.006000000Z";
  EXPECT_EQ(Str(*rotated, "rotated_from_invalid_backup"), backup);
  EXPECT_EQ(Str(*rotated, "rotated_from_signing_key_id"), "null");
  EXPECT_EQ(testing::ReadTestFile(backup), "{\"schema_version\": 1, \"algor");
  EXPECT_EQ(Mode(backup), 0600u);
  EXPECT_TRUE(loadFallbackSigningKey(Path()).ok());
  EXPECT_EQ(Mode(dir_.Join("keys")), 0700u) << "an existing directory is tightened to 700";
}

TEST_F(SigningKeyFile, RotationRefusesWhatItMustNotTouch) {
  ASSERT_EQ(mkdir(dir_.Join("keys").c_str(), 0700), 0);

  // Readable by group: not loaded, and rotation leaves it alone.
  WriteKey(Path(), ValidFile(), 0640);
  // The fields are valid here, so the mode is the only reason for rejection, and it has its own
  // error class apart from "invalid".
  EXPECT_TRUE(IsSigningKeyInsecure(loadFallbackSigningKey(Path()).error()));
  auto insecure = Rotate();
  ASSERT_FALSE(insecure.ok());
  const Error* rpc = insecure.error().AsRpc();
  // AsRpc gives null for an error that has no client-facing form, so this must hold before the
  // code and details are read.
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code(), "signing_key_insecure");
  EXPECT_EQ(rpc->text(),
            "signing key permissions are insecure: fallback signing key must not be readable by "
            "group or other");
  EXPECT_EQ(
      json::Write(rpc->details()).value(),
      R"({"key_kind":"sealed_apply_signing_key","key_storage":"fallback_file",)"
      R"("operation":"daemon.key.rotate","python_dependency":false,"sqlite_dependency":false})");
  // The refusal must leave both the bytes and the mode as they were; rotation does not repair the
  // permissions itself.
  EXPECT_EQ(testing::ReadTestFile(Path()), json::Write(json::Value(ValidFile())).value());
  EXPECT_EQ(Mode(Path()), 0640u);
  ASSERT_EQ(unlink(Path().c_str()), 0);

  // A directory at the path, and a symbolic link to an invalid file: not a regular file.
  const std::string not_regular =
      "signing key invalid: fallback signing key path is not a regular file";
  // Loading and rotation word this case differently: the loader says the path is a directory,
  // rotation that it is not a regular file.
  ASSERT_EQ(mkdir(Path().c_str(), 0700), 0);
  EXPECT_EQ(loadFallbackSigningKey(Path()).error().text(),
            "signing key invalid: fallback signing key path is a directory");
  auto directory = Rotate();
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().AsRpc()->code(), "signing_key_invalid");
  EXPECT_EQ(directory.error().text(), not_regular);
  // rmdir succeeds only on an empty directory, so this also shows that rotation put nothing inside
  // it.
  ASSERT_EQ(rmdir(Path().c_str()), 0);

  // Kept outside "keys" and given mode 0600, so its content is the only thing wrong with it. An
  // invalid regular file would be backed up and replaced; reached through a link, it is refused
  // instead.
  WriteKey(dir_.Join("garbage"), "not json");
  ASSERT_EQ(symlink(dir_.Join("garbage").c_str(), Path().c_str()), 0);
  auto linked = Rotate();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().AsRpc()->code(), "signing_key_invalid");
  EXPECT_EQ(linked.error().text(), not_regular);
  EXPECT_EQ(testing::ReadTestFile(dir_.Join("garbage")), "not json");
  // Removes the link and not its target. It also leaves the path free, so the last check in this
  // test can tell that a cancelled rotation created nothing.
  ASSERT_EQ(unlink(Path().c_str()), 0);

  // No path at all: the plain missing error (an internal error for the client).
  Context ctx;
  auto empty = rotateFallbackSigningKey(ctx, "", At("2026-01-02T03:04:05Z"));
  ASSERT_FALSE(empty.ok());
  // Without an RPC form this differs from the refusals above, which carry a code for the client.
  EXPECT_EQ(empty.error().AsRpc(), nullptr);
  EXPECT_EQ(empty.error().text(), "signing key missing: fallback signing key path is empty");

  // A cancelled context rotates nothing.
  Context cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(rotateFallbackSigningKey(cancelled, Path(), At("2026-01-02T03:04:05Z")).ok());
  EXPECT_FALSE(base::Exists(Path()));
}

TEST_F(SigningKeyFile, SymbolicLinkToAValidKeyLoadsAndRotationReplacesTheLink) {
  const std::string target = dir_.Join("real_key");
  WriteKey(target, ValidFile(), 0600);
  ASSERT_EQ(mkdir(dir_.Join("keys").c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), Path().c_str()), 0);
  // Loading follows the link, so a key kept elsewhere works as long as the target passes the
  // checks.
  auto key = loadFallbackSigningKey(Path());
  ASSERT_TRUE(key.ok()) << key.error().text();

  auto rotated = Rotate();
  ASSERT_TRUE(rotated.ok()) << rotated.error().text();
  EXPECT_EQ(Str(*rotated, "rotated_from_signing_key_id"), key->key_id);
  // Rotation puts a regular file where the link was and does not write through it, so the old
  // key's bytes survive at the target.
  EXPECT_FALSE(base::IsSymlink(Path()));
  EXPECT_EQ(testing::ReadTestFile(target), json::Write(json::Value(ValidFile())).value());
}

TEST(Receipts, SignatureCoversTheCanonicalTextOfTheOtherFields) {
  const std::string seed(32, '\x11');
  SigningKey key;
  key.public_key = Ed25519PublicKey(seed).value();
  // Signing takes the 64-byte form, the seed followed by the public key, as in the key file.
  key.private_key = seed + key.public_key;
  key.key_id = signingKeyID(key.public_key);

  Receipt r;
  r.apply_receipt_id = "rcpt_1";
  r.repository_id = "repo_<1>";
  r.run_id = "run_1";
  r.job_id = "job_1";
  r.patch_artifact_id = "art_1";
  r.patch_digest_sha256 = std::string(64, 'a');
  r.base_tree_sha256 = std::string(64, 'b');
  r.signing_key_id = key.key_id;
  r.evidence_artifact_path = "evidence/apply.md";
  r.state = "refused";
  r.denial_reason = "base tree moved";
  // Keys come out in byte order, not in the order the struct declares them. The unset
  // applied_tree_sha256 stays in the text as null, and the signature itself does not appear.
  EXPECT_EQ(
      ReceiptSignedContent(r),
      "{\"applied_tree_sha256\":null,\"apply_receipt_id\":\"rcpt_1\",\"base_tree_sha256\":\"" +
          std::string(64, 'b') +
          "\",\"denial_reason\":\"base tree moved\",\"evidence_artifact_path\":\"evidence/"
          "apply.md\",\"job_id\":\"job_1\",\"patch_artifact_id\":\"art_1\","
          "\"patch_digest_sha256\":\"" +
          std::string(64, 'a') +
          "\",\"repository_id\":\"repo_\\u003c1\\u003e\",\"run_id\":\"run_1\",\"signing_key_"
          "id\":\"" +
          key.key_id + "\",\"state\":\"refused\"}");
  // Signed after the other fields are set, since a later change to one of them would invalidate
  // the signature.
  r.signature = base::Base64Encode(Ed25519Sign(key.private_key, ReceiptSignedContent(r)).value());
  EXPECT_TRUE(ReceiptSignatureValid(r, key));

  // The changes fail at different steps. Another key id is rejected before any decoding, and "!!"
  // is not base64. Cutting the text to 40 characters still decodes, to 30 bytes instead of 64, so
  // the verification has to reject it. The rest alter the signed text, including null turning into
  // text and back.
  struct Change {
    const char* name;
    std::function<void(Receipt&)> change;
  } changes[] = {
      {"state", [](Receipt& x) { x.state = "applied"; }},
      {"null becomes text", [](Receipt& x) { x.applied_tree_sha256 = std::string(64, 'c'); }},
      {"text becomes null", [](Receipt& x) { x.denial_reason.reset(); }},
      {"other key id", [](Receipt& x) { x.signing_key_id = "ed25519:" + std::string(32, '0'); }},
      {"signature not base64", [](Receipt& x) { x.signature = "!!"; }},
      {"signature truncated", [](Receipt& x) { x.signature = x.signature.substr(0, 40); }},
  };
  for (const auto& c : changes) {
    // Works on a copy, so each case differs from the valid receipt in one field only.
    Receipt changed = r;
    c.change(changed);
    EXPECT_FALSE(ReceiptSignatureValid(changed, key)) << c.name;
  }
}

}  // namespace
}  // namespace corvaneld::apply
