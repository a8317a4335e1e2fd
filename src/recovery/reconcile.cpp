/*
 * Finds executions of a run whose processes have vanished and later puts the jobs they left behind
 * back to work. Reconciliation probes the pids recorded as running, marks the dead ones lost and,
 * if the job still lacks outputs under the same lease, opens a blocker and blocks the job. Resume
 * takes a blocker id, checks outputs, lease and session, then extends the lease, resolves the
 * blocker and sets the job running, or completes it as well. Both handlers work inside withTx and
 * share validateProcessOutputs, so blocking and releasing measure a job alike; what passes between
 * the two requests lives in the database.
 */
#include "recovery/reconcile.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "recovery/answers.h"
#include "recovery/cancel.h"
#include "recovery/completion.h"
#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::recovery {

using toolkit::appendEvent;
using toolkit::asList;
using toolkit::asMap;
using toolkit::boolParam;
using toolkit::columnText;
using toolkit::existsRow;
using toolkit::intParam;
using toolkit::intValue;
using toolkit::member;
using toolkit::newID;
using toolkit::nowString;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// FOR UPDATE holds the chosen rows until the transaction ends, so two overlapping reconciles of a
// run cannot both report the same execution as lost. Ordering by start time, with the id compared
// bytewise on ties, fixes the order of both result lists whatever the database locale.
constexpr char kSelectRunning[] =
    "SELECT process_id, job_id, session_id, lease_id, pid, command_json, started_at "
    "FROM corvaneld.process_executions WHERE repository_id = $1::text AND run_id = $2::text AND "
    "state = 'running' ORDER BY started_at, process_id COLLATE \"C\" FOR UPDATE";
// ended_at receives the time of the reconcile that noticed the loss, since the moment the process
// ended is not known here.
constexpr char kMarkLost[] =
    "UPDATE corvaneld.process_executions SET state = 'lost', ended_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND process_id = $2::text";
// Looks up artifacts by job and not by claim, so a path published under an earlier claim of the
// job counts as present too.
constexpr char kPublishedPaths[] =
    "SELECT repo_path FROM corvaneld.artifacts WHERE repository_id = $1::text AND "
    "job_id = $2::text";
constexpr char kHasVerdict[] =
    "SELECT 1 FROM corvaneld.verdicts WHERE repository_id = $1::text AND job_id = $2::text "
    "LIMIT 1";
// Matches an open blocker of whatever kind, so a job already waiting on something else does not
// get a second one from reconciliation.
constexpr char kHasOpenBlocker[] =
    "SELECT 1 FROM corvaneld.blockers WHERE repository_id = $1::text AND job_id = $2::text AND "
    "state = 'open' LIMIT 1";
constexpr char kInsertBlocker[] =
    "INSERT INTO corvaneld.blockers (repository_id, blocker_id, run_id, job_id, session_id, "
    "severity, blocker_kind, description, state, created_at, payload_json) VALUES ($1::text, "
    "$2::text, $3::text, $4::text, $5::text, 'blocked', 'process_lost_with_outputs_missing', "
    "$6::text, 'open', $7::timestamptz, $8::jsonb)";
constexpr char kBlockJob[] =
    "UPDATE corvaneld.jobs SET state = 'blocked' WHERE repository_id = $1::text AND "
    "job_id = $2::text";
constexpr char kResolveBlocker[] =
    "UPDATE corvaneld.blockers SET state = 'resolved', resolved_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND blocker_id = $2::text";
// Replaces the expiry instead of adding to it: the new value is counted from the present, so a
// short extension can also end before the old one would have.
constexpr char kExtendLease[] =
    "UPDATE corvaneld.leases SET last_heartbeat_at = $3::timestamptz, "
    "expires_at = $4::timestamptz WHERE repository_id = $1::text AND lease_id = $2::text";
constexpr char kRunJob[] =
    "UPDATE corvaneld.jobs SET state = 'running' WHERE repository_id = $1::text AND "
    "job_id = $2::text";
// Handed to the completion as its lease statement. The placeholders stand for repository, lease id
// and release time, and the code that binds them depends on this order.
constexpr char kReleaseCompleted[] =
    "UPDATE corvaneld.leases SET state = 'released', released_at = $3::timestamptz, "
    "release_reason = 'completed' WHERE repository_id = $1::text AND lease_id = $2::text";

constexpr char kLostBlockerKind[] = "process_lost_with_outputs_missing";
constexpr char kDismissReason[] =
    "process-adapter blocker dismissed against terminal job (GH #7 legacy state)";
// 9999-12-31T23:59:59Z: the last expiry a time text with a four-digit year can hold.
constexpr int64_t kLastExpiry = 253402300799;

// Null stands for kill(2), which is then picked at the time of the probe. The pointer is atomic
// because handlers on different threads load it.
std::atomic<KillFunction> g_kill{nullptr};

json::Value strings(const std::vector<std::string>& items) {
  json::Value out = json::Value::EmptyArray();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// What a job still lacks: the paths of its required expected artifacts (required not false)
// that no artifact row of the job has, in declared order, and for a review job whether it has
// no verdict yet.
struct Outputs {
  std::vector<std::string> missing;
  bool verdict_missing = false;
};

// Compares the declared artifact list of the job with its artifact rows and, for a review job,
// looks for a verdict row. It reads the tables afresh on each call, so reconcile and a later
// resume can get different answers for one job as outputs arrive. A job that requires no artifact
// and is not a review lacks nothing and causes no query.
Result<Outputs> validateProcessOutputs(Context& ctx, db::Queryer& tx,
                                       std::string_view repository_id, const db::Row& job) {
  const std::string job_id = textForm(job, "job_id");
  std::vector<std::string> required;
  const json::Value declared = asList(job.at("expected_artifacts_json"));
  for (const json::Value& raw : declared.as_array()) {
    const json::Value entry = asMap(raw);
    const json::Value& flag = member(entry, "required");
    // Only an explicit boolean false makes an entry optional; an absent flag, null or the text
    // "false" leaves it required.
    if (flag.is_bool() && !flag.as_bool()) continue;
    const json::Value& path = member(entry, "path");
    // An entry without a usable path cannot be matched with an artifact row, so it is dropped and
    // does not hold the job back.
    if (path.is_string() && !path.as_string().empty()) required.push_back(path.as_string());
  }
  Outputs out;
  if (!required.empty()) {
    const db::Rows rows = TRY(queryRows(ctx, tx, kPublishedPaths, {repository_id, job_id}));
    std::set<std::string> published;
    for (const db::Row& row : rows) published.insert(textForm(row, "repo_path"));
    // Walks the declared list and not the set, which keeps the declared order; an absent path
    // declared twice is listed twice. With docs/a.md and docs/b.md required and just docs/b.md
    // published, missing becomes [docs/a.md].
    for (const std::string& path : required) {
      if (published.count(path) == 0) out.missing.push_back(path);
    }
  }
  // The verdict is looked up whatever the artifacts say, so a review whose files are all published
  // can still be incomplete.
  if (textForm(job, "job_type") == "review") {
    out.verdict_missing = !TRY(existsRow(ctx, tx, kHasVerdict, {repository_id, job_id}));
  }
  return out;
}

// Opens the lost-process blocker when the job still lacks outputs, belongs to the execution's
// claim and has no open blocker; returns whether it did.
Result<bool> evaluateAndBlockLostProcess(Context& ctx, db::TxRunner& tx,
                                         std::string_view repository_id, const db::Row& job,
                                         const db::Row& execution, const std::string& now) {
  // A finished job is never reopened, and a job requeued and claimed again since this process
  // started belongs to another claim now.
  if (terminalJobStates().count(textForm(job, "state")) > 0) return false;
  // A job without a current lease matches no execution and is left alone, like one whose lease has
  // changed: a job now under lease_e is not blocked for an execution that ran under lease_e_old.
  const toolkit::OptText current_lease = columnText(job, "current_lease_id");
  if (current_lease.is_null() || *current_lease.get() != textForm(execution, "lease_id")) {
    return false;
  }
  const Outputs outputs = TRY(validateProcessOutputs(ctx, tx, repository_id, job));
  if (outputs.missing.empty() && !outputs.verdict_missing) return false;
  const std::string job_id = textForm(job, "job_id");
  // A blocker inserted earlier in this transaction is already visible to this query, so when two
  // executions of one job are lost in the same pass, the first opens the blocker and the second
  // returns false here.
  if (TRY(existsRow(ctx, tx, kHasOpenBlocker, {repository_id, job_id}))) return false;

  const std::string blocker_id = TRY(newID("blk"));
  const std::string process_id = textForm(execution, "process_id");
  // The number counts artifacts alone and the verdict is told separately: one absent file of an
  // ordinary job reads "1 artifact(s), verdict missing=false".
  const std::string description = Sprintf(
      "process %s was lost (external kill or runner exit); required outputs missing: "
      "%d artifact(s), verdict missing=%s",
      process_id, outputs.missing.size(), outputs.verdict_missing ? "true" : "false");
  // Keeps the command and the missing outputs as they stood at the loss. Resume copies this object
  // into its event as original_envelope, so a key renamed here changes that event too.
  const json::Value payload = json::Obj({{"process_id", process_id},
                                         {"command", execution.at("command_json").ToJson()},
                                         {"missing_artifact_paths", strings(outputs.missing)},
                                         {"review_verdict_missing", outputs.verdict_missing}});
  const std::string run_id = textForm(job, "run_id");
  const std::string session_id = textForm(execution, "session_id");
  // The blocker row goes in before the job.blocked event that carries its id. The update that sets
  // the job to blocked is passed along with the event, which ties the state change to its record.
  TRY(tx.Exec(ctx, kInsertBlocker,
              {repository_id, blocker_id, run_id, job_id, session_id, description, now,
               json::Write(payload).value()}));
  TRY(appendEvent(
      ctx, tx, repository_id,
      {.run_id = run_id,
       .job_id = job_id,
       .actor_session_id = session_id,
       .type = "job.blocked",
       .payload = json::Obj({{"blocker_id", blocker_id}, {"blocker_kind", kLostBlockerKind}})},
      {{kBlockJob, {repository_id, job_id}}}));
  return true;
}

}  // namespace

// The kinds that resume accepts; a blocker of another kind is refused before its state or its job
// is looked at, so a new adapter kind must be added here to be resumable. The set is built once on
// first use, even with several threads calling, and the reference stays valid while the program
// runs.
const std::set<std::string, std::less<>>& processAdapterBlockerKinds() {
  static const std::set<std::string, std::less<>> kKinds = {
      "process_outputs_missing", "process_review_verdict_missing", "process_exit_nonzero",
      "process_timeout_exceeded", kLostBlockerKind};
  return kKinds;
}

// Must stay a subset of processAdapterBlockerKinds: resume tests that set first, so a kind listed
// only here would be refused before force is considered.
const std::set<std::string, std::less<>>& processExitBlockerKinds() {
  static const std::set<std::string, std::less<>> kKinds = {"process_exit_nonzero",
                                                            "process_timeout_exceeded"};
  return kKinds;
}

void setKillFunction(KillFunction kill_function) { g_kill.store(kill_function); }

bool processAlive(int64_t pid) {
  // kill(2) reads 0 and negative pids as process groups, so the answer would not concern the
  // recorded process. A value above the range would be cut by the cast below: with a 32-bit pid_t,
  // 5000000000 would turn into 705032704, an unrelated pid.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  KillFunction probe = g_kill.load();
  if (probe == nullptr) probe = ::kill;
  // Cleared first so that a replacement probe that fails without setting errno is not taken for
  // EPERM left over from an earlier call.
  errno = 0;
  if (probe(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// An execution whose pid answers is reported and left unchanged; the others are marked lost,
// whether or not a blocker follows. A run with no running executions gives a checked_count of 0
// and two empty lists.
Result<json::Value> HandleRecoveryProcessReconcile(Context& ctx, db::Runner& runner,
                                                   const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  if (run_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "recovery.process_reconcile requires run_id");
  }
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    // The row itself is not used; the read turns an unknown run_id into an error instead of an
    // empty result.
    TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, false));
    const db::Rows executions = TRY(queryRows(ctx, tx, kSelectRunning, {repository_id, run_id}));
    // One time for the whole pass, so the executions it marks lost and the blockers it opens carry
    // the same stamp.
    const std::string now = nowString();
    json::Value still_running = json::Value::EmptyArray();
    json::Value lost = json::Value::EmptyArray();
    for (const db::Row& execution : executions) {
      const int64_t pid = intValue(execution.at("pid"));
      const std::string process_id = textForm(execution, "process_id");
      if (processAlive(pid)) {
        still_running.push_back(json::Obj({{"process_id", process_id},
                                           {"job_id", execution.at("job_id").ToJson()},
                                           {"pid", static_cast<long long>(pid)},
                                           {"started_at", execution.at("started_at").ToJson()}}));
        continue;
      }
      // The loss is recorded before the job is looked at, so the execution is marked lost even
      // when its job is finished, has been claimed again or lacks nothing.
      TRY(appendEvent(ctx, tx, repository_id,
                      {.run_id = run_id,
                       .job_id = execution.at("job_id"),
                       .lease_id = execution.at("lease_id"),
                       .actor_session_id = execution.at("session_id"),
                       .type = "process.lost",
                       .payload = json::Obj(
                           {{"process_id", process_id}, {"pid", execution.at("pid").ToJson()}})},
                      {{kMarkLost, {repository_id, process_id, now}}}));
      // Read anew for each execution, since an earlier one in this loop may have set the same job
      // to blocked.
      const db::Row job = TRY(
          rowByID(ctx, tx, repository_id, "jobs", "job_id", textForm(execution, "job_id"), true));
      const bool blocked =
          TRY(evaluateAndBlockLostProcess(ctx, tx, repository_id, job, execution, now));
      // A null blocker_kind tells the client that the process is lost but that this execution
      // opened no blocker.
      lost.push_back(
          json::Obj({{"process_id", process_id},
                     {"job_id", execution.at("job_id").ToJson()},
                     {"pid", execution.at("pid").ToJson()},
                     {"blocker_kind", blocked ? json::Value(kLostBlockerKind) : json::Value()}}));
    }
    return json::Obj({{"run_id", run_id},
                      {"checked_count", static_cast<long long>(executions.size())},
                      {"still_running", std::move(still_running)},
                      {"transitioned_to_lost", std::move(lost)},
                      {"next_actions", nextActions({NextAction::kInspectProcessBlockers,
                                                    NextAction::kResumeOrRequeueAffectedWork})}});
  });
}

// The checks go from the request to the blocker, the job, its outputs and the lease, and the
// updates of a resume come after them. Two answers return earlier and leave the lease alone: a
// blocker that is no longer open, and force on a finished job.
Result<json::Value> HandleRecoveryResume(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string blocker_id = stringParam(envelope, "blocker_id");
  if (blocker_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "recovery.resume requires blocker_id");
  }
  const int64_t extend_seconds = intParam(envelope, "extend_seconds", 900);
  // An extension of zero or less would hand back a lease that has already run out.
  if (extend_seconds <= 0) return invalidTransition("--extend-seconds must be positive");
  // The new expiry must be a time text with a four-digit year; checked before anything is read.
  const int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(toolkit::clock().Now().time_since_epoch())
          .count();
  int64_t expiry_seconds = 0;
  // The builtin reports overflow instead of wrapping. Adding 9223372036854775807 to the present
  // overflows; 300000000000 adds up without overflow and is caught by the limit instead.
  if (__builtin_add_overflow(now_seconds, extend_seconds, &expiry_seconds) ||
      expiry_seconds > kLastExpiry) {
    return invalidTransition("--extend-seconds is too large");
  }
  const bool complete = boolParam(envelope, "complete");
  const bool force = boolParam(envelope, "force");
  const std::string session_param = stringParam(envelope, "session_id");
  const std::string summary = stringParam(envelope, "summary");
  // A completion must name its session; the fallback actor chosen further down serves plain
  // resumes.
  if (complete && session_param.empty()) {
    return invalidTransition("--complete requires --session-id");
  }

  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    const db::Row blocker =
        TRY(rowByID(ctx, tx, repository_id, "blockers", "blocker_id", blocker_id, true));
    const std::string kind = textForm(blocker, "blocker_kind");
    if (processAdapterBlockerKinds().count(kind) == 0) {
      return invalidTransition("recovery resume supports only process-adapter blockers");
    }
    const toolkit::OptText blocker_job = columnText(blocker, "job_id");
    if (blocker_job.is_null()) return invalidTransition("process-adapter blocker is not job-bound");
    const std::string job_id = *blocker_job.get();
    const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    const std::string run_id = textForm(job, "run_id");
    if (run_id != textForm(blocker, "run_id")) {
      return invalidTransition("blocker does not belong to the job run");
    }
    json::Value answer = json::Obj({{"run_id", run_id},
                                    {"job_id", job_id},
                                    {"workflow_job_id", job.at("workflow_job_id").ToJson()},
                                    {"blocker_id", blocker_id},
                                    {"blocker_kind", kind},
                                    {"completed_inline", false}});
    // Stands before the job checks, so repeating a request that already succeeded gets an answer
    // and not an error. A state other than open is enough, canceled as well as resolved.
    if (textForm(blocker, "state") != "open") {
      answer["status"] = "already_resolved";
      answer["next_actions"] = nextActions({NextAction::kInspectJobState});
      return answer;
    }
    const std::string job_state = textForm(job, "state");
    const std::string now = nowString();
    // Dismissal closes the blocker alone: the finished job keeps its state and no lease is
    // extended. Without force the same job falls through to the refusal below.
    if (terminalJobStates().count(job_state) > 0 && force) {
      TRY(appendEvent(ctx, tx, repository_id,
                      {.run_id = run_id,
                       .job_id = job_id,
                       .actor_session_id = session_param,
                       .type = "recovery.blocker_dismissed_terminal",
                       .payload = json::Obj({{"blocker_id", blocker_id},
                                             {"blocker_kind", kind},
                                             {"job_state", job_state},
                                             {"reason", kDismissReason}})},
                      {{kResolveBlocker, {repository_id, blocker_id, now}}}));
      answer["status"] = "resolved_terminal_no_op";
      answer["job_state"] = job_state;
      answer["next_actions"] = nextActions({NextAction::kInspectJobState});
      return answer;
    }
    // Force does not waive this check: a queued or running job is refused with it as well.
    if (job_state != "blocked") {
      return invalidTransition(
          Sprintf("job must be blocked before recovery resume (state=%q); pass --force for GH #7 "
                  "legacy process-adapter blockers on terminal jobs",
                  job_state));
    }
    // For these kinds published outputs are not enough; force is required even when nothing is
    // missing.
    if (processExitBlockerKinds().count(kind) > 0 && !force) {
      return invalidTransition(kind + " requires --force after operator inspection");
    }
    // Looked up now instead of taken from the blocker's payload, so artifacts published since the
    // loss count. Missing artifacts refuse the resume even with force, while a missing verdict
    // stops it only together with complete, because the resumed job can still get its verdict.
    const Outputs outputs = TRY(validateProcessOutputs(ctx, tx, repository_id, job));
    if (!outputs.missing.empty()) {
      std::string paths;
      for (const std::string& path : outputs.missing) paths += (paths.empty() ? "" : ", ") + path;
      return invalidTransition("process-adapter blocker still has missing required artifacts: " +
                               paths);
    }
    if (complete && outputs.verdict_missing) {
      return invalidTransition(
          "process-adapter blocker cannot complete while review verdict is missing");
    }
    const toolkit::OptText current_lease = columnText(job, "current_lease_id");
    if (current_lease.is_null()) {
      return invalidTransition("process-adapter blocker job has no current lease to resume");
    }
    const std::string lease_id = *current_lease.get();
    const db::Row lease =
        TRY(rowByID(ctx, tx, repository_id, "leases", "lease_id", lease_id, true));
    // The statement that extends a lease does not touch its state, so a lease that is no longer
    // active could not be revived by it and is refused here.
    if (textForm(lease, "state") != "active") {
      return invalidTransition(Sprintf("process-adapter blocker lease is not active (state=%q)",
                                       textForm(lease, "state")));
    }
    const std::string owner = textForm(lease, "owner_session_id");
    if (!session_param.empty() && session_param != owner) {
      return invalidTransition("session does not own the process-adapter lease");
    }
    // The given session equals the lease owner by now. Without one, the event is attributed to the
    // session stored on the blocker, and to the owner if the blocker has none.
    std::string actor = session_param;
    if (actor.empty()) {
      const toolkit::OptText blocker_session = columnText(blocker, "session_id");
      actor = blocker_session.is_null() ? owner : *blocker_session.get();
    }
    const std::string expires_at = toolkit::expiresAfter(extend_seconds);
    json::Value original = asMap(blocker.at("payload_json"));
    // One event is passed together with the three updates of lease, blocker and job. The missing
    // paths are written as an empty list because a non-empty one was refused above, while the
    // verdict flag can still be true. completed_inline repeats the request, as the completion has
    // not run yet.
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .job_id = job_id,
                     .lease_id = lease_id,
                     .actor_session_id = actor,
                     .type = "recovery.process_blocker_resolved",
                     .payload = json::Obj({{"blocker_id", blocker_id},
                                           {"blocker_kind", kind},
                                           {"verb", "recovery resume"},
                                           {"force", force},
                                           {"completed_inline", complete},
                                           {"missing_artifact_paths", json::Value::EmptyArray()},
                                           {"review_verdict_missing", outputs.verdict_missing},
                                           {"lease_extended_until", expires_at},
                                           {"original_envelope", std::move(original)}})},
                    {{kExtendLease, {repository_id, lease_id, now, expires_at}},
                     {kResolveBlocker, {repository_id, blocker_id, now}},
                     {kRunJob, {repository_id, job_id}}}));
    answer["lease_id"] = lease_id;
    answer["lease_extended_until"] = expires_at;
    answer["force"] = force;
    if (!complete) {
      answer["status"] = "resumed";
      answer["review_verdict_missing"] = outputs.verdict_missing;
      answer["next_actions"] =
          outputs.verdict_missing
              ? nextActions({NextAction::kRecordReviewVerdict})
              : nextActions({NextAction::kCompleteJob, NextAction::kMonitorRunProgress});
      return answer;
    }
    // The inline completion, under the lease checked again for the acting session.
    const db::Row running = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    TRY(runs::activeLeaseFor(ctx, tx, repository_id, lease_id, actor, job_id));
    const toolkit::OptText message = columnText(running, "current_message_id");
    Completion completion;
    completion.session_id = actor;
    completion.lease_id = lease_id;
    // A job without a current message passes an empty id.
    completion.message_id = message.is_null() ? std::string_view() : *message.get();
    completion.summary = summary;
    completion.lease_sql = kReleaseCompleted;
    answer["completion"] =
        TRY(completeRecoveredJobRow(ctx, tx, repository_id, running, completion));
    answer["status"] = "resumed_completed";
    answer["completed_inline"] = true;
    // Certain at this point, because complete with a missing verdict was refused above.
    answer["review_verdict_missing"] = false;
    answer["next_actions"] =
        nextActions({NextAction::kMonitorRunProgress, NextAction::kExportRunEvidence});
    return answer;
  });
}

}  // namespace corvaneld::recovery
