#pragma once
// session.register and session.close: the identity under which one agent works on one run, bound
// to a role and a lane of the run's workflow, with an ordinal that is never reused within the
// run, role and lane. Registration locks the run row first, so it queues behind claims of the
// same run and two registrations never take one ordinal; closing locks only the session row.
// Handlers may run on any thread, each with its own transaction.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::work {

// Parameters: repository_id, run_id, role, lane, capabilities (else capability), fresh,
// parent_session_id, force_non_fresh, non_fresh_reason (else reason), operator_label.
// Result: {session_id, slug, lane_attestation, lane_attestation_reason, operator_label,
// supervise_hint}.
Result<json::Value> HandleRegisterSession(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope);

// Parameters: repository_id, session_id, reason (trimmed, required).
// Result: {session_id, run_id, role_id, lane_id, state, closed_at, close_reason}, plus `note`
// when the session had already ended.
Result<json::Value> HandleCloseSession(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);

}  // namespace corvaneld::work
