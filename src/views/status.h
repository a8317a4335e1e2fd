#pragma once
// The status document: where a repository, or one run of it, stands (runs, job counts, sessions
// with their lane attestation, open blockers and human checkpoints, verdicts, claimable and
// blocked work, process health, stalled supervisors and, for a run, its phases and the
// auto-finalize dry run) and the ordered next actions derived from it. Only reads, statement by
// statement on the shared runner outside any transaction; the lane attestation and the stale
// artifacts probe look at the daemon's host (signal 0, files beneath the run's repository).
// The sections are shared with the dashboards and the run detail. Any thread.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::views {

Result<json::Value> HandleStatus(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);

// Section readers. Each covers the repository, narrowed to the run when `run_id` is not empty.
Result<json::Value> statusRuns(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                               std::string_view run_id);
Result<json::Value> statusJobCounts(Context& ctx, db::Queryer& runner,
                                    std::string_view repository_id, std::string_view run_id);
// The sessions with the columns of their attached supervisor (supervisor_id, pid and the
// recorded start token as supervisor_pid_start_time), without the lane attestation.
Result<db::Rows> statusSessionRows(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id, std::string_view run_id);
// statusSessionRows with lane_attestation and lane_attestation_reason, the start token left out.
Result<json::Value> statusSessions(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id, std::string_view run_id);
// Open blockers; `severity` "" for every severity.
Result<json::Value> statusBlockers(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id, std::string_view run_id,
                                   std::string_view severity);
Result<json::Value> statusLatestNonAccepting(Context& ctx, db::Queryer& runner,
                                             std::string_view repository_id,
                                             std::string_view run_id);
Result<json::Value> statusVerdictsByPosture(Context& ctx, db::Queryer& runner,
                                            std::string_view repository_id,
                                            std::string_view run_id);
Result<json::Value> statusClaimableJobs(Context& ctx, db::Queryer& runner,
                                        std::string_view repository_id, std::string_view run_id);
Result<json::Value> statusBlockedDownstreamJobs(Context& ctx, db::Queryer& runner,
                                                std::string_view repository_id,
                                                std::string_view run_id);
// Without a run: four zero counts and no query.
Result<json::Value> statusProcessHealth(Context& ctx, db::Queryer& runner,
                                        std::string_view repository_id, std::string_view run_id);
// The process health counts over every process execution of the repository (`run_id` "") or of
// one run, always queried.
Result<json::Value> processHealthCounts(Context& ctx, db::Queryer& runner,
                                        std::string_view repository_id, std::string_view run_id);
Result<bool> statusHasLostSupervisorHeldLease(Context& ctx, db::Queryer& runner,
                                              std::string_view repository_id,
                                              std::string_view run_id);
// True when a required expected artifact of a job whose lease ran out exists beneath the run's
// repository. The jobs looked at: claimed, running or stale_lease through their current lease
// when it has expired or is active and overdue, and stale_lease jobs through an expired lease of
// their own; a job claimed again under a new lease is never matched through its old one. Paths
// resolve as the recovery sweep resolves them (relative, inside the repository, outside
// .corvanel) and are looked at beneath the root without following a symbolic link; any other
// path is skipped, never looked at.
Result<bool> statusHasStaleLeasesWithOnDiskArtifacts(Context& ctx, db::Queryer& runner,
                                                     std::string_view repository_id,
                                                     std::string_view run_id);
Result<json::Value> statusSupervisorStalls(Context& ctx, db::Queryer& runner,
                                           std::string_view repository_id, std::string_view run_id);

// The expected artifacts column read as a list of objects.
std::vector<json::Value> statusExpectedArtifacts(const db::Value& value);
// The run's workflow document, {} when the run or its snapshot row is missing.
Result<json::Value> statusWorkflowForRun(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id, std::string_view run_id);

// The next actions, in the fixed order of their conditions, each identifier once.
// `autoFinalize` is null when there is no dry run.
json::Value statusNextActions(const json::Value& claimable, const json::Value& openBlockers,
                              const json::Value& humanCheckpoints,
                              const json::Value& nonAcceptingVerdicts, bool hasOrphanSupervisor,
                              bool hasStaleLeases, const json::Value& processHealth,
                              const json::Value& supervisorStalls, const json::Value& autoFinalize);

// The lane attestation of a session row that carries its attached supervisor's supervisor_id,
// pid and supervisor_pid_start_time (null without one): "attested" when that process is alive
// and, when a start token was recorded, still has it; otherwise "unattested" with
// "no_attached_supervisor" or "pid_gone".
struct LaneAttestation {
  std::string state;
  json::Value reason;  // null or text
};
LaneAttestation laneAttestation(const db::Row& session);

}  // namespace corvaneld::views
