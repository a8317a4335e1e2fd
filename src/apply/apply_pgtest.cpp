// apply.receipt.show and apply.receipt.verify against a migrated database and a key file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "apply/receipts.h"
#include "apply/signing_key.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "db/connection.h"
#include "pgtesting.h"
#include "pgtesting_init.h"
#include "testing.h"

namespace corvaneld::apply {
namespace {

// The comma expression exists for its call: it runs during static initialisation, before the tests
// start, and the constant is only a place to hang it on.
const bool kMigratedTemplate = (testing::UseMigratedTemplate(), true);

// Folds an error into one string that tests can compare, such as "receipt_missing: ...". The
// "plain: " prefix keeps an error without an RPC code from passing for one that has it.
std::string Code(const Error& e) {
  const Error* rpc = e.AsRpc();
  return rpc ? rpc->code() + ": " + rpc->text() : "plain: " + e.text();
}

// Points the signing-key variable at a path in a temporary directory, so tests make and rotate
// keys without touching a real one. The variable belongs to the whole process, so its old value is
// saved and put back.
class ReceiptsDB : public testing::TestDatabase {
 protected:
  void SetUp() override {
    TestDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* old = getenv("CORVANEL_DAEMON_SIGNING_KEY_PATH");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    saved_path_ = old ? std::optional<std::string>(old) : std::nullopt;
    // Only the path is set; no file is created, and the verify test starts from that state.
    key_path_ = dir_.Join("signing_key");
    setenv("CORVANEL_DAEMON_SIGNING_KEY_PATH", key_path_.c_str(), 1);
    service_.runner = &runner();
    // Two repositories, so that a receipt can exist and still be out of reach of a lookup in the
    // other one.
    for (const char* repo : {"R", "S"}) {
      ASSERT_TRUE(runner()
                      .Exec(ctx(),
                            "INSERT INTO corvaneld.repositories (repository_id, repo_identity, "
                            "repo_root, state_db_path, display_name, registered_at, "
                            "last_schema_version, state) VALUES ($1::text, $1::text, '/r/' || "
                            "$1::text, '', $1::text, now(), 10, 'active')",
                            {repo})
                      .ok());
    }
  }
  void TearDown() override {
    // Unsetting differs from restoring an empty string, so a variable that was not there before is
    // removed again.
    if (saved_path_) {
      setenv("CORVANEL_DAEMON_SIGNING_KEY_PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("CORVANEL_DAEMON_SIGNING_KEY_PATH");
    }
    TestDatabase::TearDown();
  }

  // The ASSERT ends only this helper, not the test that called it; a failed insert is recorded and
  // the test runs on.
  void Insert(const Receipt& r) {
    auto st = runner().Exec(
        ctx(),
        "INSERT INTO corvaneld.apply_receipts (apply_receipt_id, repository_id, run_id, job_id, "
        "patch_artifact_id, patch_digest_sha256, base_tree_sha256, applied_tree_sha256, "
        "signing_key_id, signature, evidence_artifact_path, state, denial_reason, created_at) "
        "VALUES ($1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, $8::text, "
        "$9::text, $10::text, $11::text, $12::text, $13::text, now())",
        {r.apply_receipt_id, r.repository_id, r.run_id, r.job_id, r.patch_artifact_id,
         r.patch_digest_sha256, r.base_tree_sha256, db::Arg(r.applied_tree_sha256),
         r.signing_key_id, r.signature, r.evidence_artifact_path, r.state,
         db::Arg(r.denial_reason)});
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  // A complete receipt with the optional applied_tree_sha256 and denial_reason left unset. Tests
  // change just the fields they are about.
  Receipt Sample(const std::string& id, const std::string& repo) {
    Receipt r;
    r.apply_receipt_id = id;
    r.repository_id = repo;
    r.run_id = "run_1";
    r.job_id = "job_run_1_patch";
    r.patch_artifact_id = "art_1";
    r.patch_digest_sha256 = std::string(64, 'd');
    r.base_tree_sha256 = std::string(64, 'b');
    r.signing_key_id = "ed25519:" + std::string(32, '0');
    r.signature = "";
    r.evidence_artifact_path = "evidence/apply.md";
    r.state = "refused";
    return r;
  }

  rpc::Envelope Env(const char* method, json::Value params) {
    rpc::Envelope e;
    e.request_id = "t";
    e.method = method;
    e.params = std::move(params);
    return e;
  }

  // Looks in repository "R" only, so receipts meant for it must be stored there.
  Result<json::Value> Verify(const std::string& id) {
    return service_.VerifyReceipt(
        ctx(),
        Env("apply.receipt.verify", json::Obj({{"repository_id", "R"}, {"apply_receipt_id", id}})));
  }
  // Gives "true", "false" or the failure text, which keeps "does not verify" apart from "could not
  // be looked up".
  std::string Valid(const std::string& id) {
    auto v = Verify(id);
    if (!v.ok()) return Code(v.error());
    return json::Write(*v->find("valid")).value();
  }

  testing::TempDir dir_;
  std::string key_path_;
  std::optional<std::string> saved_path_;
  Service service_;
};

// Checks the exact JSON of one receipt first, then how the lookup picks its id and repository.
TEST_F(ReceiptsDB, ShowFindsAReceiptOnlyInItsRepository) {
  if (IsSkipped()) return;
  Receipt r = Sample("rcpt_1", "R");
  Insert(r);
  Receipt other = Sample("rcpt_2", "S");
  other.applied_tree_sha256 = std::string(64, 'e');
  other.state = "applied";
  Insert(other);

  // Uses the receipt_id spelling alone; the table below covers apply_receipt_id and both together.
  auto shown = service_.ShowReceipt(
      ctx(),
      Env("apply.receipt.show", json::Obj({{"repository_id", "R"}, {"receipt_id", "rcpt_1"}})));
  ASSERT_TRUE(shown.ok()) << shown.error().text();
  // Fields in declared order; the two optional ones present and null.
  EXPECT_EQ(
      json::Write(*shown).value(),
      "{\"receipt\":{\"apply_receipt_id\":\"rcpt_1\",\"repository_id\":\"R\",\"run_id\":"
      "\"run_1\",\"job_id\":\"job_run_1_patch\",\"patch_artifact_id\":\"art_1\","
      "\"patch_digest_sha256\":\"" +
          std::string(64, 'd') + "\",\"base_tree_sha256\":\"" + std::string(64, 'b') +
          "\",\"applied_tree_sha256\":null,\"signing_key_id\":\"ed25519:" + std::string(32, '0') +
          "\",\"signature\":\"\",\"evidence_artifact_path\":\"evidence/apply.md\","
          "\"state\":\"refused\",\"denial_reason\":null}}");

  // apply_receipt_id wins when it holds text; an empty or numeric one gives way to receipt_id.
  // "rcpt_2" is missing in "R" but found in "S", which shows that the repository, not the id, made
  // the difference.
  struct Case {
    json::Value params;
    std::string want;  // the receipt id shown, or the failure
  } cases[] = {
      {json::Obj(
           {{"repository_id", "R"}, {"apply_receipt_id", "rcpt_1"}, {"receipt_id", "rcpt_2"}}),
       "rcpt_1"},
      {json::Obj({{"repository_id", "R"}, {"apply_receipt_id", ""}, {"receipt_id", "rcpt_1"}}),
       "rcpt_1"},
      {json::Obj({{"repository_id", "R"}, {"apply_receipt_id", 5}, {"receipt_id", "rcpt_1"}}),
       "rcpt_1"},
      {json::Obj({{"repository_id", "R"}, {"apply_receipt_id", "rcpt_2"}}),
       "receipt_missing: apply receipt was not found"},
      {json::Obj({{"repository_id", "S"}, {"apply_receipt_id", "rcpt_2"}}), "rcpt_2"},
      {json::Obj({{"repository_id", "R"}}),
       "schema_invalid: apply receipt lookup requires repository_id and apply_receipt_id"},
      {json::Obj({{"apply_receipt_id", "rcpt_1"}}),
       "schema_invalid: apply receipt lookup requires repository_id and apply_receipt_id"},
  };
  for (const auto& c : cases) {
    auto r2 = service_.ShowReceipt(ctx(), Env("apply.receipt.show", c.params));
    std::string got =
        r2.ok() ? r2->find("receipt")->find("apply_receipt_id")->as_string() : Code(r2.error());
    // Prints the parameters on a mismatch, since the cases have no names.
    EXPECT_EQ(got, c.want) << json::Write(c.params).value();
  }
}

// The steps build on each other: no key yet, then a first key with one good and two bad receipts,
// then an edited row, then a second key.
TEST_F(ReceiptsDB, VerifyChecksTheSignatureAgainstTheCurrentKey) {
  if (IsSkipped()) return;
  Receipt unsigned_receipt = Sample("rcpt_nokey", "R");
  Insert(unsigned_receipt);
  // No key file: false, and the receipt still comes back.
  auto without = Verify("rcpt_nokey");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(json::Write(*without->find("valid")).value(), "false");
  EXPECT_EQ(without->find("receipt")->find("apply_receipt_id")->as_string(), "rcpt_nokey");

  Context c;
  // With no key file yet, rotating also creates the first key; loading it back gives the id and
  // private key used for signing.
  ASSERT_TRUE(RotateFallbackSigningKey(c).ok());
  auto key = LoadFallbackSigningKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->path, key_path_);

  Receipt good = Sample("rcpt_good", "R");
  good.signing_key_id = key->key_id;
  good.applied_tree_sha256 = std::string(64, 'f');
  good.state = "applied";
  // Signed last, because the signature covers the receipt's content: the key id, tree and state
  // must already have their final values.
  good.signature =
      base::Base64Encode(Ed25519Sign(key->private_key, ReceiptSignedContent(good)).value());
  Insert(good);
  Receipt tampered = good;
  tampered.apply_receipt_id = "rcpt_tampered";
  tampered.state = "superseded";
  Insert(tampered);  // good's signature over other content
  // Carries good's signature under a different key id and with other content, so it must not
  // verify.
  Receipt other_key = Sample("rcpt_other_key", "R");
  other_key.signature = good.signature;
  Insert(other_key);

  EXPECT_EQ(Valid("rcpt_good"), "true");
  EXPECT_EQ(Valid("rcpt_tampered"), "false");
  EXPECT_EQ(Valid("rcpt_other_key"), "false");
  // An unknown receipt is an error and not "false".
  EXPECT_EQ(Valid("rcpt_missing"), "receipt_missing: apply receipt was not found");

  // A changed field no longer verifies.
  ASSERT_TRUE(runner()
                  .Exec(ctx(),
                        "UPDATE corvaneld.apply_receipts SET evidence_artifact_path = 'x.md' "
                        "WHERE apply_receipt_id = 'rcpt_good'")
                  .ok());
  // The row was changed directly in the database, so this shows that verification works from the
  // stored values at each call.
  EXPECT_EQ(Valid("rcpt_good"), "false");

  // Only the current key counts: after a rotation the old receipt's key is gone.
  ASSERT_TRUE(runner()
                  .Exec(ctx(),
                        "UPDATE corvaneld.apply_receipts SET evidence_artifact_path = "
                        "'evidence/apply.md' WHERE apply_receipt_id = 'rcpt_good'")
                  .ok());
  // Putting the old value back makes the receipt valid again, so the failure before came from that
  // field alone. It also means the next "false" can only come from the rotation.
  EXPECT_EQ(Valid("rcpt_good"), "true");
  ASSERT_TRUE(RotateFallbackSigningKey(c).ok());
  EXPECT_EQ(Valid("rcpt_good"), "false");
}

}  // namespace
}  // namespace corvaneld::apply
