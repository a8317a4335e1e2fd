/*
 * Reads stored apply receipts and checks their signatures for two RPC calls. Both calls go through
 * Lookup, which takes the ids from the request, loads one row and turns a missing row into a
 * client error. Showing returns the receipt as it is; verifying also loads the current signing
 * key, rebuilds the signed text from the fields and checks the stored signature against it. The
 * signed text has to be rebuilt byte for byte as it was signed, so a change to its fields or their
 * encoding invalidates the signatures already stored.
 */
#include "apply/receipts.h"

#include "base/crypto.h"
#include "db/connection.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"

namespace corvaneld::apply {
namespace {

// IsReceiptMissing recognizes the error by this exact text, so both sides must keep using the
// constant.
constexpr char kMissingText[] = "receipt missing";

// An absent value becomes an explicit null, so the key stays in the output and in the signed text.
json::Value Optional(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value();
}

// A parameter that is absent and one that isn't a string both give empty text, so an id sent as
// the number 5 counts as not given.
std::string TextParam(const rpc::Envelope& envelope, std::string_view key) {
  const json::Value* v = envelope.params.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// A column missing from the row is treated like SQL NULL.
std::optional<std::string> OptionalColumn(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || it->second.is_null()) return std::nullopt;
  return it->second.TextForm();
}

// For columns with no null form in Receipt: NULL reads as empty text and raises no error.
std::string Column(const db::Row& row, std::string_view column) {
  return OptionalColumn(row, column).value_or("");
}

}  // namespace

// This text includes the signature and keeps the declared order, so it is not the text that was
// signed; ReceiptSignedContent builds that one.
json::Value Receipt::ToJson() const {
  return json::Value(json::Record{{"apply_receipt_id", apply_receipt_id},
                                  {"repository_id", repository_id},
                                  {"run_id", run_id},
                                  {"job_id", job_id},
                                  {"patch_artifact_id", patch_artifact_id},
                                  {"patch_digest_sha256", patch_digest_sha256},
                                  {"base_tree_sha256", base_tree_sha256},
                                  {"applied_tree_sha256", Optional(applied_tree_sha256)},
                                  {"signing_key_id", signing_key_id},
                                  {"signature", signature},
                                  {"evidence_artifact_path", evidence_artifact_path},
                                  {"state", state},
                                  {"denial_reason", Optional(denial_reason)}});
}

Error ErrReceiptMissing() { return Error::Text(kMissingText); }

// Walks the chain of causes, so the error is still found after being wrapped with context. Only
// the innermost error counts, and only if it is a plain text error with exactly the missing text.
bool IsReceiptMissing(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kText && e->cause() == nullptr && e->text() == kMissingText) {
      return true;
    }
  }
  return false;
}

Result<Receipt> LoadReceipt(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                            std::string_view receipt_id) {
  auto row = runner.QueryRow(
      ctx,
      "SELECT apply_receipt_id, repository_id, run_id, job_id, patch_artifact_id, "
      "patch_digest_sha256, base_tree_sha256, applied_tree_sha256, signing_key_id, signature, "
      "evidence_artifact_path, state, denial_reason FROM corvaneld.apply_receipts "
      "WHERE repository_id = $1::text AND apply_receipt_id = $2::text",
      {repository_id, receipt_id});
  if (!row.ok()) {
    // Only an empty result means "missing"; other database errors pass through unchanged, so an
    // outage isn't reported as an absent receipt.
    if (row.error().Is(ErrorKind::kNoRows)) return ErrReceiptMissing();
    return row.error();
  }
  Receipt r;
  r.apply_receipt_id = Column(*row, "apply_receipt_id");
  r.repository_id = Column(*row, "repository_id");
  r.run_id = Column(*row, "run_id");
  r.job_id = Column(*row, "job_id");
  r.patch_artifact_id = Column(*row, "patch_artifact_id");
  r.patch_digest_sha256 = Column(*row, "patch_digest_sha256");
  r.base_tree_sha256 = Column(*row, "base_tree_sha256");
  r.applied_tree_sha256 = OptionalColumn(*row, "applied_tree_sha256");
  r.signing_key_id = Column(*row, "signing_key_id");
  r.signature = Column(*row, "signature");
  r.evidence_artifact_path = Column(*row, "evidence_artifact_path");
  r.state = Column(*row, "state");
  r.denial_reason = OptionalColumn(*row, "denial_reason");
  return r;
}

std::string ReceiptSignedContent(const Receipt& receipt) {
  // The order written here doesn't matter because the keys are sorted. Adding, dropping or
  // renaming one does, as it changes the signed bytes.
  json::Value content = json::Obj({{"apply_receipt_id", receipt.apply_receipt_id},
                                   {"repository_id", receipt.repository_id},
                                   {"run_id", receipt.run_id},
                                   {"job_id", receipt.job_id},
                                   {"patch_artifact_id", receipt.patch_artifact_id},
                                   {"patch_digest_sha256", receipt.patch_digest_sha256},
                                   {"base_tree_sha256", receipt.base_tree_sha256},
                                   {"applied_tree_sha256", Optional(receipt.applied_tree_sha256)},
                                   {"signing_key_id", receipt.signing_key_id},
                                   {"evidence_artifact_path", receipt.evidence_artifact_path},
                                   {"state", receipt.state},
                                   {"denial_reason", Optional(receipt.denial_reason)}});
  // Only texts and nulls: the writer cannot fail on them.
  auto text = json::Write(content);
  return text.ok() ? text.value() : std::string();
}

bool ReceiptSignatureValid(const Receipt& receipt, const SigningKey& key) {
  // Compared first, so a receipt signed under another key is turned down without decoding or
  // verifying anything.
  if (receipt.signing_key_id != key.key_id) return false;
  auto signature = base::Base64Decode(receipt.signature);
  if (!signature.ok()) return false;
  return Ed25519Verify(key.public_key, ReceiptSignedContent(receipt), signature.value());
}

Result<Receipt> Service::Lookup(Context& ctx, const rpc::Envelope& envelope) const {
  const std::string repository_id = TextParam(envelope, "repository_id");
  std::string receipt_id = TextParam(envelope, "apply_receipt_id");
  // "receipt_id" is accepted as a second name, used only when apply_receipt_id gave no text.
  if (receipt_id.empty()) receipt_id = TextParam(envelope, "receipt_id");
  if (repository_id.empty() || receipt_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "apply receipt lookup requires repository_id and apply_receipt_id");
  }
  // Comes after the parameter check, so an incomplete request gets the schema error even without a
  // database.
  if (runner == nullptr) return Error::Text("apply receipt service has no database runner");
  auto receipt = LoadReceipt(ctx, *runner, repository_id, receipt_id);
  if (!receipt.ok() && IsReceiptMissing(receipt.error())) {
    return rpc::NewError(rpc::codes::kReceiptMissing, "apply receipt was not found");
  }
  return receipt;
}

Result<json::Value> Service::ShowReceipt(Context& ctx, const rpc::Envelope& envelope) const {
  auto receipt = Lookup(ctx, envelope);
  if (!receipt.ok()) return receipt.error();
  return json::Obj({{"receipt", receipt->ToJson()}});
}

Result<json::Value> Service::VerifyReceipt(Context& ctx, const rpc::Envelope& envelope) const {
  auto receipt = Lookup(ctx, envelope);
  if (!receipt.ok()) return receipt.error();
  auto key = LoadFallbackSigningKey();
  // A key that can't be loaded makes `valid` false instead of failing the call, and the && keeps
  // it from being dereferenced. After a rotation, receipts signed with the earlier key report
  // false too, since their key id no longer matches.
  const bool valid = key.ok() && ReceiptSignatureValid(*receipt, *key);
  return json::Obj({{"receipt", receipt->ToJson()}, {"valid", valid}});
}

}  // namespace corvaneld::apply
