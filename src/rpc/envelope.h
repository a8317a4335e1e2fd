#pragma once
// The request envelope (one JSON object per line), the response record and the RPC error through
// which every handler reports a client-visible failure. Pure functions on values: safe from any
// thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "rpc/codes.h"

namespace corvaneld {
class Context;
}  // namespace corvaneld

namespace corvaneld::rpc {

// The only envelope version this daemon speaks.
inline constexpr int64_t kSupportedEnvelopeVersion = 1;
// The longest request line, its line feed included.
inline constexpr size_t kMaxEnvelopeBytes = 8388608;

// One request. Handlers get it by value; daemon-internal callers build their own with an empty
// token and deadline_ms 0.
struct Envelope {
  int64_t schema_version = kSupportedEnvelopeVersion;
  std::string request_id;
  std::string method;
  // Always an object; numbers keep the exact decimal text the client wrote.
  json::Value params = json::Value::EmptyObject();
  // Empty when absent or null.
  std::string capability_token;
  // 0 when absent. Validated and passed on; nothing acts on it.
  int64_t deadline_ms = 0;
};

// A result that never changes, kept with its compact JSON text so that it is written only once.
struct EncodedData {
  json::Value value;
  std::string text;
};

// One answer. `data` is the handler's result object, or {code, message, details} on failure.
struct Response {
  int64_t schema_version = kSupportedEnvelopeVersion;
  std::string request_id;
  bool ok = false;
  json::Value data = json::Value::EmptyObject();
  // When set, the data in place of `data`, sent as its text (shared by every response that
  // carries the same unchanging result).
  std::shared_ptr<const EncodedData> encoded_data;
  // Decimal id of the audit row; left out of the JSON when empty.
  std::string audit_id;
};

// A request whose values would take more than the memory budget grants
// (request_budget_exhausted).
inline constexpr char kErrRequestBudget[] =
    "daemon RPC request refused: the daemon's request memory budget is exhausted";

// Charges `bytes` that the answer being built will hold to the request's share of the memory
// budget (the context's charge; nothing to charge when it has none), before they are allocated.
// The share is given back once the answer has been written. Only the thread that runs the
// request may charge it. Refused: request_budget_exhausted "daemon RPC answer refused: its %d
// bytes do not fit the daemon's request memory budget now", details answer_bytes.
Status ChargeAnswer(Context& ctx, size_t bytes);

// Parses and validates one request line (only its first JSON value is read). With `charge`,
// the parsed values are charged to it as they are built; a refusal fails with kErrRequestBudget.
Result<Envelope> DecodeEnvelope(std::string_view line, json::MemoryCharge* charge = nullptr);
// The field checks alone, on an already decoded object; `params` is moved out of it.
Result<Envelope> EnvelopeFromMap(json::Value object);

// The envelope's integer reader: exact decimal text that is a whole signed 64-bit integer, a
// native integer, or a double without fraction that converts back to itself. Anything else
// (7.0 written as text, 7e0, text, booleans, null, lists, objects) is no integer.
std::optional<int64_t> intValue(const json::Value& v);

// The RPC error is made by NewError from one of the named codes (rpc/codes.h): code, message,
// details (null when absent); its text is the message alone and its exit code 10.

// ok true; a null result becomes an empty object.
Response OKResponse(std::string request_id, json::Value data, std::string audit_id = {});
// ok false; an error that is or wraps an RPC error gives that error's code, message and details,
// anything else becomes internal_error with the failure's text.
Response ErrorResponse(std::string request_id, const Error& error, std::string audit_id = {});

// The response as a record: schema_version, request_id, ok, data, audit_id (when non-empty).
json::Value ResponseValue(const Response& response);
// Compact JSON of the response without the line feed. Fails only for values JSON cannot hold.
Result<std::string> EncodeResponse(const Response& response);
// The same text given to `sink` in pieces, so that a large answer is never held twice; a value
// JSON cannot hold fails before anything reaches the sink.
Status WriteResponse(const Response& response, json::TextSink& sink);

}  // namespace corvaneld::rpc
