#include "views/dashboard.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "toolkit/next_actions.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"
#include "views/prefetch.h"
#include "views/progress.h"
#include "views/status.h"

namespace corvaneld::views {

using toolkit::collectRows;
using toolkit::intFrom;
using toolkit::NextAction;
using toolkit::nextActions;
namespace {

// How many repositories dashboard.all reads at once.
constexpr size_t kSurveyThreads = 4;

// The newest run; runs created in the same instant are told apart by their id.
constexpr std::string_view kNewestRun =
    "SELECT r.run_id FROM corvaneld.runs r WHERE r.repository_id = $1::text "
    "ORDER BY r.created_at DESC, r.run_id COLLATE \"C\" DESC LIMIT 1";

// States that no job is in produce no row, so they are missing from the answer rather than shown
// as 0.
constexpr std::string_view kRunJobStates =
    "SELECT state, COUNT(*) AS c FROM corvaneld.jobs WHERE repository_id = $1::text AND "
    "run_id = $2::text GROUP BY state";

constexpr std::string_view kRunVerdicts =
    "SELECT verdict, COUNT(*) AS c FROM corvaneld.verdicts WHERE repository_id = $1::text AND "
    "run_id = $2::text GROUP BY verdict";

// Grouped by kind, not by severity: two open blockers of kind question, one blocked and one
// warning, give {"question":2}. Resolved ones are filtered out before the count.
constexpr std::string_view kRunOpenBlockerKinds =
    "SELECT blocker_kind, COUNT(*) AS c FROM corvaneld.blockers WHERE repository_id = $1::text "
    "AND run_id = $2::text AND state = 'open' GROUP BY blocker_kind";

// The session's attached supervisor comes along for the lane attestation.
constexpr std::string_view kRunSessions =
    "SELECT s.session_id, s.role_id, s.lane_id, s.state, ps.supervisor_id, ps.pid, "
    "ps.pid_start_time AS supervisor_pid_start_time FROM corvaneld.sessions s "
    "LEFT JOIN corvaneld.process_supervisors ps ON ps.repository_id = s.repository_id AND "
    "ps.session_id = s.session_id AND ps.state = 'attached' "
    "WHERE s.repository_id = $1::text AND s.run_id = $2::text "
    "ORDER BY s.registered_at DESC, s.session_id COLLATE \"C\" DESC";

// The newest ten by event_id rather than by created_at, so events written in the same instant
// still have a definite order.
constexpr std::string_view kRecentEvents =
    "SELECT event_id, run_id, event_type, job_id, message_id, lease_id, created_at, payload_json "
    "FROM corvaneld.events WHERE repository_id = $1::text AND run_id = $2::text "
    "ORDER BY event_id DESC LIMIT 10";

// Only removed repositories are dropped; a disabled one is surveyed like an active one. The order
// by id decides the order of the entries in the answer.
constexpr std::string_view kRepositories =
    "SELECT repository_id, display_name, repo_root, state FROM corvaneld.repositories "
    "WHERE state != 'removed' ORDER BY repository_id COLLATE \"C\"";

// An empty second argument switches the severity filter off. The left join keeps a blocker that
// has no job, with null in workflow_job_id and job_state.
constexpr std::string_view kBriefBlockers =
    "SELECT b.blocker_id, b.run_id, b.job_id, b.session_id, b.severity, b.blocker_kind, "
    "b.description, b.state, j.workflow_job_id, j.state AS job_state FROM corvaneld.blockers b "
    "LEFT JOIN corvaneld.jobs j ON j.repository_id = b.repository_id AND j.job_id = b.job_id "
    "WHERE b.repository_id = $1::text AND b.state = 'open' AND "
    "($2::text = '' OR b.severity = $2::text) "
    "ORDER BY b.created_at, b.blocker_id COLLATE \"C\"";

constexpr std::string_view kStaleRuns =
    "SELECT run_id FROM corvaneld.runs WHERE repository_id = $1::text AND "
    "state IN ('running', 'blocked') ORDER BY created_at, run_id COLLATE \"C\"";

// The job's current lease and every expired lease it has had.
constexpr std::string_view kStaleLeaseRows =
    "SELECT j.job_id, j.workflow_job_id, j.state AS job_state, j.write_scope_json, l.lease_id, "
    "l.owner_session_id, l.expires_at, l.released_at, l.release_reason, qm.message_id, "
    "qm.state AS message_state FROM corvaneld.jobs j "
    "LEFT JOIN corvaneld.leases l ON l.repository_id = j.repository_id AND "
    "(l.lease_id = j.current_lease_id OR (l.resource_id = j.job_id AND l.state = 'expired')) "
    "LEFT JOIN corvaneld.queue_messages qm ON qm.repository_id = j.repository_id AND "
    "qm.message_id = j.current_message_id "
    "WHERE j.repository_id = $1::text AND j.run_id = $2::text AND "
    "(j.state = 'stale_lease' OR l.state = 'expired') "
    "ORDER BY j.workflow_job_id COLLATE \"C\", l.expires_at";

// A pause brings in a run whatever its state, so a completed run with paused_at set is listed too.
// The workflow snapshot is an inner join: a run without its snapshot row has no entry.
constexpr std::string_view kProgressRuns =
    "SELECT r.run_id, r.state, w.workflow_json FROM corvaneld.runs r "
    "JOIN corvaneld.workflow_snapshots w ON w.repository_id = r.repository_id AND "
    "w.workflow_snapshot_id = r.workflow_snapshot_id "
    "WHERE r.repository_id = $1::text AND "
    "(r.state IN ('needs_branch_confirmation', 'ready', 'running', 'blocked') OR "
    "r.paused_at IS NOT NULL) ORDER BY r.created_at, r.run_id COLLATE \"C\"";

json::Value count(int64_t n) { return json::Value(static_cast<long long>(n)); }

// key column -> COUNT column `c`.
Result<json::Value> countsBy(Context& ctx, db::Queryer& runner, std::string_view sql,
                             const db::Args& args, std::string_view key) {
  const db::Rows rows = TRY(collectRows(ctx, runner, sql, args));
  json::Value out = json::Value::EmptyObject();
  for (const db::Row& row : rows) out[row.find(key)->second.TextForm()] = count(intFrom(row, "c"));
  return out;
}

Result<json::Value> runSessions(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                                std::string_view run_id) {
  const db::Rows rows = TRY(collectRows(ctx, runner, kRunSessions, {repository_id, run_id}));
  json::Value out = json::Value::EmptyArray();
  // The query also fetches the supervisor's id, pid and process start time, but these serve
  // laneAttestation alone; the answer carries just the resulting state.
  for (const db::Row& row : rows) {
    out.push_back(json::Obj({{"session_id", row.at("session_id").ToJson()},
                             {"role_id", row.at("role_id").ToJson()},
                             {"lane_id", row.at("lane_id").ToJson()},
                             {"state", row.at("state").ToJson()},
                             {"lane_attestation", json::Value(laneAttestation(row).state)}}));
  }
  return out;
}

// The sessions without their supervisor's process: supervisor_id is its only column.
Result<json::Value> briefSessions(Context& ctx, db::Queryer& runner,
                                  std::string_view repository_id) {
  const db::Rows rows = TRY(statusSessionRows(ctx, runner, repository_id, ""));
  json::Value out = json::Value::EmptyArray();
  for (const db::Row& row : rows) {
    json::Value session = db::RowToJson(row);
    // The two process columns are removed from the JSON copy, since statusSessionRows returns them
    // with each session.
    session.as_object().erase("pid");
    session.as_object().erase("supervisor_pid_start_time");
    out.push_back(std::move(session));
  }
  return out;
}

// Builds one stale-lease entry from a kStaleLeaseRows row, so each key in the loop must be a
// column of that query. One flag, repo_write, decides both the recovery policy and the advice,
// which keeps the two consistent: a job that writes to the repository is to be inspected by hand,
// any other may be reclaimed. The write scope itself is not copied into the entry.
json::Value staleEntry(const db::Row& row) {
  const bool repo_write = toolkit::isRepoWrite(row);
  json::Value entry = json::Value::EmptyObject();
  for (const char* key :
       {"job_id", "workflow_job_id", "job_state", "lease_id", "owner_session_id", "expires_at",
        "released_at", "release_reason", "message_id", "message_state"}) {
    entry[key] = row.at(key).ToJson();
  }
  entry["repo_write"] = json::Value(repo_write);
  entry["recovery_policy"] =
      json::Value(repo_write ? "manual_inspection_required" : "safe_to_reclaim_when_pending");
  entry["next_actions"] =
      repo_write
          ? nextActions(
                {NextAction::kInspectWorktreeAndArtifacts, NextAction::kDecideRequeueOrCancel})
          : nextActions({NextAction::kRegisterOrSelectSession, NextAction::kClaimAvailableWork});
  return entry;
}

// The three parts of one repository's entry, the first failure ending them. Their statements
// depend only on the repository and on the runs listed, so they go in two or three pipelines.
Status surveyRepository(Context& ctx, db::Runner& runner, std::string_view repository_id,
                        json::Value& entry) {
  // The parts are gathered in a separate value and moved into entry only once all three have
  // succeeded. A failure in the last one therefore leaves entry with just the fields the caller
  // put there, not with half a survey.
  json::Value parts = TRY(withPrefetch(ctx, runner, [&](db::Queryer& q) -> Result<json::Value> {
    json::Value out = json::Value::EmptyObject();
    out["status"] = TRY(dashboardAllStatus(ctx, q, repository_id));
    out["stale_leases"] = TRY(dashboardAllStaleLeases(ctx, q, repository_id));
    out["run_progress"] = TRY(dashboardAllRunProgress(ctx, q, repository_id));
    return out;
  }));
  for (const char* key : {"status", "stale_leases", "run_progress"}) {
    entry[key] = std::move(parts[key]);
  }
  return OkStatus();
}

}  // namespace

Result<json::Value> HandleDashboard(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  std::string run_id = toolkit::stringParam(envelope, "run_id");
  // Without a run id the newest run is taken. A given id is not looked up in the runs table, so an
  // unknown one is answered with its own id and empty sections instead of an error.
  if (run_id.empty()) {
    const db::Rows newest = TRY(collectRows(ctx, runner, kNewestRun, {repository_id}));
    if (newest.empty()) {
      // A repository without runs is no error. The same six keys are returned as for a real run,
      // with a null run_id, so a reader needs no special case for missing sections.
      return json::Obj({{"run_id", json::Value()},
                        {"jobs_by_state", json::Value::EmptyObject()},
                        {"verdicts_by_state", json::Value::EmptyObject()},
                        {"blockers", json::Value::EmptyObject()},
                        {"sessions", json::Value::EmptyArray()},
                        {"recent_events", json::Value::EmptyArray()}});
    }
    run_id = newest.front().at("run_id").TextForm();
  }
  // Built only now, because the fallback above may have replaced run_id. The repository must come
  // first and the run second, matching $1 and $2 in the queries that take these arguments.
  const db::Args args = {repository_id, run_id};
  json::Value out = json::Obj({{"run_id", json::Value(run_id)}});
  out["jobs_by_state"] = TRY(countsBy(ctx, runner, kRunJobStates, args, "state"));
  out["verdicts_by_state"] = TRY(countsBy(ctx, runner, kRunVerdicts, args, "verdict"));
  out["blockers"] = TRY(countsBy(ctx, runner, kRunOpenBlockerKinds, args, "blocker_kind"));
  out["sessions"] = TRY(runSessions(ctx, runner, repository_id, run_id));
  out["recent_events"] = db::RowsToJson(TRY(collectRows(ctx, runner, kRecentEvents, args)));
  return out;
}

Result<json::Value> dashboardAllBlockers(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id,
                                         std::string_view severity) {
  return db::RowsToJson(TRY(collectRows(ctx, runner, kBriefBlockers, {repository_id, severity})));
}

Result<json::Value> dashboardAllProcessHealth(Context& ctx, db::Queryer& runner,
                                              std::string_view repository_id) {
  return processHealthCounts(ctx, runner, repository_id, "");
}

Result<json::Value> dashboardAllStatus(Context& ctx, db::Queryer& runner,
                                       std::string_view repository_id) {
  json::Value out = json::Value::EmptyObject();
  out["runs"] = TRY(statusRuns(ctx, runner, repository_id, ""));
  out["jobs"] = TRY(statusJobCounts(ctx, runner, repository_id, ""));
  // Unfiltered, so an open human checkpoint appears here and again in human_checkpoints, and next
  // actions can be derived from both lists.
  out["open_blockers"] = TRY(dashboardAllBlockers(ctx, runner, repository_id, ""));
  out["human_checkpoints"] =
      TRY(dashboardAllBlockers(ctx, runner, repository_id, "human_checkpoint"));
  out["latest_non_accepting_review_verdicts"] =
      TRY(statusLatestNonAccepting(ctx, runner, repository_id, ""));
  out["verdicts_by_posture"] = TRY(statusVerdictsByPosture(ctx, runner, repository_id, ""));
  out["claimable_jobs"] = TRY(statusClaimableJobs(ctx, runner, repository_id, ""));
  out["blocked_downstream_jobs"] = TRY(statusBlockedDownstreamJobs(ctx, runner, repository_id, ""));
  out["sessions"] = TRY(briefSessions(ctx, runner, repository_id));
  out["process_health"] = TRY(dashboardAllProcessHealth(ctx, runner, repository_id));
  out["provenance_mode"] = json::Value();
  const json::Value no_stalls = json::Obj({{"next_actions", json::Value::EmptyArray()}});
  // Has to come last, as it reads five sections already stored in out. The remaining inputs are
  // fixed: two false flags, a stall summary with an empty next_actions list and a null, so nothing
  // from stalls or a dry run can add advice here.
  out["next_actions"] =
      statusNextActions(out["claimable_jobs"], out["open_blockers"], out["human_checkpoints"],
                        out["latest_non_accepting_review_verdicts"], false, false,
                        out["process_health"], no_stalls, json::Value());
  return out;
}

Result<json::Value> dashboardAllStaleLeasesForRun(Context& ctx, db::Queryer& runner,
                                                  std::string_view repository_id,
                                                  std::string_view run_id) {
  const db::Rows rows = TRY(collectRows(ctx, runner, kStaleLeaseRows, {repository_id, run_id}));
  // Keyed by job and lease together, not by job alone: a job with two expired leases keeps both
  // entries, while a repeated pair is listed once.
  std::set<std::pair<std::string, std::string>> seen;
  json::Value entries = json::Value::EmptyArray();
  for (const db::Row& row : rows) {
    const std::string lease = toolkit::stringValue(row.at("lease_id"));
    if (!seen.emplace(row.at("job_id").TextForm(), lease).second) continue;
    entries.push_back(staleEntry(row));
  }
  // Taken before entries is moved into the answer below. It counts entries, not jobs, so a job
  // with two expired leases adds 2. The run's own next_actions depend only on whether n is above
  // 0, while each entry carries advice that fits its write scope.
  const int64_t n = static_cast<int64_t>(entries.as_array().size());
  return json::Obj({{"run_id", json::Value(run_id)},
                    {"stale_count", count(n)},
                    {"stale_leases", std::move(entries)},
                    {"next_actions", n > 0 ? nextActions({NextAction::kInspectWorktreeAndArtifacts,
                                                          NextAction::kDecideRequeueOrCancel})
                                           : json::Value::EmptyArray()}});
}

Result<json::Value> dashboardAllStaleLeases(Context& ctx, db::Queryer& runner,
                                            std::string_view repository_id) {
  const db::Rows runs = TRY(collectRows(ctx, runner, kStaleRuns, {repository_id}));
  json::Value out = json::Value::EmptyArray();
  // A run without stale work still gets its entry, with a stale_count of 0 and empty lists.
  for (const db::Row& run : runs) {
    out.push_back(TRY(
        dashboardAllStaleLeasesForRun(ctx, runner, repository_id, run.at("run_id").TextForm())));
  }
  return out;
}

Result<json::Value> dashboardAllRunProgress(Context& ctx, db::Queryer& runner,
                                            std::string_view repository_id) {
  const db::Rows runs = TRY(collectRows(ctx, runner, kProgressRuns, {repository_id}));
  json::Value out = json::Value::EmptyArray();
  for (const db::Row& run : runs) {
    const std::string run_id = run.at("run_id").TextForm();
    // Parsed once for each run and shared by the phase and auto-finalize readings, so both judge
    // the run by the same snapshot.
    const json::Value workflow = toolkit::objectFromJSONish(run.at("workflow_json"));
    json::Value phases =
        TRY(dashboardAllPhaseProgress(ctx, runner, repository_id, run_id, workflow));
    json::Value dry_run =
        TRY(dashboardAllAutoFinalizeSummary(ctx, runner, repository_id, run_id, workflow));
    json::Value stalls = TRY(dashboardAllSupervisorStalls(ctx, runner, repository_id, run_id));
    out.push_back(json::Obj({{"run_id", json::Value(run_id)},
                             {"state", run.at("state").ToJson()},
                             {"current_phase_id", std::move(phases["current_phase_id"])},
                             {"phases", std::move(phases["phases"])},
                             {"auto_finalize_dry_run", std::move(dry_run)},
                             {"supervisor_stalls", std::move(stalls)}}));
  }
  return out;
}

Result<json::Value> HandleDashboardAll(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& /*envelope*/) {
  // If this listing fails the whole call fails, because there is no entry yet that could be marked
  // as degraded.
  const db::Rows repositories = TRY(collectRows(ctx, runner, kRepositories));
  // Repositories are surveyed side by side by a few threads, each survey holding one pooled
  // connection at a time, so the answer waits for about a quarter of the repositories' round
  // trips; the entries keep the repositories' order.
  std::vector<json::Value> entries(repositories.size());
  std::vector<Status> failures(repositories.size());
  std::atomic<size_t> next{0};
  auto survey = [&] {
    // Each next++ hands out an index once, so no two threads touch the same slot and the vectors,
    // sized beforehand, need no lock. With five repositories and four threads, indexes 0 to 3 go
    // out first, whoever finishes first takes 4, and later calls get 5 or more and stop.
    for (size_t i = next++; i < repositories.size(); i = next++) {
      const db::Row& repository = repositories[i];
      const std::string repository_id = repository.at("repository_id").TextForm();
      json::Value entry = json::Obj({{"repository_id", repository.at("repository_id").ToJson()},
                                     {"display_name", repository.at("display_name").ToJson()},
                                     {"repo_root", repository.at("repo_root").ToJson()},
                                     {"state", repository.at("state").ToJson()}});
      failures[i] = surveyRepository(ctx, runner, repository_id, entry);
      entries[i] = std::move(entry);
    }
  };
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread surveys as well: ten repositories give three
  // helpers, two give one, and one or none gives no helper at all.
  for (size_t t = 1; t < std::min(kSurveyThreads, repositories.size()); ++t) {
    helpers.emplace_back(survey);
  }
  survey();
  // Must come before the results are read and before this function returns: the helpers write to
  // the two vectors and use the locals that survey captured by reference.
  for (std::thread& helper : helpers) helper.join();

  json::Value answer_entries = json::Value::EmptyArray();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!failures[i].ok()) {
      // A cancelled request ends the survey; any other failure is this repository's alone.
      if (failures[i].error().Is(ErrorKind::kCancelled)) return failures[i].error();
      // Replaces the state read from the repositories table, in the answer only; the stored row is
      // not changed. The entry keeps its id, display name and root, and the error text says what
      // went wrong.
      entries[i]["state"] = json::Value("degraded");
      entries[i]["error"] = json::Value(failures[i].error().text());
    }
    answer_entries.push_back(std::move(entries[i]));
  }
  return json::Obj({{"mode", json::Value("daemon")},
                    {"protocol_version", count(1)},
                    {"repositories", std::move(answer_entries)}});
}

}  // namespace corvaneld::views
