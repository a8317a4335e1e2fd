/*
 * Finalizes jobs from expected artifact files on disk, or reports what a live call would find. The
 * handler validates the parameters, reads the policy in its own transaction, then either evaluates
 * the rows in one transaction or walks them live. A live job is evaluated twice: first outside its
 * transaction to store its files early, then inside, where the second result decides. Candidates
 * travel between the steps as JSON, so the member names read here must match what the evaluation
 * writes. The turns taken while preparing have to outlive the job's transaction, so the loop body
 * owns them.
 */
#include "recovery/finalize.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "artifacts/publish.h"
#include "base/turns.h"
#include "recovery/answers.h"
#include "recovery/completion.h"
#include "recovery/finalize_policy.h"
#include "reviews/verdicts.h"
#include "rpc/codes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/lease.h"

namespace corvaneld::recovery {

using toolkit::appendEvent;
using toolkit::boolParam;
using toolkit::member;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::textMember;
using toolkit::withTx;

namespace {

// Goes into both event payloads and doubles as the completion summary and the verdict's rationale,
// so a change of wording shows up in four places.
constexpr char kRationale[] = "auto-finalized from stable expected artifact files";
constexpr char kOverrideRationale[] =
    "auto-finalized from stable expected artifact front matter; no terminal output or transcript "
    "was used as evidence";
constexpr char kSource[] = "expected_artifact_file";

// The lease keeps a release time and reason it already has.
constexpr char kReleaseLease[] =
    "UPDATE corvaneld.leases SET state = 'released', "
    "released_at = COALESCE(released_at, $3::timestamptz), "
    "release_reason = COALESCE(release_reason, 'auto_finalized') "
    "WHERE repository_id = $1::text AND lease_id = $2::text";

long long count(const json::Value& list) { return static_cast<long long>(list.as_array().size()); }

json::Value answer(const FinalizeRequest& request, bool dry_run, json::Value policy,
                   json::Value eligible, json::Value finalized, json::Value skipped) {
  // Taken before the moves below, so the counts do not depend on where the entries stand in the
  // initializer list.
  const long long eligible_count = count(eligible);
  const long long finalized_count = count(finalized);
  const long long skipped_count = count(skipped);
  return json::Obj({{"run_id", request.run_id},
                    {"dry_run", dry_run},
                    {"policy", std::move(policy)},
                    {"eligible_count", eligible_count},
                    {"eligible", std::move(eligible)},
                    {"finalized_count", finalized_count},
                    {"finalized", std::move(finalized)},
                    {"skipped_count", skipped_count},
                    {"skipped", std::move(skipped)}});
}

// A candidate's file read, checked and stored ahead of the job's transaction.
struct PreparedFile {
  // Kind and path are kept beside the body so that preparedFor can tell when the declaration
  // changed between the two evaluations.
  std::string kind;
  std::string path;
  artifacts::PreparedArtifact body;
};
// By logical name.
using PreparedFiles = std::map<std::string, PreparedFile>;

// The prepared body of one of the candidate's files, when it is the same file of the same kind.
const artifacts::PreparedArtifact* preparedFor(const PreparedFiles& prepared,
                                               const json::Value& artifact) {
  // Null is a normal result and means publishing goes ahead without a prepared body. If "a" was
  // prepared from docs/a.md and is now declared at docs/b.md, the path differs and the stored body
  // is not used.
  auto it = prepared.find(textMember(artifact, "logical_name"));
  if (it == prepared.end() || it->second.kind != textMember(artifact, "kind") ||
      it->second.path != textMember(artifact, "path")) {
    return nullptr;
  }
  // Points into the map, so the map must stay unchanged while the publish call uses it.
  return &it->second.body;
}

// Ahead of the job's transaction and without its locks: when the candidate is eligible now, its
// files are read, checked, hashed and stored as publishing stores them, each under the turn of
// its publication (held in `turns` until the transaction has ended). A store failure fails the
// job as it would fail inside the transaction.
Result<PreparedFiles> prepareCandidateFiles(Context& ctx, db::Runner& runner,
                                            const FinalizeRequest& request,
                                            const std::string& root, std::string_view job_id,
                                            std::vector<std::unique_ptr<base::NamedTurn>>* turns) {
  PreparedFiles out;
  auto rows = autoFinalizeCandidateRows(ctx, runner, request, job_id);
  // A failed query or evaluation is not reported from here. The caller gets an empty map, and the
  // transaction repeats the same two steps and produces the error or the skip reason itself.
  if (!rows.ok() || rows->empty()) return out;
  auto evaluated = evaluateAutoFinalizeCandidate(ctx, runner, request, root, rows->front());
  if (!evaluated.ok() || !evaluated->eligible) return out;
  const json::Value& candidate = evaluated->entry;
  const std::string session_id = textMember(candidate, "session_id");
  const std::string lease_id = textMember(candidate, "lease_id");
  for (const json::Value& artifact : member(candidate, "artifacts").as_array()) {
    const std::string logical_name = textMember(artifact, "logical_name");
    // A logical name declared twice is prepared once, from its first entry. The second entry gets
    // that body too if kind and path agree, and null from preparedFor otherwise.
    if (out.count(logical_name) != 0) continue;
    // The turn is stored before the file is prepared, so it covers the preparation. Since the
    // vector belongs to the caller, the turns also survive an early error return from this
    // function.
    turns->push_back(std::make_unique<base::NamedTurn>(
        artifacts::publicationTurnName(request.repository_id, job_id, logical_name)));
    std::optional<artifacts::PreparedArtifact> body = TRY(artifacts::prepareArtifact(
        ctx, runner, request.repository_id, session_id, job_id, lease_id,
        textMember(artifact, "kind"), logical_name, textMember(artifact, "path")));
    // Leaving the name out of the map makes preparedFor return null for it.
    if (!body.has_value()) continue;
    out.emplace(logical_name, PreparedFile{.kind = textMember(artifact, "kind"),
                                           .path = textMember(artifact, "path"),
                                           .body = std::move(*body)});
  }
  return out;
}

// Publishes the candidate's files, then completes the job or records its review verdict.
Result<json::Value> finalizeAutoFinalizeCandidate(Context& ctx, db::TxRunner& tx,
                                                  const FinalizeRequest& request,
                                                  const json::Value& candidate,
                                                  const PreparedFiles& prepared) {
  const std::string& repository_id = request.repository_id;
  const std::string session_id = textMember(candidate, "session_id");
  const std::string job_id = textMember(candidate, "job_id");
  const std::string lease_id = textMember(candidate, "lease_id");
  const std::string message_id = textMember(candidate, "message_id");
  const std::string byline = textMember(candidate, "expected_byline");
  // Acknowledging comes first because the completion below requires a running job. A claimed job
  // whose message is already acked skips this step, stays claimed and fails at the state check.
  if (textMember(candidate, "message_state") == "claimed") {
    TRY(work::ackInline(ctx, tx, repository_id, session_id, message_id, lease_id));
  }
  json::Value published = json::Value::EmptyArray();
  for (const json::Value& artifact : member(candidate, "artifacts").as_array()) {
    artifacts::PublishOptions options;
    options.prepared = preparedFor(prepared, artifact);
    const json::Value result = TRY(artifacts::publishArtifactWith(
        ctx, tx, repository_id, session_id, job_id, lease_id, textMember(artifact, "kind"),
        textMember(artifact, "logical_name"), textMember(artifact, "path"), options));
    const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, false));
    const std::string sha = textMember(result, "sha256");
    // The hash reported by publishing takes precedence; the one the candidate carries fills in
    // when the result has none.
    json::Value payload = json::Obj(
        {{"path", member(artifact, "path")},
         {"kind", member(artifact, "kind")},
         {"logical_name", member(artifact, "logical_name")},
         {"sha256", sha.empty() ? member(artifact, "sha256") : json::Value(sha)},
         {"validation", json::Obj({{"byline", byline},
                                   {"mtime_age_seconds", member(artifact, "mtime_age_seconds")},
                                   {"source", kSource}})},
         {"rationale", kRationale}});
    // Follows the request flag alone, so it is written even when the override made no difference
    // to the evaluation.
    if (request.allow_no_process_execution) payload["override_rationale"] = kOverrideRationale;
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = job.at("run_id"),
                     .job_id = job_id,
                     .artifact_id = member(result, "artifact_id"),
                     .lease_id = lease_id,
                     .actor_session_id = session_id,
                     .type = "artifact.auto_finalized",
                     .payload = std::move(payload)}));
    published.push_back(json::Obj({{"path", member(artifact, "path")},
                                   {"kind", member(artifact, "kind")},
                                   {"logical_name", member(artifact, "logical_name")},
                                   {"artifact_id", textMember(result, "artifact_id")},
                                   {"status", member(result, "status")}}));
  }
  const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, false));
  // Appended before the job is settled, so job.auto_finalized precedes job.completed in the log.
  // If settling fails, the transaction takes this event back with everything else.
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = job.at("run_id"),
                   .job_id = job_id,
                   .message_id = message_id,
                   .lease_id = lease_id,
                   .actor_session_id = session_id,
                   .type = "job.auto_finalized",
                   .payload = json::Obj(
                       {{"artifact_count", count(published)},
                        {"rationale", kRationale},
                        {"lane_finalization", "auto_from_artifact"},
                        {"validation", json::Obj({{"byline", byline}, {"source", kSource}})}})}));

  json::Value complete;
  if (textMember(candidate, "job_type") == "review") {
    // The first finding with a string verdict_intent decides, in the order the artifacts are
    // listed; later findings are published but have no say in the verdict.
    const json::Value* verdict_artifact = nullptr;
    for (const json::Value& artifact : member(candidate, "artifacts").as_array()) {
      if (textMember(artifact, "kind") == "finding" &&
          member(member(artifact, "front_matter"), "verdict_intent").is_string()) {
        verdict_artifact = &artifact;
        break;
      }
    }
    // The evaluation lets such a review through, so this is where it stops. The artifacts and
    // events written above are rolled back with the error.
    if (verdict_artifact == nullptr) {
      return invalidTransition(
          "review auto-finalize requires a finding expected_artifact with verdict_intent front "
          "matter");
    }
    const std::string verdict =
        textMember(member(*verdict_artifact, "front_matter"), "verdict_intent");
    // The verdict refers to the artifact just published, found through the logical name that the
    // candidate and the published list share.
    std::string findings_id;
    for (const json::Value& entry : published.as_array()) {
      if (textMember(entry, "logical_name") == textMember(*verdict_artifact, "logical_name")) {
        findings_id = textMember(entry, "artifact_id");
        break;
      }
    }
    // Recording the verdict also settles the job: accept completes it, needs_revision leaves it
    // waiting_human and reject fails it.
    complete =
        TRY(reviews::recordVerdict(ctx, tx, repository_id, session_id, job_id, lease_id, verdict,
                                   toolkit::OptText(findings_id), toolkit::OptText(kRationale)));
  } else {
    // Read after the acknowledgement above, which can have moved the job on from claimed, so a
    // state taken from the candidate could be stale.
    const db::Row locked = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    if (textForm(locked, "state") != "running") {
      return invalidTransition("job must be running before auto-finalize completion");
    }
    Completion completion;
    completion.session_id = session_id;
    completion.lease_id = lease_id;
    completion.message_id = message_id;
    completion.summary = kRationale;
    // The statement takes repository id, lease id and release time as $1 to $3, so the code that
    // runs it must bind them in that order.
    completion.lease_sql = kReleaseLease;
    complete = TRY(completeRecoveredJobRow(ctx, tx, repository_id, locked, completion));
  }
  return json::Obj({{"workflow_job_id", member(candidate, "workflow_job_id")},
                    {"job_id", job_id},
                    {"session_id", session_id},
                    {"artifacts", std::move(published)},
                    {"complete", std::move(complete)}});
}

// The state of the run, or "" with `rows` filled when it is running.
Result<json::Value> readRunAndCandidates(Context& ctx, db::TxRunner& tx,
                                         const FinalizeRequest& request, std::string_view job_id,
                                         db::Rows* rows, std::string* root) {
  const db::Row run =
      TRY(rowByID(ctx, tx, request.repository_id, "runs", "run_id", request.run_id, false));
  const std::string state = textForm(run, "state");
  // For a run that is not running the two output parameters stay untouched, so callers must test
  // the returned state before using them.
  if (state != "running") return json::Value(state);
  *root = textForm(run, "repo_root");
  *rows = TRY(autoFinalizeCandidateRows(ctx, tx, request, job_id));
  return json::Value("");
}

}  // namespace

Result<json::Value> HandleRecoveryAutoFinalize(Context& ctx, db::Runner& runner,
                                               const rpc::Envelope& envelope) {
  FinalizeRequest request;
  request.repository_id = TRY(requireRepositoryID(envelope));
  request.run_id = stringParam(envelope, "run_id");
  if (request.run_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "recovery.auto_finalize requires run_id");
  }
  // Live mode needs an explicit false: absent and null leave this true, and a string such as
  // "false" is an error, not a guess.
  bool dry_run = true;
  if (const json::Value* given = envelope.params.find("dry_run");
      given != nullptr && !given->is_null()) {
    if (!given->is_bool()) {
      return rpc::NewError(rpc::codes::kSchemaInvalid, "dry_run must be a boolean when present");
    }
    dry_run = given->as_bool();
  }
  request.job_id = stringParam(envelope, "job_id");
  request.force = boolParam(envelope, "force");
  request.allow_no_process_execution = boolParam(envelope, "allow_no_process_execution");
  request.mtime_grace_seconds = toolkit::intParam(envelope, "mtime_grace_seconds", 30);
  if (request.mtime_grace_seconds < 0) {
    return rpc::NewError(rpc::codes::kInvalidTransition,
                         "mtime_grace_seconds must be non-negative");
  }
  const std::string& repository_id = request.repository_id;
  const json::Value policy =
      TRY(withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
        return readAutoFinalizePolicy(ctx, tx, request);
      }));
  // Dry runs pass whatever the policy says. live_allowed already combines the workflow setting
  // with force.
  if (!dry_run && !member(policy, "live_allowed").as_bool()) {
    return invalidTransition(
        "recovery.auto_finalize live mode requires workflow recovery.auto_finalize.enabled=true "
        "or --force");
  }

  if (dry_run) {
    // The whole report comes from one transaction. An evaluation error fails the entire call here,
    // whereas live mode turns a job's error into a skip.
    return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
      db::Rows rows;
      std::string root;
      const json::Value state =
          TRY(readRunAndCandidates(ctx, tx, request, request.job_id, &rows, &root));
      if (!state.as_string().empty()) {
        return notRunningAnswer(request, true, policy, state.as_string());
      }
      json::Value eligible = json::Value::EmptyArray();
      json::Value skipped = json::Value::EmptyArray();
      for (const db::Row& row : rows) {
        Evaluation e = TRY(evaluateAutoFinalizeCandidate(ctx, tx, request, root, row));
        (e.eligible ? eligible : skipped).push_back(std::move(e.entry));
      }
      return answer(request, true, policy, std::move(eligible), json::Value::EmptyArray(),
                    std::move(skipped));
    });
  }

  // Live: the candidates in a first transaction, then one transaction per job, each opened only
  // after the one before it has ended.
  db::Rows rows;
  std::string root;
  // The rows and the root are filled by the lambda and outlive its transaction. From here on the
  // rows are a work list: job_id and workflow_job_id are used, and the rest is read again per job.
  const json::Value state =
      TRY(withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
        return readRunAndCandidates(ctx, tx, request, request.job_id, &rows, &root);
      }));
  if (!state.as_string().empty()) {
    return notRunningAnswer(request, false, policy, state.as_string());
  }
  json::Value finalized = json::Value::EmptyArray();
  json::Value skipped = json::Value::EmptyArray();
  for (const db::Row& row : rows) {
    // Jobs finished in earlier rounds stay committed even though the call then returns an error
    // instead of the answer.
    TRY(ctx.Err());  // a shutdown stops the loop between jobs
    const std::string job_id = textForm(row, "job_id");
    // The job's files are read and stored before its transaction, which checks everything
    // again under its locks and only records.
    std::vector<std::unique_ptr<base::NamedTurn>> turns;
    // Wrapped in a lambda so that a failing TRY ends up in `done` and costs one job, not the call.
    // `turns` is declared outside it and is destroyed at the end of the round, after the
    // transaction has returned.
    auto finalizeJob = [&]() -> Result<json::Value> {
      const PreparedFiles prepared =
          TRY(prepareCandidateFiles(ctx, runner, request, root, job_id, &turns));
      return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
        // Asks for this job by id. The list is empty when, for instance, the lease expired or the
        // message changed state since the first transaction.
        const db::Rows again = TRY(autoFinalizeCandidateRows(ctx, tx, request, job_id));
        if (again.empty()) {
          return json::Obj(
              {{"skipped", json::Obj({{"workflow_job_id", row.at("workflow_job_id").ToJson()},
                                      {"job_id", job_id},
                                      {"reason", "candidate is no longer auto-finalizable"}})}});
        }
        Evaluation e = TRY(evaluateAutoFinalizeCandidate(ctx, tx, request, root, again.front()));
        // Not an error: the transaction ends normally and the evaluation's entry becomes the skip.
        if (!e.eligible) return json::Obj({{"skipped", std::move(e.entry)}});
        return json::Obj({{"finalized", TRY(finalizeAutoFinalizeCandidate(ctx, tx, request,
                                                                          e.entry, prepared))}});
      });
    };
    auto done = finalizeJob();
    if (!done.ok()) {
      // During cancellation the failure says nothing about this job, so it ends the call and is
      // not listed as a skip.
      if (ctx.Cancelled()) return std::move(done).error();
      skipped.push_back(
          json::Obj({{"workflow_job_id", row.at("workflow_job_id").ToJson()},
                     {"job_id", job_id},
                     {"reason", "live auto-finalize failed: " + done.error().text()}}));
      continue;
    }
    // The lambda returns an object holding either finalized or skipped, so one test is enough.
    if (const json::Value* entry = done->find("finalized")) {
      finalized.push_back(*entry);
    } else {
      skipped.push_back(member(*done, "skipped"));
    }
  }
  return answer(request, false, policy, json::Value::EmptyArray(), std::move(finalized),
                std::move(skipped));
}

}  // namespace corvaneld::recovery
