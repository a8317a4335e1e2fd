/*
 * Settles review jobs in two ways: a reviewer submits findings and a verdict in one request, or an
 * operator overrides a verdict that was not accepting. A submission is first checked without locks
 * so that the findings file can be prepared outside the transaction; the transaction then repeats
 * the checks, acknowledges the message, publishes the file and records the verdict. An override
 * adds a newer, accepting verdict beside the old one, closes what kept a parked job waiting, and
 * only then lets downstream jobs and the run move on. Each request does its writes in a single
 * withTx transaction.
 */
#include "reviews/reviews.h"

#include <algorithm>
#include <optional>
#include <string>

#include "artifacts/publish.h"
#include "base/format.h"
#include "base/turns.h"
#include "base/text.h"
#include "db/jsonb.h"
#include "reviews/verdicts.h"
#include "rpc/codes.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/lease.h"

namespace corvaneld::reviews {

using runs::activeLeaseFor;
using runs::expectedArtifactPublished;
using runs::maybeCompleteRun;
using runs::maybeEnqueueDownstream;
using work::ackInline;

using toolkit::appendEvent;
using toolkit::asList;
using toolkit::asMap;
using toolkit::boolParam;
using toolkit::columnText;
using toolkit::existsRow;
using toolkit::intValue;
using toolkit::isText;
using toolkit::member;
using toolkit::newID;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::OptText;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements.

constexpr char kDownstreamJobs[] =
    "SELECT j.job_id, j.workflow_job_id, j.state FROM corvaneld.job_dependencies d "
    "JOIN corvaneld.jobs j ON j.repository_id = d.repository_id AND j.job_id = d.job_id "
    "WHERE d.repository_id = $1::text AND d.depends_on_job_id = $2::text "
    "ORDER BY j.created_at, j.job_id COLLATE \"C\"";

// Asked twice during an override: to decide whether a fresh session is needed, and to refuse a
// session that has already judged the job.
constexpr char kSessionHasVerdict[] =
    "SELECT 1 FROM corvaneld.verdicts WHERE repository_id = $1::text AND job_id = $2::text AND "
    "session_id = $3::text LIMIT 1";
// Ties of whole-second times go to the highest id, as the verdict gates break them.
constexpr char kLatestVerdict[] =
    "SELECT verdict_id, verdict, findings_artifact_id FROM corvaneld.verdicts "
    "WHERE repository_id = $1::text AND job_id = $2::text "
    "ORDER BY created_at DESC, verdict_id COLLATE \"C\" DESC LIMIT 1";

// The statement does not test the old state. It relies on the caller having locked the job row and
// seen waiting_human.
constexpr char kCompleteParkedJob[] =
    "UPDATE corvaneld.jobs SET state = 'completed', completed_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND job_id = $2::text";
constexpr char kCompleteMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'completed', completed_at = $3::timestamptz, "
    "updated_at = $3::timestamptz WHERE repository_id = $1::text AND message_id = $2::text";
// Limited to open revision_routing checkpoints, so other blockers of the job stay open. Locking in
// byte order of the id gives concurrent transactions the same lock order.
constexpr char kLockRevisionCheckpoints[] =
    "SELECT blocker_id FROM corvaneld.blockers WHERE repository_id = $1::text AND "
    "job_id = $2::text AND state = 'open' AND severity = 'human_checkpoint' AND "
    "blocker_kind = 'revision_routing' ORDER BY blocker_id COLLATE \"C\" FOR UPDATE";
constexpr char kResolveBlocker[] =
    "UPDATE corvaneld.blockers SET state = 'resolved', resolved_at = $3::timestamptz "
    "WHERE repository_id = $1::text AND blocker_id = $2::text";

// Returns the ordinals row by row because PostgreSQL does not allow FOR UPDATE together with an
// aggregate such as max(); the caller works out the highest itself.
constexpr char kLockLaneReviewers[] =
    "SELECT ordinal FROM corvaneld.sessions WHERE repository_id = $1::text AND run_id = $2::text "
    "AND role_id = 'reviewer' AND lane_id = $3::text FOR UPDATE";
// The session starts active, with fresh context and no parent, and its first heartbeat equals its
// registration time.
constexpr char kInsertReviewerSession[] =
    "INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, slug, "
    "ordinal, capabilities_json, parent_session_id, fresh_context, state, registered_at, "
    "last_heartbeat_at, non_fresh_reason, operator_label) VALUES ($1::text, $2::text, $3::text, "
    "'reviewer', $4::text, $5::text, $6::integer, $7::jsonb, NULL, true, 'active', "
    "$8::timestamptz, $8::timestamptz, NULL, $9::text)";

// Gives refusals that depend on the state of a job, session or artifact one common code; missing
// parameters are reported as kSchemaInvalid instead.
Error invalidTransition(std::string message) {
  return rpc::NewError(rpc::codes::kInvalidTransition, std::move(message));
}

// Any other text, including an empty one, counts as not accepting.
bool accepting(std::string_view verdict) {
  return verdict == "accept" || verdict == "accept_with_findings";
}

// The last `n` characters of the text (UTF-8 sequences counted as one), or all of it.
std::string lastCharacters(std::string_view text, size_t n) {
  // Walks backwards from the end. Each round steps over one byte and then over continuation bytes
  // (10xxxxxx), so the cut never splits a character: for "aé" (61 C3 A9) and n = 1, start goes 3,
  // 2, 1 and the result is "é".
  size_t start = text.size();
  for (size_t count = 0; start > 0 && count < n; ++count) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  return std::string(text.substr(start));
}

}  // namespace

// Takes a Queryer so that the same checks can run on the plain runner ahead of time and again
// inside the transaction. Keep every precondition of a submission here; one placed elsewhere would
// be missed by one of the two passes.
Status prevalidateSubmitReview(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                               const db::Row& job, std::string_view session_id,
                               std::string_view lease_id, std::string_view logical_name,
                               std::string_view kind, std::string_view path) {
  if (textForm(job, "job_type") != "review") {
    return invalidTransition("submit-review is valid only for verdict-capable jobs");
  }
  const std::string state = textForm(job, "state");
  if (state != "claimed" && state != "running") {
    return invalidTransition("verdict-capable job must be claimed or running before submit-review");
  }
  // A claimed job still has its message to acknowledge, which the handler does within the same
  // transaction. Without this check a missing message would make the handler skip that step
  // silently.
  if (state == "claimed" && columnText(job, "current_message_id").is_null()) {
    return invalidTransition("claimed verdict-capable job is missing its current message");
  }
  const std::string job_id = textForm(job, "job_id");
  // Only success or failure matters here: TRY passes the refusal on and the value is dropped.
  TRY(activeLeaseFor(ctx, tx, repository_id, lease_id, session_id, job_id));
  TRY(enforceRequiredAttestationForVerdict(ctx, tx, repository_id, job, session_id));
  // A job row without this column is treated as expecting no artifacts.
  auto expected_it = job.find("expected_artifacts_json");
  const json::Value expected =
      expected_it == job.end() ? json::Value::EmptyArray() : asList(expected_it->second);
  for (const json::Value& raw : expected.as_array()) {
    const json::Value entry = asMap(raw);
    const json::Value& required = member(entry, "required");
    // Only a JSON true makes an entry required; a missing field or the string "true" leaves it
    // optional.
    if (!required.is_bool() || !required.as_bool()) continue;
    // With an expected entry of review, finding and docs/r.md, a submission of just these three
    // values skips the entry. If only the path differs, the entry has to be published already.
    const json::Value& name = member(entry, "logical_name");
    const json::Value& entry_kind = member(entry, "kind");
    const json::Value& entry_path = member(entry, "path");
    // Compared byte for byte: the submission itself satisfies exactly its own entry.
    if (isText(name, logical_name) && isText(entry_kind, kind) && isText(entry_path, path)) {
      continue;
    }
    const bool published = TRY(expectedArtifactPublished(ctx, tx, repository_id, job_id, entry));
    if (!published) {
      // Stops at the first missing artifact, so the message names one even when several are
      // absent.
      return invalidTransition(
          Sprintf("required artifact would still be missing after submit-review: "
                  "logical_name=%q, kind=%q, path=%q",
                  name, entry_kind, entry_path));
    }
  }
  return OkStatus();
}

// File work comes before the transaction and the database writes inside it, so locks are not held
// while the findings file is read and uploaded.
Result<json::Value> HandleSubmitReview(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  const std::string job_id = stringParam(envelope, "job_id");
  const std::string lease_id = stringParam(envelope, "lease_id");
  const std::string path = stringParam(envelope, "path");
  const std::string verdict = stringParam(envelope, "verdict");
  if (session_id.empty() || job_id.empty() || lease_id.empty() || path.empty() || verdict.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "review.submit requires session_id, job_id, lease_id, path, and verdict");
  }
  // The defaults are filled in before the turn name and the checks below, which both use these
  // values. A request that leaves the name out thus takes the same turn as one that says "review".
  std::string logical_name = stringParam(envelope, "logical_name");
  if (logical_name.empty()) logical_name = "review";
  std::string kind = stringParam(envelope, "kind");
  if (kind.empty()) kind = "finding";
  const OptText rationale(stringParam(envelope, "rationale"));

  // The findings file is read, checked, hashed and uploaded before the transaction, once the
  // checks that can be made in advance pass without locks; the transaction makes every check
  // again under its locks. A submission refused ahead leaves the answer to the transaction.
  const base::NamedTurn turn(artifacts::publicationTurnName(repository_id, job_id, logical_name));
  std::optional<artifacts::PreparedArtifact> prepared;
  // The row is read without a lock. If the lookup or a check fails, the error is dropped here and
  // preparation is skipped; the transaction runs into the same checks and gives the answer.
  if (auto ahead = rowByID(ctx, runner, repository_id, "jobs", "job_id", job_id, false);
      ahead.ok() && prevalidateSubmitReview(ctx, runner, repository_id, *ahead, session_id,
                                            lease_id, logical_name, kind, path)
                        .ok()) {
    // A failure to prepare the file, unlike a failed check above, ends the request at once, before
    // a transaction is opened.
    prepared = TRY(artifacts::prepareArtifact(ctx, runner, repository_id, session_id, job_id,
                                              lease_id, kind, logical_name, path));
  }
  artifacts::PublishOptions publish;
  // Points into prepared, which must therefore outlive the transaction below; null tells the
  // publishing step that nothing was prepared.
  publish.prepared = prepared.has_value() ? &*prepared : nullptr;

  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    // Read again, this time locked, because the job may have changed since the look ahead.
    db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    TRY(prevalidateSubmitReview(ctx, tx, repository_id, job, session_id, lease_id, logical_name,
                                kind, path));
    const OptText message_id = columnText(job, "current_message_id");
    // A job that is already running has gone past acknowledgement, so only a claimed one is
    // acknowledged here.
    if (textForm(job, "state") == "claimed" && !message_id.is_null()) {
      TRY(ackInline(ctx, tx, repository_id, session_id, *message_id.get(), lease_id));
    }
    // Published before the verdict is recorded, because the verdict refers to the artifact by its
    // id.
    json::Value artifact = TRY(artifacts::publishArtifactWith(
        ctx, tx, repository_id, session_id, job_id, lease_id, kind, logical_name, path, publish));
    const json::Value* artifact_id = artifact.find("artifact_id");
    const OptText findings = artifact_id != nullptr ? OptText(*artifact_id) : OptText();
    json::Value recorded = TRY(recordVerdict(ctx, tx, repository_id, session_id, job_id, lease_id,
                                             verdict, findings, rationale));
    // The job variable still holds the row as it was before the verdict. Both rows are read afresh
    // so that the answer reports the states the verdict led to.
    db::Row after = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, false));
    db::Row run =
        TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", textForm(after, "run_id"), false));
    json::Value downstream = TRY(downstreamJobs(ctx, tx, repository_id, job_id));
    // The blocker id is copied out before recorded is moved into the answer, as the pointer would
    // not survive the move. A verdict without a blocker gives null.
    const json::Value* blocker = recorded.find("blocker_id");
    json::Value blocker_id = blocker != nullptr ? *blocker : json::Value();
    return json::Obj({{"artifact", std::move(artifact)},
                      {"verdict", std::move(recorded)},
                      {"job_state", after.at("state").ToJson()},
                      {"run_state", run.at("state").ToJson()},
                      {"blocker_id", std::move(blocker_id)},
                      {"downstream_jobs", std::move(downstream)}});
  });
}

// Lists direct dependents only, one step along the job graph, in a stable order. A job without any
// gives an empty array.
Result<json::Value> downstreamJobs(Context& ctx, db::Queryer& tx, std::string_view repository_id,
                                   std::string_view job_id) {
  const db::Rows rows = TRY(queryRows(ctx, tx, kDownstreamJobs, {repository_id, job_id}));
  json::Value list = json::Value::EmptyArray();
  for (const db::Row& row : rows) {
    list.push_back(json::Obj({{"job_id", row.at("job_id").ToJson()},
                              {"workflow_job_id", row.at("workflow_job_id").ToJson()},
                              {"state", row.at("state").ToJson()}}));
  }
  return list;
}

// Returns the requested session unchanged if it has not judged this job; otherwise registers a new
// reviewer session in the same run and lane. It does not check that the session is active or
// belongs to the job's run. The caller must do that with the id returned here.
Result<std::string> resolveOverrideSession(Context& ctx, db::TxRunner& tx,
                                           std::string_view repository_id,
                                           std::string_view session_id, std::string_view job_id) {
  const bool judged =
      TRY(existsRow(ctx, tx, kSessionHasVerdict, {repository_id, job_id, session_id}));
  if (!judged) return std::string(session_id);
  db::Row requested =
      TRY(rowByID(ctx, tx, repository_id, "sessions", "session_id", session_id, false));
  const std::string run_id = textForm(requested, "run_id");
  const std::string lane_id = textForm(requested, "lane_id");
  const db::Rows reviewers =
      TRY(queryRows(ctx, tx, kLockLaneReviewers, {repository_id, run_id, lane_id}));
  // One above the highest ordinal rather than a count, so gaps do not lead to reuse: ordinals 1
  // and 4 give 5, and an empty lane gives 1.
  int64_t ordinal = 1;
  for (const db::Row& reviewer : reviewers) {
    ordinal = std::max(ordinal, intValue(reviewer.at("ordinal")) + 1);
  }
  const std::string new_session_id = TRY(newID("sess"));
  const std::string label = "operator-override-" + base::SimpleLower(lastCharacters(job_id, 12));
  // For lane main and ordinal 3 the slug is reviewer-main-3.
  const std::string slug = Sprintf("reviewer-%s-%d", lane_id, static_cast<long long>(ordinal));
  const std::string now = nowString();
  db::Arg capabilities = TRY(db::JSONBArg(json::Value::EmptyArray()));
  TRY(tx.Exec(ctx, kInsertReviewerSession,
              {repository_id, new_session_id, run_id, lane_id, slug, ordinal,
               std::move(capabilities), now, label}));
  // The new session is named as the actor of its own registration, so its row is inserted first.
  // The source field tells it apart from sessions registered in other ways.
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run_id,
                   .actor_session_id = new_session_id,
                   .type = "session.registered",
                   .payload = json::Obj({{"role", "reviewer"},
                                         {"lane", lane_id},
                                         {"slug", slug},
                                         {"operator_label", label},
                                         {"source", "override_auto_fresh_session"}})}));
  return new_session_id;
}

// Keeps the earlier verdict and stores an accepting one after it. The checks on job, session and
// findings come before the verdict is inserted, and its consequences follow in the same
// transaction.
Result<json::Value> HandleOverrideVerdict(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string requested_session_id = stringParam(envelope, "session_id");
  const std::string job_id = stringParam(envelope, "job_id");
  const std::string verdict = stringParam(envelope, "verdict");
  const std::string rationale_param = stringParam(envelope, "rationale");
  if (requested_session_id.empty() || job_id.empty() || verdict.empty() ||
      rationale_param.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "review.override requires session_id, job_id, verdict, and rationale");
  }
  // Checked before any database work: an override can only turn a job towards acceptance.
  if (!accepting(verdict)) {
    return invalidTransition("override verdict must be 'accept' or 'accept_with_findings'");
  }
  const std::string given_findings = stringParam(envelope, "findings_artifact_id");
  const bool auto_fresh_session = boolParam(envelope, "auto_fresh_session");

  // withTx takes the repository lock before the job row, as every writer of the repository does.
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    if (textForm(job, "job_type") != "review") {
      return invalidTransition("verdict override is valid only for review jobs");
    }
    // Kept as it was when the row was locked; further down it decides whether there is a parked
    // job to finish.
    const std::string job_state = textForm(job, "state");
    if (job_state != "completed" && job_state != "waiting_human") {
      return invalidTransition("verdict override requires a completed or waiting_human review job");
    }
    std::string session_id = requested_session_id;
    // Done ahead of the session checks, so that they apply to the session that will really carry
    // the verdict.
    if (auto_fresh_session) {
      session_id = TRY(resolveOverrideSession(ctx, tx, repository_id, session_id, job_id));
    }
    db::Row session =
        TRY(rowByID(ctx, tx, repository_id, "sessions", "session_id", session_id, false));
    const std::string run_id = textForm(job, "run_id");
    if (textForm(session, "run_id") != run_id) {
      return invalidTransition("override session does not belong to the job run");
    }
    if (textForm(session, "state") != "active") {
      return invalidTransition("override session must be active");
    }
    // Reached with a session that has already judged only if auto_fresh_session is off, since a
    // newly registered one has no verdicts.
    if (TRY(existsRow(ctx, tx, kSessionHasVerdict, {repository_id, job_id, session_id}))) {
      return invalidTransition(
          "override session already has a verdict for this job; register a fresh session");
    }
    db::Row previous = TRY(oneRow(ctx, tx, kLatestVerdict, {repository_id, job_id}));
    const std::string previous_verdict = textForm(previous, "verdict");
    // An already accepting job is answered as a success, without a further verdict or a
    // verdict.overridden event.
    if (accepting(previous_verdict)) {
      return json::Obj({{"status", "already_accepting"},
                        {"job_id", job_id},
                        {"previous_verdict", previous_verdict}});
    }
    // If the caller names no findings, those of the previous verdict are carried over. That may be
    // null, and then the artifact checks are skipped.
    OptText findings = given_findings.empty() ? columnText(previous, "findings_artifact_id")
                                              : OptText(given_findings);
    if (!findings.is_null()) {
      db::Row artifact =
          TRY(rowByID(ctx, tx, repository_id, "artifacts", "artifact_id", *findings.get(), false));
      // Given and carried-over findings pass the same two tests, so an override cannot cite an
      // artifact of another run or job.
      if (textForm(artifact, "run_id") != run_id) {
        return invalidTransition("findings artifact belongs to a different run");
      }
      if (textForm(artifact, "job_id") != job_id) {
        return invalidTransition("findings artifact belongs to a different job");
      }
    }
    const std::string verdict_id = TRY(newID("verdict"));
    const std::string posture = TRY(resolveReviewPosture(ctx, tx, repository_id, job));
    // The rationale is stored even when trimming left it empty.
    TRY(insertVerdict(ctx, tx, repository_id,
                      {.verdict_id = verdict_id,
                       .run_id = run_id,
                       .job_id = job_id,
                       .session_id = session_id,
                       .verdict = verdict,
                       .rationale = db::Arg(base::TrimSpace(rationale_param)),
                       .findings_artifact_id = findings,
                       .posture = posture}));

    // Stays 0 for a job that was already completed, as there is nothing parked to close.
    int64_t resolved_blockers = 0;
    if (job_state == "waiting_human") {
      // One timestamp for the job, its message and its checkpoints, so they show the same moment
      // of completion.
      const std::string now = nowString();
      TRY(tx.Exec(ctx, kCompleteParkedJob, {repository_id, job_id, now}));
      const OptText message_id = columnText(job, "current_message_id");
      if (!message_id.is_null()) {
        TRY(tx.Exec(ctx, kCompleteMessage, {repository_id, *message_id.get(), now}));
      }
      // The checkpoints asked how to route a revision; the accepting verdict settles that, so all
      // of the job's open ones are resolved together.
      const db::Rows checkpoints =
          TRY(queryRows(ctx, tx, kLockRevisionCheckpoints, {repository_id, job_id}));
      for (const db::Row& checkpoint : checkpoints) {
        TRY(tx.Exec(ctx, kResolveBlocker,
                    {repository_id, textForm(checkpoint, "blocker_id"), now}));
        ++resolved_blockers;
      }
    }
    const std::string previous_verdict_id = textForm(previous, "verdict_id");
    // Appended after the blockers are closed so that the count is final. It names both verdict
    // ids, which links the new verdict to the one it overrides.
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .job_id = job_id,
                     .artifact_id = findings,
                     .actor_session_id = session_id,
                     .type = "verdict.overridden",
                     .payload = json::Obj({{"previous_verdict", previous_verdict},
                                           {"verdict", verdict},
                                           {"previous_verdict_id", previous_verdict_id},
                                           {"verdict_id", verdict_id},
                                           {"resolved_blockers", resolved_blockers}})}));
    // Comes after the verdict and the job's completion are written, because both feed into whether
    // dependents may start. The run is looked at last, once those dependents have had their chance
    // to be queued.
    TRY(maybeEnqueueDownstream(ctx, tx, repository_id, job_id));
    TRY(maybeCompleteRun(ctx, tx, repository_id, run_id));
    return json::Obj({{"status", "overridden"},
                      {"job_id", job_id},
                      {"previous_verdict", previous_verdict},
                      {"verdict", verdict},
                      {"verdict_id", verdict_id},
                      {"findings_artifact_id", findings.ToJson()},
                      {"resolved_blockers", resolved_blockers}});
  });
}

}  // namespace corvaneld::reviews
