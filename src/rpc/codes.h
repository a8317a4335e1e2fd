#pragma once
// The error codes the daemon answers with, each named once. An RPC error is made only through
// NewError from one of these constants, so a misspelt code does not compile. Constants only; any
// thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::rpc {

// X(constant, text) for every code, in byte order of the text.
#define CORVANELD_RPC_CODES(X)                                   \
  X(kArtifactError, "artifact_error")                            \
  X(kBlobApplyRequired, "blob_apply_required")                   \
  X(kBlobDisabled, "blob_disabled")                              \
  X(kBlobHeadFailed, "blob_head_failed")                         \
  X(kBlobListFailed, "blob_list_failed")                         \
  X(kBlobProvisionFailed, "blob_provision_failed")               \
  X(kBlobPublishFailed, "blob_publish_failed")                   \
  X(kBlobReadFailed, "blob_read_failed")                         \
  X(kBranchConfirmationRequired, "branch_confirmation_required") \
  X(kCapabilityExpired, "capability_expired")                    \
  X(kCapabilityMissing, "capability_missing")                    \
  X(kCapabilityScopeMismatch, "capability_scope_mismatch")       \
  X(kDaemonDbMissing, "daemon_db_missing")                       \
  X(kDuplicateRequest, "duplicate_request")                      \
  X(kFileReadFailed, "file_read_failed")                         \
  X(kInternalError, "internal_error")                            \
  X(kInvalidTransition, "invalid_transition")                    \
  X(kKeyRotationUnavailable, "key_rotation_unavailable")         \
  X(kLeaseError, "lease_error")                                  \
  X(kMethodUnknown, "method_unknown")                            \
  X(kNotFound, "not_found")                                      \
  X(kNotImplemented, "not_implemented")                          \
  X(kPathConflict, "path_conflict")                              \
  X(kPathOutsideScope, "path_outside_scope")                     \
  X(kPathTraversal, "path_traversal")                            \
  X(kReceiptMissing, "receipt_missing")                          \
  X(kRepoBlobConflict, "repo_blob_conflict")                     \
  X(kRepoNotFound, "repo_not_found")                             \
  X(kRepoNotRegistered, "repo_not_registered")                   \
  X(kRepoScratchMissing, "repo_scratch_missing")                 \
  X(kRequestBudgetExhausted, "request_budget_exhausted")         \
  X(kSchemaInvalid, "schema_invalid")                            \
  X(kSha256Mismatch, "sha256_mismatch")                          \
  X(kShutdownUnavailable, "shutdown_unavailable")                \
  X(kSigningKeyInsecure, "signing_key_insecure")                 \
  X(kSigningKeyInvalid, "signing_key_invalid")                   \
  X(kSqliteRetired, "sqlite_retired")                            \
  X(kSqliteSourcePresent, "sqlite_source_present")               \
  X(kSymlinkRefused, "symlink_refused")                          \
  X(kTokenExpired, "token_expired")                              \
  X(kTokenInvalid, "token_invalid")                              \
  X(kTokenMalformed, "token_malformed")                          \
  X(kTokenMissing, "token_missing")                              \
  X(kTokenRevoked, "token_revoked")                              \
  X(kTokenScopeAmbiguous, "token_scope_ambiguous")               \
  X(kVersionIncompatible, "version_incompatible")                \
  X(kWorkflowError, "workflow_error")

// An error code. Only the constants below exist (Code::kSchemaInvalid, or codes::kSchemaInvalid);
// nothing else can make one.
class Code {
 public:
#define CORVANELD_DECLARE_CODE(name, text) static const Code name;
  CORVANELD_RPC_CODES(CORVANELD_DECLARE_CODE)
#undef CORVANELD_DECLARE_CODE

  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(Code a, Code b) { return a.text_ == b.text_; }

  // The code with this text, if there is one: for codes that arrive as text, such as the denial
  // reason an authorizer reports.
  static std::optional<Code> Lookup(std::string_view text);

 private:
  constexpr explicit Code(std::string_view text) : text_(text) {}
  std::string_view text_;
};

#define CORVANELD_DEFINE_CODE(name, text) inline constexpr Code Code::name{text};
CORVANELD_RPC_CODES(CORVANELD_DEFINE_CODE)
#undef CORVANELD_DEFINE_CODE

// The same constants at namespace scope: codes::kSchemaInvalid.
namespace codes {
#define CORVANELD_ALIAS_CODE(name, text) inline constexpr const Code& name = Code::name;
CORVANELD_RPC_CODES(CORVANELD_ALIAS_CODE)
#undef CORVANELD_ALIAS_CODE
}  // namespace codes

inline std::optional<Code> Code::Lookup(std::string_view text) {
#define CORVANELD_CODE_ENTRY(name, text) Code::name,
  static constexpr Code kAll[] = {CORVANELD_RPC_CODES(CORVANELD_CODE_ENTRY)};
#undef CORVANELD_CODE_ENTRY
  for (const Code& c : kAll) {
    if (c.text() == text) return c;
  }
  return std::nullopt;
}

// The error the server answers with `code`, `message` and `details` (null when not given).
inline Error NewError(Code code, std::string message, json::Value details = json::Value()) {
  return Error::Rpc(std::string(code.text()), std::move(message), std::move(details));
}

// The code of an authorization denial, which an authorizer reports as text: the code of that
// text, and capability_missing when the reason is empty or names no code.
inline Code DenialCode(std::string_view reason) {
  return Code::Lookup(reason).value_or(codes::kCapabilityMissing);
}

}  // namespace corvaneld::rpc
