/*
 * Turns a send_message request into one stored agent message and one event. The request is checked
 * and its body decoded first, so a malformed one is refused before a transaction is opened. Inside
 * the transaction the sender's session row supplies the run, and the message and its event are
 * then written under that run.
 */
#include "work/messages.h"

#include <string>
#include <string_view>

#include "db/jsonb.h"
#include "rpc/codes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::work {

using toolkit::appendEvent;
using toolkit::newID;
using toolkit::nowString;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kInsertMessage[] =
    "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, kind, state, "
    "payload_json, created_at, updated_at) VALUES ($1::text, $2::text, $3::text, "
    "'agent_message', 'completed', $4::jsonb, $5::timestamptz, $5::timestamptz)";

Error notAnObject() {
  return rpc::NewError(rpc::codes::kInvalidTransition, "message body must be a JSON object");
}

Error invalidBodyJSON(std::string why) {
  return rpc::NewError(rpc::codes::kSchemaInvalid, "work.send_message body_json must be valid JSON",
                       json::Obj({{"error", std::move(why)}}));
}

// Only the four white space characters of JSON count. Empty text passes too, since nothing is
// found in it.
bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// One JSON value out of the text, followed by nothing but white space.
Result<json::Value> decodeOneValue(std::string_view text) {
  // The whole text is tried first, and that alone decides success; the later reads only pick the
  // error to report. For "{}{}" the first value ends at offset 2 and the rest is a value again, so
  // the answer is "unexpected trailing JSON value". For "{} x" the rest is no value, and the error
  // of the first attempt is handed on.
  json::ParseOptions whole;
  auto parsed = json::Parse(text, whole);
  if (parsed.ok()) return parsed;
  // The text is no single value: either the first value is bad, or something follows it.
  size_t end = 0;
  json::ParseOptions first;
  first.first_value_only = true;
  first.value_end = &end;
  auto head = json::Parse(text, first);
  if (!head.ok()) return invalidBodyJSON(head.error().text());
  const std::string_view rest = text.substr(end);
  if (!onlySpace(rest)) {
    json::ParseOptions next;
    next.first_value_only = true;
    if (json::Parse(rest, next).ok()) return invalidBodyJSON("unexpected trailing JSON value");
  }
  return invalidBodyJSON(parsed.error().text());
}

}  // namespace

Result<json::Value> sendMessageBody(const rpc::Envelope& envelope) {
  const json::Value* body = envelope.params.find("body");
  // Presence decides, not content: a body of null is refused as no object, and a good body wins
  // even when body_json is malformed.
  if (body != nullptr) {
    if (!body->is_object()) return notAnObject();
    return *body;
  }
  const json::Value* body_json = envelope.params.find("body_json");
  std::string text = "{}";
  if (body_json != nullptr) {
    // Only text can hold JSON; other values fail the way their kind reads: null and objects are
    // no JSON text, scalars and lists are no object.
    if (body_json->is_null() || body_json->is_object()) {
      return invalidBodyJSON("body_json must be a JSON string");
    }
    if (!body_json->is_string()) return notAnObject();
    text = body_json->as_string();
  }
  json::Value value = TRY(decodeOneValue(text));
  // Valid JSON of another kind, such as "[1,2]" or "7", gets here and is refused as
  // invalid_transition, while text that does not parse was already refused as schema_invalid.
  if (!value.is_object()) return notAnObject();
  return value;
}

Result<json::Value> HandleSendMessage(Context& ctx, db::Runner& runner,
                                      const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string kind = stringParam(envelope, "kind");
  // stringParam gives empty text for a value that is not a string as well, so this one test covers
  // absent, empty and wrongly typed parameters.
  if (session_id.empty() || kind.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "work.send_message requires session_id and kind");
  }
  const json::Value body = TRY(sendMessageBody(envelope));
  const json::Value payload = json::Obj({{"kind", kind}, {"body", body}});
  const db::Arg payload_arg = TRY(db::JSONBArg(payload));

  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    db::Row session =
        TRY(rowByID(ctx, tx, repository_id, "sessions", "session_id", session_id, true));
    // The run comes from the session row, not from the request, so a sender cannot name another
    // run. The session's state is not looked at.
    const std::string run_id = textForm(session, "run_id");
    const std::string message_id = TRY(newID("msg"));
    TRY(tx.Exec(ctx, kInsertMessage,
                {repository_id, message_id, run_id, payload_arg, nowString()}));
    // The event carries only the kind; the body stays in the message row.
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .message_id = message_id,
                     .actor_session_id = session_id,
                     .type = "message.sent",
                     .payload = json::Obj({{"kind", kind}})}));
    return json::Obj({{"message_id", message_id}});
  });
}

}  // namespace corvaneld::work
