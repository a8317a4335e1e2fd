/*
 * Turns one request line into a checked Envelope, and a Response into one compact JSON object.
 * Decoding parses the first value with its numbers kept as text, then EnvelopeFromMap checks the
 * fields in a fixed order and returns the first failure. On the way out, OKResponse and
 * ErrorResponse fill a Response and WriteResponse sends it to a sink piece by piece.
 * EncodeResponse runs the same path into a string, while ResponseValue builds the equivalent
 * record and must stay in step with WriteResponse.
 */
#include "rpc/envelope.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "base/context.h"
#include "base/format.h"

namespace corvaneld::rpc {

namespace {

Error SchemaInvalid(const char* message) { return NewError(codes::kSchemaInvalid, message); }

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::optional<int64_t> intValue(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const json::Number& n = v.as_number();
  switch (n.kind) {
    case json::NumberKind::kInt:
      return n.i;
    case json::NumberKind::kText: {
      // The whole text must be a base-10 integer: 7.0 and 7e0 are numbers, not integers.
      int64_t out = 0;
      const char* first = n.text.data();
      const char* last = first + n.text.size();
      auto [ptr, ec] = std::from_chars(first, last, out, 10);
      // Parsing stops at the first character that is not a digit, so "7e0" reads 7 and leaves ptr
      // at the 'e', which refuses it. "9223372036854775808" is all digits but sets ec to out of
      // range.
      if (ec != std::errc() || ptr != last || n.text.empty()) return std::nullopt;
      return out;
    }
    case json::NumberKind::kDouble: {
      double d = n.d;
      // Infinity equals its own truncation, so the finiteness test is needed beside the
      // comparison.
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      // [-2^63, 2^63): the doubles whose conversion to int64 is defined and exact.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

Result<Envelope> DecodeEnvelope(std::string_view line, json::MemoryCharge* charge) {
  json::ParseOptions options;
  // Keeping the text lets intValue tell a schema_version of 1 from 1.0 or 1e0, and brings long
  // decimals in params to the handler unrounded.
  options.exact_numbers = true;
  options.first_value_only = true;
  options.charge = charge;
  Result<json::Value> parsed = json::Parse(line, options);
  // The budget refusal is recognised by its text and must be tested first, since the next check
  // would report it as invalid JSON.
  if (!parsed.ok() && parsed.error().text() == json::kErrParseBudget) {
    return NewError(codes::kRequestBudgetExhausted, kErrRequestBudget);
  }
  // Lists, strings, numbers and booleans parse well but share the message for broken JSON. Only
  // null and {} go on to the next check and its different message.
  if (!parsed.ok() || !(parsed->is_null() || parsed->is_object())) {
    return SchemaInvalid("daemon RPC body is not valid JSON");
  }
  if (parsed->is_null() || parsed->as_object().empty()) {
    return SchemaInvalid("daemon RPC body must be a JSON object");
  }
  return EnvelopeFromMap(std::move(parsed).value());
}

Result<Envelope> EnvelopeFromMap(json::Value object) {
  Envelope env;
  const json::Value* version = object.find("schema_version");
  std::optional<int64_t> v = version ? intValue(*version) : std::nullopt;
  // An absent version and one that is no integer both arrive here as nullopt. The error returns
  // the received value itself, or null when there was none.
  if (!v || *v != kSupportedEnvelopeVersion) {
    return NewError(codes::kVersionIncompatible, "daemon RPC envelope version is not supported",
                    json::Obj({{"supported_envelope", json::Arr({kSupportedEnvelopeVersion})},
                               {"received", version ? *version : json::Value()}}));
  }
  env.schema_version = *v;

  const json::Value* request_id = object.find("request_id");
  // A NUL could not be written to the audit log, and nothing that can't be audited may run.
  if (!request_id || !request_id->is_string() || request_id->as_string().empty() ||
      HasNul(request_id->as_string())) {
    return SchemaInvalid("daemon RPC request_id must be a non-empty string");
  }
  env.request_id = request_id->as_string();

  const json::Value* method = object.find("method");
  if (!method || !method->is_string() || method->as_string().empty() ||
      HasNul(method->as_string())) {
    return SchemaInvalid("daemon RPC method must be a non-empty string");
  }
  env.method = method->as_string();

  // params may be most of an 8 MiB line: it is moved out of the decoded object, never copied.
  // `object` is this function's own copy, so its member may be taken.
  json::Value* params = const_cast<json::Value*>(object.find("params"));
  if (!params || !params->is_object()) {
    return SchemaInvalid("daemon RPC params must be a JSON object");
  }
  // The checks that follow look up other members, so the moved-from one is not read again.
  env.params = std::move(*params);

  const json::Value* token = object.find("capability_token");
  // A null token counts as absent, but a null deadline_ms below is refused, because intValue gives
  // nothing for null.
  if (token && !token->is_null()) {
    if (!token->is_string()) {
      return SchemaInvalid("daemon RPC capability_token must be a string when present");
    }
    env.capability_token = token->as_string();
  }

  const json::Value* deadline = object.find("deadline_ms");
  if (deadline) {
    std::optional<int64_t> d = intValue(*deadline);
    if (!d || *d < 0) return SchemaInvalid("daemon RPC deadline_ms must be a non-negative integer");
    env.deadline_ms = *d;
  }
  return env;
}

Response OKResponse(std::string request_id, json::Value data, std::string audit_id) {
  Response r;
  r.request_id = std::move(request_id);
  r.ok = true;
  r.data = data.is_null() ? json::Value::EmptyObject() : std::move(data);
  r.audit_id = std::move(audit_id);
  return r;
}

Response ErrorResponse(std::string request_id, const Error& error, std::string audit_id) {
  Response r;
  r.request_id = std::move(request_id);
  r.ok = false;
  // AsRpc also finds an RPC error beneath wrapping, and the text added by the wrapping is dropped:
  // "load run: run not found" is answered as "run not found".
  if (const Error* rpc = error.AsRpc()) {
    r.data =
        json::Obj({{"code", rpc->code()}, {"message", rpc->text()}, {"details", rpc->details()}});
  } else {
    r.data = json::Obj({{"code", std::string(codes::kInternalError.text())},
                        {"message", error.text()},
                        {"details", nullptr}});
  }
  r.audit_id = std::move(audit_id);
  return r;
}

json::Value ResponseValue(const Response& response) {
  // A Record keeps its fields in the order they are added, so this order must match the one
  // WriteResponse spells out.
  json::Record rec;
  rec.reserve(5);
  rec.emplace_back("schema_version", json::Value(static_cast<long long>(response.schema_version)));
  rec.emplace_back("request_id", response.request_id);
  rec.emplace_back("ok", response.ok);
  if (response.encoded_data) {
    rec.emplace_back("data", response.encoded_data->value);
  } else {
    rec.emplace_back("data", response.data.is_null() ? json::Value::EmptyObject() : response.data);
  }
  if (!response.audit_id.empty()) rec.emplace_back("audit_id", response.audit_id);
  return json::Value(std::move(rec));
}

Status ChargeAnswer(Context& ctx, size_t bytes) {
  json::MemoryCharge* charge = ctx.memory_charge();
  if (charge == nullptr || charge->Charge(bytes)) return OkStatus();
  return NewError(
      codes::kRequestBudgetExhausted,
      Sprintf("daemon RPC answer refused: its %d bytes do not fit the daemon's request memory "
              "budget now",
              static_cast<int64_t>(bytes)),
      json::Obj({{"answer_bytes", static_cast<int64_t>(bytes)}}));
}

namespace {

class StringTextSink : public json::TextSink {
 public:
  bool Put(std::string_view text) override {
    out.append(text);
    return true;
  }
  std::string out;
};

// Puts `prefix` ahead of the first text it passes on.
class PrefixedSink : public json::TextSink {
 public:
  PrefixedSink(std::string prefix, json::TextSink& next)
      : prefix_(std::move(prefix)), next_(next) {}
  bool Put(std::string_view text) override {
    if (!prefix_.empty()) {
      // The prefix is cleared only after the next sink has taken it. From then on it is empty and
      // each piece passes straight through.
      if (!next_.Put(prefix_)) return false;
      prefix_ = std::string();
    }
    return next_.Put(text);
  }

 private:
  std::string prefix_;
  // Held by reference, so the wrapped sink must outlive this one.
  json::TextSink& next_;
};

}  // namespace

// The same bytes as writing ResponseValue, without copying `data` into a record first: for a
// large result the copy cost more than the writing.
Status WriteResponse(const Response& response, json::TextSink& sink) {
  // Both ids are encoded before the first Put, so a failure on either leaves the sink untouched.
  const std::string request_id = TRY(json::Write(json::Value(response.request_id)));
  std::string tail;
  if (!response.audit_id.empty()) {
    tail.append(",\"audit_id\":").append(TRY(json::Write(json::Value(response.audit_id))));
  }
  tail.push_back('}');
  std::string head = "{\"schema_version\":" + std::to_string(response.schema_version);
  head.append(",\"request_id\":").append(request_id);
  head.append(response.ok ? ",\"ok\":true,\"data\":" : ",\"ok\":false,\"data\":");
  // Prepared text is sent without being parsed or compared, so whoever fills EncodedData must keep
  // `text` equal to the compact JSON of `value`. Null data is sent as {}, as in ResponseValue.
  if (response.encoded_data || response.data.is_null()) {
    head.append(response.encoded_data ? std::string_view(response.encoded_data->text) : "{}");
    head.append(tail);
    if (!sink.Put(head)) return Error::Text(json::kErrSinkRefused);
    return OkStatus();
  }
  // The head goes out with the data's first piece: a value that cannot be written leaves the
  // sink untouched.
  PrefixedSink data_sink(std::move(head), sink);
  // For request "r" with audit id "7", the sink gets
  // {"schema_version":1,"request_id":"r","ok":true,"data": joined to the first piece of the data,
  // then the remaining pieces, and last ,"audit_id":"7"}.
  TRY(json::WriteTo(response.data, data_sink));
  if (!sink.Put(tail)) return Error::Text(json::kErrSinkRefused);
  return OkStatus();
}

Result<std::string> EncodeResponse(const Response& response) {
  StringTextSink sink;
  // A failure returns here, so partly written text is never handed to the caller.
  TRY(WriteResponse(response, sink));
  return std::move(sink.out);
}

}  // namespace corvaneld::rpc
