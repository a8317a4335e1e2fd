#pragma once
// supervise.start, supervise.send and supervise.stop: launching a session's lane command as a
// supervised agent process, delivering a claimed work packet to its standard input, and ending
// it with signals. Starting works in three transactions around a launch that holds none; delivery
// and stopping each work in two transactions around the write to the pipe or the wait for the
// processes to end, which hold no transaction (both are bounded and end early when the daemon
// shuts down); deliveries and stops for one session in this daemon take turns. Any thread.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"
#include "supervisor/transport.h"

namespace corvaneld::supervisor {

// The session's lane settings for a start; the refusals of a lane are invalid_transition.
Result<supervisionStartConfig> loadSupervisionStartConfig(Context& ctx, db::Queryer& runner,
                                                          std::string_view repository_id,
                                                          std::string_view session_id);
// The lane object of a workflow document ({} when absent).
json::Value laneConfig(const json::Value& workflow, std::string_view lane_id);
Result<std::vector<std::string>> commandArray(const json::Value& lane);
Result<std::string> supervisionTransport(const json::Value& lane);
Result<std::string> supervisionStdinDelivery(const json::Value& lane, std::string_view transport);

// supervise.start, supervise.send, supervise.stop (capability claim).
Result<json::Value> HandleSuperviseStart(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope);
Result<json::Value> HandleSuperviseSend(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);
Result<json::Value> HandleSuperviseStop(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);

// Each handler acts outside the database (the launch, the write into the pipe, the signals of a
// stop) only once the rows it wrote before are on disk (toolkit::payOwedFlush). Tests: `hook` is
// called with the request's context just before each such act, naming it ("launch", "write",
// "signal"); null for none.
using OutsideActHook = void (*)(Context& ctx, std::string_view act);
void SetOutsideActHookForTesting(OutsideActHook hook);

}  // namespace corvaneld::supervisor
