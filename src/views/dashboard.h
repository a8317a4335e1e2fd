#pragma once
// The dashboards: "dashboard" sums one run of a repository (given, or the newest) up in counts
// and short lists; "dashboard.all" surveys every registered repository with a repository-wide
// status, the stale leases of its running and blocked runs and the progress of its unfinished
// runs, marking only the repository whose reading fails as degraded. Only reads, statement by
// statement on the shared runner outside any transaction. Any thread.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::views {

Result<json::Value> HandleDashboard(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope);
Result<json::Value> HandleDashboardAll(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);

// The status of the whole repository as the survey shows it: no supervisor stalls, dry run or
// phases, sessions without their process, blockers without payload and creation time, process
// health over every execution of the repository, and next actions from those sections alone.
Result<json::Value> dashboardAllStatus(Context& ctx, db::Queryer& runner,
                                       std::string_view repository_id);
// Open blockers without created_at and payload_json; `severity` "" for every severity.
Result<json::Value> dashboardAllBlockers(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id, std::string_view severity);
Result<json::Value> dashboardAllProcessHealth(Context& ctx, db::Queryer& runner,
                                              std::string_view repository_id);
// One entry per running or blocked run; nothing is expired or locked first.
Result<json::Value> dashboardAllStaleLeases(Context& ctx, db::Queryer& runner,
                                            std::string_view repository_id);
Result<json::Value> dashboardAllStaleLeasesForRun(Context& ctx, db::Queryer& runner,
                                                  std::string_view repository_id,
                                                  std::string_view run_id);
// One entry per unfinished or paused run: its phases, auto-finalize dry run and stalls.
Result<json::Value> dashboardAllRunProgress(Context& ctx, db::Queryer& runner,
                                            std::string_view repository_id);

}  // namespace corvaneld::views
