#pragma once
// Escalations: blockers that wait for a person (every human checkpoint, and every blocker of one
// of the escalation kinds whatever its severity), listed, shown and resolved by an operator.
// They have no table of their own; they are a view over `blockers`. Handlers may run on any
// thread; the reads run outside any transaction, the resolution in one transaction of its own.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::recovery {

// escalation.list. Parameters: repository_id, run_id (optional), state ("open" by default,
// "resolved", "canceled" or "all"), limit (100, at most 1000). Result: {repository_id, run_id,
// state, count, escalations}, oldest first.
Result<json::Value> HandleEscalationList(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope);

// escalation.show. Parameters: repository_id, escalation_id (or blocker_id). Result:
// {escalation}.
Result<json::Value> HandleEscalationShow(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope);

// escalation.resolve. Parameters: repository_id, escalation_id (or blocker_id), decision_id and
// resolution_note (optional). Marks an open escalation resolved, keeps the decision reference
// and note in the blocker's payload and appends "escalation.resolved"; nothing else changes (a
// human checkpoint's job stays waiting_human). Result: {status "resolved", escalation} as read
// after the commit.
Result<json::Value> HandleEscalationResolve(Context& ctx, db::Runner& runner,
                                            const rpc::Envelope& envelope);

// The escalation object of one row of the escalation query: its 17 keys.
json::Value shapeEscalation(const db::Row& row);

}  // namespace corvaneld::recovery
