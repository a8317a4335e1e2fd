/*
 * Builds the JSON sections that describe a run's progress, from rows read through the given runner
 * and the workflow document. Phase progress joins three sources in memory: the workflow's phases
 * and jobs, the latest attempt of each job, and the latest verdicts. The auto-finalize summary
 * pairs a count made in SQL with a policy read from the workflow, while the stall section lets
 * supervisor::enrichSupervisorProgress judge each lease row. The functions keep no state between
 * calls, and a failed query ends the section with its error.
 */
#include "views/progress.h"

#include <chrono>
#include <map>
#include <set>

#include "supervisor/status.h"
#include "toolkit/next_actions.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "toolkit/values.h"

namespace corvaneld::views {

using toolkit::collectRows;
using toolkit::intFrom;
using toolkit::NextAction;
using toolkit::nextActions;
using toolkit::objectFromJSONish;
namespace {

// Attempts come in ascending order within a workflow job, which the choice of the latest attempt
// relies on when two are equal.
constexpr std::string_view kRunJobs =
    "SELECT j.job_id, j.workflow_job_id, j.state, j.attempt FROM corvaneld.jobs j "
    "WHERE j.repository_id = $1::text AND j.run_id = $2::text "
    "ORDER BY j.workflow_job_id COLLATE \"C\", j.attempt";

// DISTINCT ON keeps the first row of each job_id, so the descending order after it is what makes
// that row the newest; verdict_id settles equal times. PostgreSQL requires job_id to lead the
// ORDER BY.
constexpr std::string_view kLatestVerdicts =
    "SELECT DISTINCT ON (v.job_id) v.job_id, v.verdict_id, v.verdict, v.posture, v.created_at "
    "FROM corvaneld.verdicts v WHERE v.repository_id = $1::text AND v.run_id = $2::text "
    "ORDER BY v.job_id, v.created_at DESC, v.verdict_id DESC";

// The conditions of auto-finalize's candidates, the lease's expiry against the database's clock.
constexpr std::string_view kAutoFinalizeCandidates =
    "SELECT COUNT(*) AS candidate_count FROM corvaneld.jobs j "
    "JOIN corvaneld.leases l ON l.repository_id = j.repository_id AND "
    "l.lease_id = j.current_lease_id "
    "JOIN corvaneld.sessions s ON s.repository_id = l.repository_id AND "
    "s.session_id = l.owner_session_id "
    "LEFT JOIN corvaneld.queue_messages qm ON qm.repository_id = j.repository_id AND "
    "qm.message_id = j.current_message_id "
    "WHERE j.repository_id = $1::text AND j.run_id = $2::text AND "
    "j.state IN ('claimed', 'running') AND l.state = 'active' AND l.expires_at >= now() AND "
    "s.state = 'active' AND (qm.message_id IS NULL OR qm.state IN ('claimed', 'acked'))";

// $2 '' covers every run of the repository.
constexpr std::string_view kSupervisorLeases =
    "SELECT ps.supervisor_id, ps.run_id, ps.session_id, ps.pid, ps.state AS supervisor_state, "
    "ps.heartbeat_at AS supervisor_heartbeat_at, s.last_heartbeat_at AS "
    "session_last_heartbeat_at, l.lease_id, l.resource_id AS job_id, l.acquired_at, "
    "l.expires_at, l.last_heartbeat_at AS lease_last_heartbeat_at, j.workflow_job_id, "
    "j.state AS job_state, j.current_message_id AS message_id, qm.state AS message_state "
    "FROM corvaneld.process_supervisors ps "
    "JOIN corvaneld.sessions s ON s.repository_id = ps.repository_id AND "
    "s.session_id = ps.session_id "
    "JOIN corvaneld.leases l ON l.repository_id = ps.repository_id AND l.run_id = ps.run_id AND "
    "l.owner_session_id = ps.session_id "
    "JOIN corvaneld.jobs j ON j.repository_id = l.repository_id AND j.job_id = l.resource_id AND "
    "j.current_lease_id = l.lease_id "
    "LEFT JOIN corvaneld.queue_messages qm ON qm.repository_id = j.repository_id AND "
    "qm.message_id = j.current_message_id "
    "WHERE ps.repository_id = $1::text AND ($2::text = '' OR ps.run_id = $2::text) AND "
    "ps.state = 'attached' AND l.state = 'active' AND l.resource_type = 'job' AND "
    "j.state IN ('claimed', 'running') "
    "ORDER BY ps.started_at DESC, ps.supervisor_id COLLATE \"C\" DESC";

// Only reported in the policy; the candidate count here does not apply it.
constexpr int64_t kMtimeGraceSeconds = 30;

json::Value count(int64_t n) { return json::Value(static_cast<long long>(n)); }

// The text when the value is non-empty text, else "".
std::string nonEmptyText(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Strict on purpose of type: a missing value, null, a number or the text "true" all count as
// false.
bool isTrue(const json::Value* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

}  // namespace

// Gathers facts about all states in one pass, then lets the first matching rule decide, so the
// order of the states in the list does not matter.
std::string dashboardAllPhaseState(const std::vector<std::string>& states) {
  static const std::set<std::string, std::less<>> kActive = {
      "queued", "claimed", "running", "stale_lease", "waiting_human", "blocked"};
  // An empty list must not count as completed, or a phase without jobs would look finished.
  bool all_completed = !states.empty();
  bool any_active = false;
  bool any_failed = false;
  bool all_ended = true;  // of the states other than completed: all canceled or skipped
  for (const std::string& s : states) {
    if (s != "completed") all_completed = false;
    if (kActive.count(s) > 0) any_active = true;
    if (s == "failed") any_failed = true;
    if (s != "completed" && s != "canceled" && s != "skipped") all_ended = false;
  }
  // The order of these three tests is the rule: failed with running gives "active", because work
  // is still going on, while failed with completed gives "failed".
  if (all_completed) return "completed";
  if (any_active) return "active";
  if (any_failed) return "failed";
  // Fully completed lists have returned by now, so nothing but an empty list leaves any_other
  // false. Without this test an empty list would come out as "canceled", as all_ended is still
  // true for it.
  bool any_other = false;
  for (const std::string& s : states) any_other = any_other || s != "completed";
  if (!any_other) return "pending";
  // Completed with canceled gives "canceled"; pending with canceled gives "pending", since one job
  // has not ended. A state named in none of the rules also lands on "pending".
  return all_ended ? "canceled" : "pending";
}

Result<json::Value> dashboardAllLatestVerdicts(Context& ctx, db::Queryer& runner,
                                               std::string_view repository_id,
                                               std::string_view run_id) {
  // The query yields one row per job, so no assignment in the loop replaces an earlier verdict.
  const db::Rows rows = TRY(collectRows(ctx, runner, kLatestVerdicts, {repository_id, run_id}));
  json::Value out = json::Value::EmptyObject();
  for (const db::Row& row : rows) {
    out[row.at("job_id").TextForm()] = db::RowToJson(row);
  }
  return out;
}

Result<json::Value> dashboardAllPhaseProgress(Context& ctx, db::Queryer& runner,
                                              std::string_view repository_id,
                                              std::string_view run_id,
                                              const json::Value& workflow) {
  // A workflow without phases is answered before any query is made, so it costs no round trip.
  const json::Value* phases_value = workflow.find("phases");
  const json::Array phase_list =
      phases_value != nullptr ? toolkit::anySlice(*phases_value) : json::Array();
  json::Value empty =
      json::Obj({{"current_phase_id", json::Value()}, {"phases", json::Value::EmptyArray()}});
  if (phase_list.empty()) return empty;

  // The row of each workflow job's highest attempt.
  const db::Rows job_rows = TRY(collectRows(ctx, runner, kRunJobs, {repository_id, run_id}));
  // Holds pointers into job_rows, which must stay alive and unchanged until the entries are built.
  std::map<std::string, const db::Row*, std::less<>> kept;
  for (const db::Row& row : job_rows) {
    const std::string wf = toolkit::stringValue(row.at("workflow_job_id"));
    if (wf.empty()) continue;
    auto it = kept.find(wf);
    // With attempts 1, 2 and 3 of one job the row of attempt 3 stays. On equal attempts the later
    // row wins.
    if (it == kept.end() || intFrom(row, "attempt") >= intFrom(*it->second, "attempt")) {
      kept[wf] = &row;
    }
  }
  const json::Value verdicts = TRY(dashboardAllLatestVerdicts(ctx, runner, repository_id, run_id));

  std::vector<std::string> order;
  std::map<std::string, json::Value, std::less<>> phase_of;
  std::map<std::string, std::string, std::less<>> synthesis_of;
  std::map<std::string, std::vector<std::string>, std::less<>> jobs_of;
  for (const json::Value& element : phase_list) {
    json::Value phase = objectFromJSONish(element);
    const std::string id = nonEmptyText(phase.find("id"));
    // A phase without a text id can be neither shown nor matched to jobs, so it is left out; if
    // none remains, the answer is the empty form.
    if (id.empty()) continue;
    order.push_back(id);
    const std::string synthesis = nonEmptyText(phase.find("synthesis_job_id"));
    if (!synthesis.empty()) synthesis_of[id] = synthesis;
    // The phase is moved away here, so its id and synthesis id are copied out beforehand.
    phase_of[id] = std::move(phase);
    // Creates the entry even for a phase that gets no jobs; the keys of this map are also the test
    // for a known phase below.
    jobs_of[id].clear();
  }
  if (order.empty()) return empty;

  const json::Value* jobs_value = workflow.find("jobs");
  if (jobs_value != nullptr && jobs_value->is_array()) {
    for (const json::Value& element : jobs_value->as_array()) {
      const json::Value job = objectFromJSONish(element);
      const std::string id = nonEmptyText(job.find("id"));
      if (id.empty()) continue;
      std::string phase = nonEmptyText(job.find("phase_id"));
      // "phase" is consulted only when "phase_id" is missing, empty or not text.
      if (phase.empty()) phase = nonEmptyText(job.find("phase"));
      auto it = jobs_of.find(phase);
      // Jobs that name no known phase are dropped and appear in no total.
      if (it != jobs_of.end()) it->second.push_back(id);
    }
  }

  json::Value entries = json::Value::EmptyArray();
  json::Value current;
  for (size_t index = 0; index < order.size(); ++index) {
    const std::string& id = order[index];
    const json::Value& phase = phase_of[id];
    std::vector<std::string> states;
    json::Value by_state = json::Value::EmptyObject();
    std::map<std::string, int64_t> counts;
    for (const std::string& wf : jobs_of[id]) {
      auto it = kept.find(wf);
      // A job of the workflow with no row in this run counts as "pending", so jobs_total follows
      // the workflow and not the rows.
      std::string state =
          it != kept.end() ? toolkit::stringValue(it->second->at("state")) : std::string();
      if (state.empty()) state = "pending";
      ++counts[state];
      states.push_back(std::move(state));
    }
    // Copied before counts["completed"] is read below, because that lookup inserts a zero when the
    // key is absent. Jobs running, running, completed give {"completed":1,"running":2}.
    for (const auto& [state, n] : counts) by_state[state] = count(n);

    // These three stay null until something fills them: the id needs only the workflow, the state
    // also needs a row in the run, and the verdict a row in the verdict query.
    json::Value synthesis_id;
    json::Value synthesis_state;
    json::Value synthesis_verdict;
    auto synthesis = synthesis_of.find(id);
    if (synthesis != synthesis_of.end()) {
      synthesis_id = json::Value(synthesis->second);
      auto row = kept.find(synthesis->second);
      if (row != kept.end()) {
        synthesis_state = row->second->at("state").ToJson();
        // Looked up by the job_id of the kept row, so the verdict belongs to the same attempt as
        // the state beside it.
        const json::Value* verdict = verdicts.find(row->second->at("job_id").TextForm());
        if (verdict != nullptr) synthesis_verdict = *verdict;
      }
    }
    const std::string state = dashboardAllPhaseState(states);
    const std::string name = nonEmptyText(phase.find("name"));
    json::Value entry = json::Obj({
        {"id", json::Value(id)},
        {"name", json::Value(name.empty() ? id : name)},
        {"index", count(static_cast<int64_t>(index))},
        {"state", json::Value(state)},
        {"jobs_total", count(static_cast<int64_t>(states.size()))},
        {"jobs_completed", count(counts["completed"])},
        {"jobs_by_state", std::move(by_state)},
        {"synthesis_job_id", std::move(synthesis_id)},
        {"synthesis_state", std::move(synthesis_state)},
        {"synthesis_verdict", std::move(synthesis_verdict)},
    });
    // Optional keys are left out when empty, unlike the synthesis keys, which are present as null.
    for (const char* key : {"description", "color"}) {
      const std::string text = nonEmptyText(phase.find(key));
      if (!text.empty()) entry[key] = json::Value(text);
    }
    // The first phase that is not completed is the current one: completed, pending, active makes
    // the second current, though the third is active. A phase without jobs is pending and can be
    // chosen too.
    if (current.is_null() && state != "completed") current = json::Value(id);
    entries.push_back(std::move(entry));
  }
  // With every phase completed the run is shown in its last one; `order` is not empty here.
  if (current.is_null()) current = json::Value(order.back());
  return json::Obj({{"current_phase_id", std::move(current)}, {"phases", std::move(entries)}});
}

json::Value dashboardAllAutoFinalizePolicy(const json::Value& workflow) {
  const json::Value* top = workflow.find("auto_finalize");
  // Starts from the top-level value, or null when absent, which ends up as disabled.
  json::Value policy = top != nullptr ? *top : json::Value();
  const json::Value* recovery_value = workflow.find("recovery");
  const json::Value recovery =
      objectFromJSONish(recovery_value != nullptr ? *recovery_value : json::Value());
  // A recovery that is empty or not an object leaves the top level in force; one given as JSON
  // text is decoded first.
  if (recovery.is_object() && !recovery.as_object().empty()) {
    const json::Value* nested = recovery.find("auto_finalize");
    if (nested != nullptr) policy = *nested;
  }
  // Only a boolean true, or a map whose "enabled" is a boolean true, turns it on; text, numbers
  // and null leave it off.
  bool enabled = policy.is_bool() && policy.as_bool();
  if (policy.is_map()) enabled = isTrue(policy.find("enabled"));
  return json::Obj({{"workflow_enabled", json::Value(enabled)},
                    {"force", json::Value(false)},
                    {"live_allowed", json::Value(enabled)},
                    {"mtime_grace_seconds", count(kMtimeGraceSeconds)},
                    {"allow_no_process_execution", json::Value(false)}});
}

Result<json::Value> dashboardAllAutoFinalizeSummary(Context& ctx, db::Queryer& runner,
                                                    std::string_view repository_id,
                                                    std::string_view run_id,
                                                    const json::Value& workflow) {
  const db::Rows rows =
      TRY(collectRows(ctx, runner, kAutoFinalizeCandidates, {repository_id, run_id}));
  // COUNT always gives a row in the database, but a noting pass of withPrefetch answers with none,
  // and that must read as 0 and not fail.
  const int64_t candidates = rows.empty() ? 0 : intFrom(rows.front(), "candidate_count");
  return json::Obj({{"run_id", json::Value(run_id)},
                    {"dry_run", json::Value(true)},
                    {"projection", json::Value("dashboard_all_sql_summary")},
                    {"policy", dashboardAllAutoFinalizePolicy(workflow)},
                    {"candidate_count", count(candidates)}});
}

Result<json::Value> dashboardAllSupervisorStalls(Context& ctx, db::Queryer& runner,
                                                 std::string_view repository_id,
                                                 std::string_view run_id) {
  // The query ties each lease to its job's current_lease_id, so leases the job no longer points at
  // are not judged.
  const db::Rows rows = TRY(collectRows(ctx, runner, kSupervisorLeases, {repository_id, run_id}));
  // Taken once and cut to whole seconds, so every row is measured against the same moment.
  const base::TimePoint now = std::chrono::floor<std::chrono::seconds>(toolkit::clock().Now());
  int64_t warnings = 0;
  int64_t expired = 0;
  json::Value entries = json::Value::EmptyArray();
  for (const db::Row& row : rows) {
    json::Value progress =
        supervisor::enrichSupervisorProgress(row, now, supervisor::kSupervisorStallSeconds);
    if (!isTrue(progress.find("stalled"))) continue;
    // Each stalled row falls on one side, so the two counts add up to stalled_count: three stalled
    // with one expired gives two warnings.
    if (isTrue(progress.find("lease_expired"))) {
      ++expired;
    } else {
      ++warnings;
    }
    json::Value entry = json::Value::EmptyObject();
    for (const char* key : {"supervisor_id", "run_id", "session_id", "job_id", "workflow_job_id",
                            "lease_id", "message_id", "last_progress_at",
                            "last_progress_age_seconds", "lease_expires_at", "lease_expired"}) {
      const json::Value* v = progress.find(key);
      // An absent field becomes null, so every entry has the same keys.
      entry[key] = v != nullptr ? *v : json::Value();
    }
    entries.push_back(std::move(entry));
  }
  const int64_t stalled = static_cast<int64_t>(entries.as_array().size());
  // The suggested action appears only when something is stalled; otherwise the list is empty but
  // still present.
  return json::Obj(
      {{"stalled_count", count(stalled)},
       {"warning_count", count(warnings)},
       {"expired_count", count(expired)},
       {"stall_after_seconds", count(supervisor::kSupervisorStallSeconds)},
       {"supervisors", std::move(entries)},
       {"next_actions", stalled > 0 ? nextActions({NextAction::kSupervisorStallInvestigate})
                                    : json::Value::EmptyArray()}});
}

}  // namespace corvaneld::views
