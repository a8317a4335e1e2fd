#pragma once
// work.send_message: a session leaves a free-form message (a kind word and a JSON object body) in
// its run's record, stored as an agent message that is born completed, so nothing ever claims
// it, with a "message.sent" event naming the sender. It needs no lease. The body is checked
// before any database work. Handlers may run on any thread, each with its own transaction.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::work {

// Parameters: repository_id, session_id, kind, body (object) or body_json (text holding one
// object; "{}" when neither is given). Result: {message_id}.
Result<json::Value> HandleSendMessage(Context& ctx, db::Runner& runner,
                                      const rpc::Envelope& envelope);

// The message body of the request: `body` when present (it must be an object), else the one
// object that `body_json` holds (numbers keep their exact text), else the empty object.
Result<json::Value> sendMessageBody(const rpc::Envelope& envelope);

}  // namespace corvaneld::work
