/*
 * Turns an answered request into one audit entry, joining fields of the envelope, the
 * authorization result and the response, and returns the recorder's result unchanged.
 */
#include "audit_hook.h"

namespace corvaneld::daemon {

Result<std::string> AuditHook::RecordRPC(Context& ctx, const rpc::Envelope& envelope,
                                         const rpc::AuthContext& auth,
                                         const rpc::Response& response) {
  // The entry holds only a pointer to the params, so the envelope must outlive the Record call.
  return recorder_->Record(ctx, db::AuditEntry{.method = envelope.method,
                                               .request_id = envelope.request_id,
                                               .client_id = auth.client_id,
                                               .repository_id = auth.repository_id,
                                               .decision = auth.decision,
                                               .denial_reason = auth.denial_reason,
                                               .params = &envelope.params,
                                               .ok = response.ok});
}

}  // namespace corvaneld::daemon
