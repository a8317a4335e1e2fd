// A supervisor program's event lines through the reader and normaliser that supervise.report
// applies before anything is recorded: the JSON-lines text cut into objects, each object checked
// and given its defaults, once as a batch event and once as a single one. Every refusal must be a
// schema_invalid answer; an accepted event has a known type, someone to apply it to, an object
// payload, and writes as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "supervisor/report.h"

namespace corvaneld::fuzz {
namespace {

void CheckRefusal(const Error& e, std::string_view input) {
  const Error* rpc = e.AsRpc();
  Check(rpc != nullptr && rpc->code() == "schema_invalid", "a refusal is not schema_invalid",
        input);
}

void CheckEvent(const json::Value& raw, std::string_view session, size_t index,
                std::string_view input) {
  Result<supervisor::superviseReportEvent> event =
      supervisor::normalizeSuperviseReportEvent(raw, session, "", index);
  if (!event.ok()) {
    CheckRefusal(event.error(), input);
    return;
  }
  Check(supervisor::isSuperviseReportEventType(event->EventType), "unknown event type accepted",
        input);
  Check(!event->SessionID.empty() || !event->SupervisorID.empty(),
        "an event names no session and no supervisor", input);
  Check(event->Payload.is_map(), "an event payload is not an object", input);
  Check(json::Write(event->Payload).ok(), "an event payload cannot be written", input);
}

}  // namespace
}  // namespace corvaneld::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvaneld;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<json::Array> events = supervisor::parseHelperEvents(json::Value(std::string(input)));
  if (!events.ok()) {
    fuzz::CheckRefusal(events.error(), input);
    return 0;
  }
  for (size_t i = 0; i < events->size(); ++i) {
    const json::Value& raw = (*events)[i];
    fuzz::Check(raw.is_map(), "a parsed event line is not an object", input);
    // The batch form (1-based index) with no default, and the single form with a session.
    fuzz::CheckEvent(raw, "", i + 1, input);
    fuzz::CheckEvent(raw, "sess_fuzz", 0, input);
  }
  // The same objects as the list form of a batch.
  Result<json::Array> listed = supervisor::parseHelperEvents(json::Value(*events));
  fuzz::Check(listed.ok() && listed->size() == events->size(), "a list of objects is refused",
              input);
  return 0;
}
