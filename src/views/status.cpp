/*
 * Answers a status request by running one query per section and gathering the results into a
 * single JSON document. HandleStatus first checks that the requested run exists, then fills the
 * sections through the reader functions, and last passes the filled sections to statusNextActions,
 * which turns them into suggested actions. The section queries treat an empty run id as the whole
 * repository. Two answers need more than the database: laneAttestation probes processes and
 * anyExpectedArtifactOnDisk probes files. Nothing is kept between calls, and a query that fails
 * ends the request with its error.
 */
#include "views/status.h"

#include <set>

#include "artifacts/paths.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/probes.h"
#include "rpc/codes.h"
#include "supervisor/status.h"
#include "toolkit/next_actions.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"
#include "views/progress.h"

namespace corvaneld::views {

using toolkit::collectRows;
using toolkit::intFrom;
using toolkit::NextAction;
using toolkit::nextActions;
namespace {

// Every section filters on the repository ($1) and, when $2 is not '', on the run.
constexpr std::string_view kRunExists =
    "SELECT 1 FROM corvaneld.runs r WHERE r.repository_id = $1::text AND r.run_id = $2::text "
    "LIMIT 1";

// The run_id tie-break gives runs created at the same instant a fixed order, and the "C" collation
// keeps that order independent of the database's locale.
constexpr std::string_view kRuns =
    "SELECT r.run_id, r.state, r.branch_name FROM corvaneld.runs r "
    "WHERE r.repository_id = $1::text AND ($2::text = '' OR r.run_id = $2::text) "
    "ORDER BY r.created_at, r.run_id COLLATE \"C\"";

// A state that no job is in yields no row, so it is absent from the result rather than counted as
// zero.
constexpr std::string_view kJobCounts =
    "SELECT j.state, COUNT(*) AS count FROM corvaneld.jobs j "
    "WHERE j.repository_id = $1::text AND ($2::text = '' OR j.run_id = $2::text) "
    "GROUP BY j.state ORDER BY j.state COLLATE \"C\"";

// The 'attached' test belongs in the ON clause: in the WHERE clause it would drop every session
// without an attached supervisor, while here such a session stays with null supervisor columns. A
// session with two attached supervisors would appear twice.
constexpr std::string_view kSessions =
    "SELECT s.session_id, s.run_id, s.role_id, s.lane_id, s.slug, s.ordinal, s.state, "
    "s.operator_label, ps.supervisor_id, ps.pid, ps.pid_start_time AS supervisor_pid_start_time "
    "FROM corvaneld.sessions s "
    "LEFT JOIN corvaneld.process_supervisors ps ON ps.repository_id = s.repository_id AND "
    "ps.session_id = s.session_id AND ps.state = 'attached' "
    "WHERE s.repository_id = $1::text AND ($2::text = '' OR s.run_id = $2::text) "
    "ORDER BY s.registered_at, s.session_id COLLATE \"C\"";

// $3: the severity, '' for every one.
constexpr std::string_view kBlockers =
    "SELECT b.blocker_id, b.run_id, b.job_id, b.session_id, b.severity, b.blocker_kind, "
    "b.description, b.state, b.created_at, b.payload_json, j.workflow_job_id, "
    "j.state AS job_state FROM corvaneld.blockers b "
    "LEFT JOIN corvaneld.jobs j ON j.repository_id = b.repository_id AND j.job_id = b.job_id "
    "WHERE b.repository_id = $1::text AND b.state = 'open' AND "
    "($2::text = '' OR b.run_id = $2::text) AND ($3::text = '' OR b.severity = $3::text) "
    "ORDER BY b.created_at, b.blocker_id COLLATE \"C\"";

// DISTINCT ON keeps the first row of each job in ORDER BY order, here the newest, with verdict_id
// settling equal times. PostgreSQL requires the DISTINCT ON expression to lead the ORDER BY, so
// the job_id collation has to stay the same in both places. The WHERE clause runs first, so the
// row is the newest among the job's non-accepting verdicts, not necessarily its newest verdict.
constexpr std::string_view kLatestNonAccepting =
    "SELECT DISTINCT ON (v.job_id COLLATE \"C\") v.verdict_id, v.run_id, v.job_id, "
    "j.workflow_job_id, v.verdict, v.posture, v.created_at FROM corvaneld.verdicts v "
    "JOIN corvaneld.jobs j ON j.repository_id = v.repository_id AND j.job_id = v.job_id "
    "WHERE v.repository_id = $1::text AND ($2::text = '' OR v.run_id = $2::text) AND "
    "v.verdict != 'accept' "
    "ORDER BY v.job_id COLLATE \"C\", v.created_at DESC, v.verdict_id DESC";

// One row per pair of posture and verdict; statusVerdictsByPosture folds the rows into nested
// objects.
constexpr std::string_view kVerdictsByPosture =
    "SELECT v.posture, v.verdict, COUNT(*) AS count FROM corvaneld.verdicts v "
    "WHERE v.repository_id = $1::text AND ($2::text = '' OR v.run_id = $2::text) "
    "GROUP BY v.posture, v.verdict ORDER BY v.posture COLLATE \"C\", v.verdict COLLATE \"C\"";

// Counts messages, not jobs: two pending messages of one job for the same role and lane give one
// row with count 2, while different lanes give separate rows. A null visible_after means visible
// at once, and a message whose time lies ahead is left out until then.
constexpr std::string_view kClaimableJobs =
    "SELECT q.run_id, q.job_id, j.workflow_job_id, q.target_role_id AS role_id, "
    "q.target_lane_id AS lane_id, COUNT(*) AS count FROM corvaneld.queue_messages q "
    "JOIN corvaneld.jobs j ON j.repository_id = q.repository_id AND j.job_id = q.job_id "
    "WHERE q.repository_id = $1::text AND ($2::text = '' OR q.run_id = $2::text) AND "
    "q.state = 'pending' AND (q.visible_after IS NULL OR q.visible_after <= now()) "
    "GROUP BY q.run_id, q.job_id, j.workflow_job_id, q.target_role_id, q.target_lane_id "
    "ORDER BY q.target_role_id COLLATE \"C\", q.target_lane_id COLLATE \"C\", "
    "j.workflow_job_id COLLATE \"C\"";

// Picks jobs by their 'blocked' state alone; what blocks them is not looked up.
constexpr std::string_view kBlockedDownstream =
    "SELECT j.run_id, j.job_id, j.workflow_job_id, j.state FROM corvaneld.jobs j "
    "WHERE j.repository_id = $1::text AND ($2::text = '' OR j.run_id = $2::text) AND "
    "j.state = 'blocked' ORDER BY j.created_at, j.workflow_job_id COLLATE \"C\"";

// Aggregates without GROUP BY return one row even when nothing matches, with zeros. The stale
// count is a subset of the running one: three running executions, one of them with an expired
// lease, give running 3 and stale 1. The LEFT JOIN keeps executions that have no lease in the
// counts. A lease still marked active but past its time does not count as stale here.
constexpr std::string_view kProcessHealth =
    "SELECT COUNT(*) FILTER (WHERE p.state = 'running') AS running_count, "
    "COUNT(*) FILTER (WHERE p.state = 'running' AND l.state = 'expired') AS "
    "stale_running_count, COUNT(*) FILTER (WHERE p.state = 'lost') AS lost_count, "
    "COUNT(*) FILTER (WHERE p.state = 'timed_out') AS timed_out_count "
    "FROM corvaneld.process_executions p "
    "LEFT JOIN corvaneld.leases l ON l.repository_id = p.repository_id AND "
    "l.lease_id = p.lease_id "
    "WHERE p.repository_id = $1::text AND ($2::text = '' OR p.run_id = $2::text)";

// Finds a lost supervisor whose session still holds a lease that is both active and not yet past
// its time. Only existence matters, hence LIMIT 1.
constexpr std::string_view kLostSupervisorHeldLease =
    "SELECT 1 FROM corvaneld.process_supervisors s "
    "JOIN corvaneld.leases l ON l.repository_id = s.repository_id AND "
    "l.owner_session_id = s.session_id "
    "WHERE s.repository_id = $1::text AND s.state = 'lost' AND "
    "($2::text = '' OR s.run_id = $2::text) AND l.state = 'active' AND l.expires_at > now() "
    "LIMIT 1";

// The jobs whose agent may have left its artifacts behind: the current lease has run out
// (expired, or still active past its time), or a job parked in stale_lease has an expired lease
// of its own (expiring a lease clears the job's current lease). A job claimed again through a
// new lease is only looked at through that new lease.
constexpr std::string_view kStaleLeaseJobs =
    "SELECT r.repo_root, j.expected_artifacts_json FROM corvaneld.jobs j "
    "JOIN corvaneld.runs r ON r.repository_id = j.repository_id AND r.run_id = j.run_id "
    "WHERE j.repository_id = $1::text AND ($2::text = '' OR j.run_id = $2::text) AND ("
    "(j.state IN ('claimed', 'running', 'stale_lease') AND EXISTS (SELECT 1 FROM "
    "corvaneld.leases l WHERE l.repository_id = j.repository_id AND "
    "l.lease_id = j.current_lease_id AND (l.state = 'expired' OR (l.state = 'active' AND "
    "l.expires_at < now())))) OR "
    "(j.state = 'stale_lease' AND EXISTS (SELECT 1 FROM corvaneld.leases l WHERE "
    "l.repository_id = j.repository_id AND l.resource_type = 'job' AND "
    "l.resource_id = j.job_id AND l.state = 'expired')))";

// Both joins must match, so a missing run and a missing snapshot look the same to the caller: no
// row. Unlike the section queries, this one has no repository-wide form; an empty run id is
// compared literally.
constexpr std::string_view kWorkflowForRun =
    "SELECT w.workflow_json FROM corvaneld.runs r "
    "JOIN corvaneld.workflow_snapshots w ON w.repository_id = r.repository_id AND "
    "w.workflow_snapshot_id = r.workflow_snapshot_id "
    "WHERE r.repository_id = $1::text AND r.run_id = $2::text LIMIT 1";

// Must equal the alias in kSessions. laneAttestation reads the column under this name and
// statusSessions removes it under this name, so a mismatch would skip the start token comparison
// and leave the token in the document.
constexpr std::string_view kStartTokenColumn = "supervisor_pid_start_time";

// int64_t is long on some platforms and long long on others; the cast hands json::Value the same
// type on each.
json::Value count(int64_t n) { return json::Value(static_cast<long long>(n)); }

// Shared by the sections whose JSON is just the query's rows, in query order; the column names in
// the SQL are therefore part of the document's format.
Result<json::Value> rowList(Context& ctx, db::Queryer& runner, std::string_view sql,
                            const db::Args& args) {
  const db::Rows rows = TRY(collectRows(ctx, runner, sql, args));
  return db::RowsToJson(rows);
}

// The actions of a section's next_actions that are non-empty text.
void appendActions(std::vector<std::string>& out, const json::Value& section) {
  // A section that is not a map, or has no next_actions list, adds nothing and is not an error.
  const json::Value* actions = section.is_map() ? section.find("next_actions") : nullptr;
  if (actions == nullptr || !actions->is_array()) return;
  for (const json::Value& a : actions->as_array()) {
    if (a.is_string() && !a.as_string().empty()) out.push_back(a.as_string());
  }
}

// Null or any other value that is not an array counts as empty, so a section of the wrong shape
// triggers no action.
bool nonEmptyList(const json::Value& v) { return v.is_array() && !v.as_array().empty(); }

// Whether a required expected artifact of the row exists beneath its repository.
bool anyExpectedArtifactOnDisk(const db::Row& row) {
  // Without a repository root there is nothing to resolve paths against, so the row counts as
  // having no artifact.
  const std::string root = toolkit::stringValue(row.at("repo_root"));
  if (root.empty()) return false;
  // Opened at the first path that passes the checks below and reused for the rest of the row, so a
  // row with no usable path never touches the file system for its root.
  std::optional<base::UniqueFd> root_fd;
  std::string abs_root;
  for (const json::Value& artifact : statusExpectedArtifacts(row.at("expected_artifacts_json"))) {
    const json::Value* required = artifact.find("required");
    // Only an explicit false makes an artifact optional. A missing "required", or one that is not
    // a boolean, is treated as required.
    if (required != nullptr && required->is_bool() && !required->as_bool()) continue;
    const json::Value* path = artifact.find("path");
    if (path == nullptr || !path->is_string() || path->as_string().empty()) continue;
    const std::string& text = path->as_string();
    // System calls end a path at the first NUL byte, so a path with one inside would be checked
    // under a shorter name than the one recorded.
    if (text.find('\0') != std::string::npos) continue;
    auto resolved = artifacts::repoRelativePath(root, text, false);
    // A path that does not resolve rules out only this artifact; later ones in the list are still
    // tried.
    if (!resolved.ok()) continue;
    if (!root_fd) {
      auto fd = base::OpenRoot(root);
      auto abs = base::Abs(root);
      // A root that cannot be opened, for instance because the repository was moved, answers "no
      // artifact" instead of failing the whole status request.
      if (!fd.ok() || !abs.ok()) return false;
      root_fd = std::move(fd).value();
      abs_root = std::move(abs).value();
    }
    // The lookup works from the root's descriptor and needs a path relative to it: with /srv/repo
    // as root, /srv/repo/out/a.txt becomes out/a.txt.
    auto rel = base::Rel(abs_root, *resolved);
    if (!rel.ok()) continue;
    // One hit settles the row. Any failure of the lookup, not just a missing file, counts as not
    // there and moves on to the next artifact.
    if (base::LstatBeneath(root_fd->get(), *rel).ok()) return true;
  }
  return false;
}

// Fixes the keys of the process health section. processHealthCounts starts from this object and
// overwrites it, so readers find the same keys with or without a run.
json::Value emptyProcessHealth() {
  return json::Obj({{"running_count", count(0)},
                    {"stale_running_count", count(0)},
                    {"lost_count", count(0)},
                    {"timed_out_count", count(0)},
                    {"next_actions", json::Value::EmptyArray()}});
}

}  // namespace

// Decides in three steps: is a supervisor attached, is its pid alive, and is that pid still the
// same process. The first step alone yields "no_attached_supervisor"; failing either of the others
// yields "pid_gone".
LaneAttestation laneAttestation(const db::Row& session) {
  // A column the row does not carry gives a null pointer instead of a failed lookup, so a caller's
  // row may lack some of the columns.
  auto column = [&](std::string_view name) -> const db::Value* {
    auto it = session.find(name);
    return it == session.end() ? nullptr : &it->second;
  };
  const db::Value* supervisor_id = column("supervisor_id");
  if (supervisor_id == nullptr || toolkit::stringValue(*supervisor_id).empty()) {
    return {"unattested", json::Value("no_attached_supervisor")};
  }
  const db::Value* pid_value = column("pid");
  const std::optional<int64_t> pid =
      pid_value != nullptr ? supervisor::readviews::intValueOptional(*pid_value) : std::nullopt;
  // A missing pid counts as not alive and ends in "pid_gone", since a supervisor is recorded but
  // no process can be shown for it.
  bool alive = pid && base::pidAlive(*pid);
  if (alive) {
    // A pid the kernel has handed to another process since: the recorded start token differs.
    const db::Value* recorded = column(kStartTokenColumn);
    const std::string token = recorded != nullptr ? toolkit::stringValue(*recorded) : "";
    // Only a proven mismatch overturns the live pid. If the recorded token is 100 and the process
    // now under that pid has 250, the lane is unattested; if no token was recorded, or the current
    // one cannot be read, the live pid is enough.
    if (!token.empty()) {
      const std::optional<std::string> current = base::processStartToken(*pid);
      if (current && *current != token) alive = false;
    }
  }
  if (alive) return {"attested", json::Value()};
  return {"unattested", json::Value("pid_gone")};
}

Result<json::Value> statusRuns(Context& ctx, db::Queryer& runner, std::string_view repository_id,
                               std::string_view run_id) {
  return rowList(ctx, runner, kRuns, {repository_id, run_id});
}

// Turns the rows into an object keyed by state: (blocked, 1) and (running, 2) become {"blocked":
// 1, "running": 2}. With no jobs the result is an empty object, not null.
Result<json::Value> statusJobCounts(Context& ctx, db::Queryer& runner,
                                    std::string_view repository_id, std::string_view run_id) {
  const db::Rows rows = TRY(collectRows(ctx, runner, kJobCounts, {repository_id, run_id}));
  json::Value out = json::Value::EmptyObject();
  for (const db::Row& row : rows) out[row.at("state").TextForm()] = count(intFrom(row, "count"));
  return out;
}

Result<db::Rows> statusSessionRows(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id, std::string_view run_id) {
  return collectRows(ctx, runner, kSessions, {repository_id, run_id});
}

Result<json::Value> statusSessions(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id, std::string_view run_id) {
  const db::Rows rows = TRY(statusSessionRows(ctx, runner, repository_id, run_id));
  json::Value out = json::Value::EmptyArray();
  for (const db::Row& row : rows) {
    // Probes the host for each session that has an attached supervisor, so the answer holds for
    // the moment of the call and can differ between two requests over unchanged rows.
    const LaneAttestation lane = laneAttestation(row);
    json::Value session = db::RowToJson(row);
    // The token serves only the comparison in laneAttestation. It is removed from the JSON copy,
    // and the database row stays as it was.
    session.as_object().erase(std::string(kStartTokenColumn));
    // Keeps a pid from being shown without a supervisor to own it. With "pid_gone" the recorded
    // pid stays in the output, so a reader can see which process went away.
    if (lane.reason.is_string() && lane.reason.as_string() == "no_attached_supervisor") {
      session["pid"] = json::Value();
    }
    session["lane_attestation"] = json::Value(lane.state);
    session["lane_attestation_reason"] = lane.reason;
    out.push_back(std::move(session));
  }
  return out;
}

// HandleStatus calls this twice, with "" and with "human_checkpoint", so an open human checkpoint
// appears in both open_blockers and human_checkpoints.
Result<json::Value> statusBlockers(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id, std::string_view run_id,
                                   std::string_view severity) {
  return rowList(ctx, runner, kBlockers, {repository_id, run_id, severity});
}

Result<json::Value> statusLatestNonAccepting(Context& ctx, db::Queryer& runner,
                                             std::string_view repository_id,
                                             std::string_view run_id) {
  return rowList(ctx, runner, kLatestNonAccepting, {repository_id, run_id});
}

// Builds an object per posture with verdict counts inside: the rows (strict, accept, 3) and
// (strict, revise, 1) become {"strict": {"accept": 3, "revise": 1}}.
Result<json::Value> statusVerdictsByPosture(Context& ctx, db::Queryer& runner,
                                            std::string_view repository_id,
                                            std::string_view run_id) {
  const db::Rows rows = TRY(collectRows(ctx, runner, kVerdictsByPosture, {repository_id, run_id}));
  json::Value out = json::Value::EmptyObject();
  for (const db::Row& row : rows) {
    // The first row of a posture creates its entry, which the check below turns into an object;
    // later rows of that posture find it and add to it. The reference is used only until the next
    // entry is inserted into out.
    json::Value& posture = out[row.at("posture").TextForm()];
    if (!posture.is_object()) posture = json::Value::EmptyObject();
    posture[row.at("verdict").TextForm()] = count(intFrom(row, "count"));
  }
  return out;
}

Result<json::Value> statusClaimableJobs(Context& ctx, db::Queryer& runner,
                                        std::string_view repository_id, std::string_view run_id) {
  return rowList(ctx, runner, kClaimableJobs, {repository_id, run_id});
}

Result<json::Value> statusBlockedDownstreamJobs(Context& ctx, db::Queryer& runner,
                                                std::string_view repository_id,
                                                std::string_view run_id) {
  return rowList(ctx, runner, kBlockedDownstream, {repository_id, run_id});
}

Result<json::Value> processHealthCounts(Context& ctx, db::Queryer& runner,
                                        std::string_view repository_id, std::string_view run_id) {
  const db::Rows rows = TRY(collectRows(ctx, runner, kProcessHealth, {repository_id, run_id}));
  json::Value out = emptyProcessHealth();
  // The aggregate query returns a row even for an empty table; this guard keeps front() from being
  // called on an empty result all the same.
  if (rows.empty()) return out;
  for (const char* key :
       {"running_count", "stale_running_count", "lost_count", "timed_out_count"}) {
    out[key] = count(intFrom(rows.front(), key));
  }
  // Only running executions with an expired lease call for reconciling. Lost and timed out ones
  // are counted but suggest nothing here.
  if (intFrom(rows.front(), "stale_running_count") > 0) {
    out["next_actions"] = nextActions({NextAction::kRecoveryProcessReconcile});
  }
  return out;
}

Result<json::Value> statusProcessHealth(Context& ctx, db::Queryer& runner,
                                        std::string_view repository_id, std::string_view run_id) {
  // In a repository-wide status the section therefore never contributes a next action, even if
  // stale executions exist; callers that want repository-wide counts use processHealthCounts
  // directly.
  if (run_id.empty()) return emptyProcessHealth();
  return processHealthCounts(ctx, runner, repository_id, run_id);
}

Result<bool> statusHasLostSupervisorHeldLease(Context& ctx, db::Queryer& runner,
                                              std::string_view repository_id,
                                              std::string_view run_id) {
  return supervisor::rowExists(ctx, runner, kLostSupervisorHeldLease, {repository_id, run_id});
}

// The query narrows the jobs down first, and the disk is then probed row by row until the first
// hit. With no hit, each returned row is examined, so the cost grows with the number of jobs whose
// lease ran out.
Result<bool> statusHasStaleLeasesWithOnDiskArtifacts(Context& ctx, db::Queryer& runner,
                                                     std::string_view repository_id,
                                                     std::string_view run_id) {
  const db::Rows rows = TRY(collectRows(ctx, runner, kStaleLeaseJobs, {repository_id, run_id}));
  for (const db::Row& row : rows) {
    if (anyExpectedArtifactOnDisk(row)) return true;
  }
  return false;
}

Result<json::Value> statusSupervisorStalls(Context& ctx, db::Queryer& runner,
                                           std::string_view repository_id,
                                           std::string_view run_id) {
  return dashboardAllSupervisorStalls(ctx, runner, repository_id, run_id);
}

// Takes elements that are already objects as they are and passes the others through
// objectFromJSONish, dropping those that come out empty. An element that is itself an empty object
// is kept, so callers have to check for the keys they need.
std::vector<json::Value> statusExpectedArtifacts(const db::Value& value) {
  std::vector<json::Value> out;
  const json::Value list = toolkit::asList(value);
  for (const json::Value& element : list.as_array()) {
    if (element.is_object()) {
      out.push_back(element);
      continue;
    }
    json::Value object = toolkit::objectFromJSONish(element);
    if (object.is_object() && !object.as_object().empty()) out.push_back(std::move(object));
  }
  return out;
}

Result<json::Value> statusWorkflowForRun(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id, std::string_view run_id) {
  const db::Rows rows = TRY(collectRows(ctx, runner, kWorkflowForRun, {repository_id, run_id}));
  // An empty object rather than an error lets HandleStatus go on: looking up provenance_mode in it
  // finds nothing and the field becomes null.
  if (rows.empty()) return json::Value::EmptyObject();
  return toolkit::objectFromJSONish(rows.front().at("workflow_json"));
}

// Collects candidates first and removes duplicates at the end, so the order of the conditions
// below is the order of the output. Moving a condition changes what clients see first.
json::Value statusNextActions(const json::Value& claimable, const json::Value& openBlockers,
                              const json::Value& humanCheckpoints,
                              const json::Value& nonAcceptingVerdicts, bool hasOrphanSupervisor,
                              bool hasStaleLeases, const json::Value& processHealth,
                              const json::Value& supervisorStalls,
                              const json::Value& autoFinalize) {
  std::vector<std::string> actions;
  auto add = [&](std::initializer_list<NextAction> ids) {
    for (NextAction id : ids) actions.emplace_back(toolkit::nextActionName(id));
  };
  if (nonEmptyList(claimable))
    add({NextAction::kClaimAvailableWork, NextAction::kInspectPacketWithInbox});
  if (hasOrphanSupervisor) add({NextAction::kRecoverOrphanSupervisor});
  if (hasStaleLeases) add({NextAction::kRecoveryAutoPublish});
  if (nonEmptyList(openBlockers))
    add({NextAction::kInspectBlocker, NextAction::kExportRunEvidence});
  if (nonEmptyList(humanCheckpoints))
    add({NextAction::kResolveHumanCheckpoint, NextAction::kDeriveExpectedByline});
  // Shares kDeriveExpectedByline with the checkpoint case above. When both lists are non-empty,
  // the identifier keeps its earlier place and the second one is dropped below.
  if (nonEmptyList(nonAcceptingVerdicts))
    add({NextAction::kReviseWorkflowCycle, NextAction::kDeriveExpectedByline});
  // A null autoFinalize, as in a repository-wide status, is not a map and skips this block; so
  // does a summary with no candidates.
  if (autoFinalize.is_map()) {
    const json::Value* candidates = autoFinalize.find("candidate_count");
    if (candidates != nullptr && toolkit::intValue(*candidates) > 0) {
      add({NextAction::kRecoveryAutoFinalize});
    }
  }
  // Actions named by the sections themselves come after the fixed ones, process health before
  // supervisor stalls.
  appendActions(actions, processHealth);
  appendActions(actions, supervisorStalls);

  json::Value out = json::Value::EmptyArray();
  std::set<std::string, std::less<>> seen;
  for (std::string& id : actions) {
    // insert copies the text into seen before it is moved into the output, so the order of these
    // two steps matters. For the actions a, b, a the result is a, b.
    if (seen.insert(id).second) out.push_back(json::Value(std::move(id)));
  }
  return out;
}

Result<json::Value> HandleStatus(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string run_id = toolkit::stringParam(envelope, "run_id");
  // Without this check an unknown run would produce a document full of empty sections, which looks
  // just like a run with no activity. An empty run_id asks for the whole repository and skips the
  // check.
  if (!run_id.empty() &&
      !TRY(supervisor::rowExists(ctx, runner, kRunExists, {repository_id, run_id}))) {
    return rpc::NewError(rpc::codes::kNotFound, "run not found: " + run_id);
  }
  // Each section is read by its own statement, so a job that changes state in between can show up
  // under one state in jobs and another in a later list.
  json::Value doc = json::Value::EmptyObject();
  doc["runs"] = TRY(statusRuns(ctx, runner, repository_id, run_id));
  doc["jobs"] = TRY(statusJobCounts(ctx, runner, repository_id, run_id));
  doc["sessions"] = TRY(statusSessions(ctx, runner, repository_id, run_id));
  doc["open_blockers"] = TRY(statusBlockers(ctx, runner, repository_id, run_id, ""));
  doc["human_checkpoints"] =
      TRY(statusBlockers(ctx, runner, repository_id, run_id, "human_checkpoint"));
  doc["latest_non_accepting_review_verdicts"] =
      TRY(statusLatestNonAccepting(ctx, runner, repository_id, run_id));
  doc["verdicts_by_posture"] = TRY(statusVerdictsByPosture(ctx, runner, repository_id, run_id));
  doc["claimable_jobs"] = TRY(statusClaimableJobs(ctx, runner, repository_id, run_id));
  doc["blocked_downstream_jobs"] =
      TRY(statusBlockedDownstreamJobs(ctx, runner, repository_id, run_id));
  doc["process_health"] = TRY(statusProcessHealth(ctx, runner, repository_id, run_id));
  doc["supervisor_stalls"] = TRY(statusSupervisorStalls(ctx, runner, repository_id, run_id));
  // These two flags feed only statusNextActions; they are not fields of the document themselves.
  const bool orphan = TRY(statusHasLostSupervisorHeldLease(ctx, runner, repository_id, run_id));
  const bool stale =
      TRY(statusHasStaleLeasesWithOnDiskArtifacts(ctx, runner, repository_id, run_id));

  // Stays null without a run, and that null is also what auto_finalize_dry_run then holds.
  json::Value dry_run;
  if (!run_id.empty()) {
    // Loaded once and shared by the dry run summary, the phase progress and provenance_mode, so
    // all three work from the same workflow document.
    const json::Value workflow = TRY(statusWorkflowForRun(ctx, runner, repository_id, run_id));
    dry_run = TRY(dashboardAllAutoFinalizeSummary(ctx, runner, repository_id, run_id, workflow));
    json::Value progress =
        TRY(dashboardAllPhaseProgress(ctx, runner, repository_id, run_id, workflow));
    const json::Value* mode = workflow.find("provenance_mode");
    doc["provenance_mode"] = mode != nullptr ? toolkit::nullableStringValue(*mode) : json::Value();
    doc["current_phase_id"] = std::move(progress["current_phase_id"]);
    doc["phases"] = std::move(progress["phases"]);
  } else {
    // A repository-wide document has provenance_mode as null but no current_phase_id or phases
    // keys at all.
    doc["provenance_mode"] = json::Value();
  }
  // Has to follow the sections it reads. Their keys all exist by now, so these lookups only find
  // values and add nothing to doc.
  doc["next_actions"] =
      statusNextActions(doc["claimable_jobs"], doc["open_blockers"], doc["human_checkpoints"],
                        doc["latest_non_accepting_review_verdicts"], orphan, stale,
                        doc["process_health"], doc["supervisor_stalls"], dry_run);
  // Moved only now because statusNextActions above still reads dry_run; moving it earlier could
  // lose the auto-finalize action.
  doc["auto_finalize_dry_run"] = std::move(dry_run);
  return doc;
}

}  // namespace corvaneld::views
