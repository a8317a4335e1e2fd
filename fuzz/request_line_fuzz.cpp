// What a client sends on one connection, handled the way the server handles its lines: split at
// line feeds (one carriage return before the feed dropped, a last line may end without one),
// blanks trimmed at both ends, blank lines skipped, each line decoded into an envelope and
// answered (a decoding failure with an error response, anything else through the server's own
// request handling: request ids, handshake, method table, authorization, route), and the
// response encoded as one line. No database and no socket: a fresh server per input, an
// allow-all authorizer, an audit recorder that hands back the request id as the audit id (any
// text, so the audit_id field meets every escape), and handlers that echo the envelope for half
// of the method table (the other half has none, as a method without a handler would).
//
// The fresh server starts with a handshake already made for the connection id "@", which clients
// on unbound sockets share: an input of even length comes from such a client and reaches every
// method without a hello line of its own, an input of odd length from a peer that must say hello
// first. The method description is a large fixed table that the server's tests check, so only
// the first "daemon.describe" line of an input is served (later ones are dropped as if never
// sent) and inputs spend their time on what they control.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "rpc/envelope.h"
#include "rpc/methods.h"
#include "rpc/server.h"

namespace corvaneld::fuzz {
namespace {

// The lines of a connection's input, as the server's line reader cuts them.
std::vector<std::string_view> Lines(std::string_view in) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t lf = in.find('\n', pos);
    size_t end = lf == std::string_view::npos ? in.size() : lf;
    std::string_view line = in.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = lf == std::string_view::npos ? in.size() : lf + 1;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

class RequestIdRecorder : public rpc::AuditRecorder {
 public:
  Result<std::string> RecordRPC(Context&, const rpc::Envelope& envelope, const rpc::AuthContext&,
                                const rpc::Response&) override {
    return envelope.request_id;
  }
};

Result<json::Value> Echo(Context&, const rpc::Envelope& env) {
  return json::Obj({{"method", env.method},
                    {"request_id", env.request_id},
                    {"params", env.params},
                    {"capability_token", env.capability_token},
                    {"deadline_ms", json::Value(static_cast<long long>(env.deadline_ms))}});
}

void CheckEnvelope(const rpc::Envelope& env, std::string_view line) {
  Check(env.schema_version == rpc::kSupportedEnvelopeVersion, "decoded envelope version", line);
  Check(!env.request_id.empty() && !env.method.empty(), "decoded envelope without id or method",
        line);
  Check(env.params.is_object(), "decoded params are not an object", line);
  Check(env.deadline_ms >= 0, "decoded deadline is negative", line);
}

// The response line: one line of JSON that reads back as the response it was made from.
void CheckResponse(const rpc::Response& response, std::string_view line) {
  Result<std::string> text = rpc::EncodeResponse(response);
  Check(text.ok(), "response cannot be encoded", line);
  // The encoder writes the fields itself; it must give the bytes of the response record.
  Result<std::string> record = json::Write(rpc::ResponseValue(response));
  Check(record.ok() && *record == *text, "encoded response differs from its record", *text);
  for (char c : *text) {
    Check(static_cast<unsigned char>(c) >= 0x20, "response text holds a control character", *text);
  }
  Result<json::Value> back = json::Parse(*text);
  Check(back.ok() && back->is_object(), "response text is not a JSON object", *text);
  const json::Value* id = back->find("request_id");
  const json::Value* ok = back->find("ok");
  const json::Value* data = back->find("data");
  Check(id && id->is_string() && id->as_string() == response.request_id,
        "response request_id does not read back", *text);
  Check(ok && ok->is_bool() && ok->as_bool() == response.ok, "response ok does not read back",
        *text);
  const json::Value* audit = back->find("audit_id");
  Check(response.audit_id.empty() ? audit == nullptr
                                  : audit && audit->is_string() &&
                                        audit->as_string() == response.audit_id,
        "response audit_id does not read back", *text);
  const json::Value& sent = response.encoded_data ? response.encoded_data->value : response.data;
  Result<json::Value> want = json::Parse(*json::Write(sent));
  Check(data && data->is_object() && want.ok() && *data == *want,
        "response data does not read back", *text);
  if (!response.ok) {
    const json::Value* code = data->find("code");
    const json::Value* message = data->find("message");
    Check(code && code->is_string() && !code->as_string().empty() && message &&
              message->is_string() && data->find("details") != nullptr,
          "error response without code, message and details", *text);
  }
}

}  // namespace
}  // namespace corvaneld::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvaneld;
  using fuzz::Check;
  static Context root;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The request-id and handshake sets only grow, so every input starts from a new server.
  rpc::Server server;
  server.markHandshake("@");
  server.set_audit_recorder(std::make_shared<fuzz::RequestIdRecorder>());
  const std::string conn_id = size % 2 == 0 ? "@" : "/tmp/client.sock";
  // Handlers for every other method of the table, registered as their names come up (filling
  // the whole map for every input would cost more than the input's own work).
  static const std::map<std::string, bool, std::less<>> has_handler = [] {
    std::map<std::string, bool, std::less<>> m;
    const auto& entries = rpc::methodEntries();
    for (size_t i = 0; i < entries.size(); i++) m[entries[i].method] = i % 2 == 0;
    return m;
  }();

  bool served_describe = false;
  for (std::string_view raw : fuzz::Lines(input)) {
    std::string_view line = fuzz::Trim(raw);
    if (line.empty()) continue;
    Result<rpc::Envelope> env = rpc::DecodeEnvelope(line);
    rpc::Response response;
    if (env.ok()) {
      fuzz::CheckEnvelope(*env, line);
      if (env->method == "daemon.describe") {
        if (served_describe) continue;
        served_describe = true;
      }
      auto it = has_handler.find(env->method);
      if (it != has_handler.end() && it->second && !server.HasHandler(env->method)) {
        server.Register(env->method, fuzz::Echo);
      }
      response = server.handle(root, *env, conn_id, true);
      Check(response.request_id == env->request_id, "response names another request", line);
    } else {
      const Error* rpc = env.error().AsRpc();
      Check(rpc != nullptr && (rpc->code() == "schema_invalid" ||
                               rpc->code() == "version_incompatible"),
            "decoding failed with an unexpected error", line);
      response = rpc::ErrorResponse("", env.error());
    }
    fuzz::CheckResponse(response, line);
  }
  return 0;
}
