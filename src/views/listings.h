#pragma once
// Flat listings of a repository's runs, sessions, jobs, artifacts and workflow snapshots, and
// "why", the events that name an identifier. One statement each on the shared runner, outside
// any transaction; every filter and the limit are bound as parameters. Any thread.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::views {

Result<json::Value> HandleListRuns(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);
Result<json::Value> HandleListSessions(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);
Result<json::Value> HandleListJobs(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);
Result<json::Value> HandleListArtifacts(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);
Result<json::Value> HandleListWorkflows(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope);
Result<json::Value> HandleWhy(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);

// A LIKE pattern (for ESCAPE '\') that matches text holding `literal` anywhere, with "%", "_"
// and "\" of the literal matching only themselves.
std::string containsPattern(std::string_view literal);

}  // namespace corvaneld::views
