#pragma once
// Apply receipts: the record of applying a job's patch to a repository's tree, signed by the
// sealed-apply key. The daemon only reads them ("apply.receipt.show", "apply.receipt.verify"),
// one row per call, without a lock or a transaction; the service may be used from any number of
// connection threads at once.
//
// The signed content of a receipt is the canonical JSON text (keys sorted by their bytes, nulls
// kept) of its twelve fields other than `signature`; the signature is the Ed25519 signature of
// that text in standard base64, checked against the current key only.
#include <optional>
#include <string>
#include <string_view>

#include "apply/signing_key.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/envelope.h"

namespace corvaneld::db {
class Queryer;
}  // namespace corvaneld::db

namespace corvaneld::apply {

struct Receipt {
  std::string apply_receipt_id;
  std::string repository_id;
  std::string run_id;
  std::string job_id;
  std::string patch_artifact_id;
  std::string patch_digest_sha256;
  std::string base_tree_sha256;
  std::optional<std::string> applied_tree_sha256;
  std::string signing_key_id;
  std::string signature;
  std::string evidence_artifact_path;
  std::string state;
  std::optional<std::string> denial_reason;

  // The thirteen fields in declared order (null for an absent optional).
  json::Value ToJson() const;
};

// "receipt missing": no row matched.
Error ErrReceiptMissing();
bool IsReceiptMissing(const Error& error);

// The receipt with this id in this repository (and only there).
Result<Receipt> LoadReceipt(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                            std::string_view receipt_id);

// The bytes a receipt's signature covers.
std::string ReceiptSignedContent(const Receipt& receipt);
// Whether the receipt names `key` and carries its valid signature.
bool ReceiptSignatureValid(const Receipt& receipt, const SigningKey& key);

// The apply-receipt service: its one field is the shared runner, used for single-row reads.
struct Service {
  db::Queryer* runner = nullptr;

  // {receipt}
  Result<json::Value> ShowReceipt(Context& ctx, const rpc::Envelope& envelope) const;
  // {receipt, valid}; a receipt that does not verify is not an error.
  Result<json::Value> VerifyReceipt(Context& ctx, const rpc::Envelope& envelope) const;

 private:
  Result<Receipt> Lookup(Context& ctx, const rpc::Envelope& envelope) const;
};

}  // namespace corvaneld::apply
