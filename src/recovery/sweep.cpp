#include "recovery/sweep.h"

#include <set>
#include <string>
#include <utility>

#include "artifacts/files.h"
#include "artifacts/paths.h"
#include "artifacts/publish.h"
#include "base/text.h"
#include "db/connection.h"
#include "recovery/answers.h"
#include "recovery/completion.h"
#include "recovery/register.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/author.h"
#include "work/bylines.h"
#include "work/expiry.h"

namespace corvaneld::recovery {

using toolkit::appendEvent;
using toolkit::asList;
using toolkit::boolParam;
using toolkit::columnText;
using toolkit::kDaemonAuthor;
using toolkit::member;
using toolkit::nowString;
using toolkit::queryRows;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::textMember;
using toolkit::withTx;

namespace {

// The candidates of a sweep as of $3 (the sweep's one `now`), one row per matched lease:
//  - a stale_lease job through each of its expired leases, unless it holds a current lease that
//    is still active and not overdue;
//  - a claimed or running job only through its current lease, and only while that lease is
//    active and overdue (a live sweep has expired those a moment before, so only a dry run sees
//    them). An older expired lease of such a job belongs to a claim that was requeued; the job is
//    worked by its current session now and is never completed from the old session's files.
constexpr char kSelectCandidates[] =
    "SELECT j.*, l.lease_id, l.owner_session_id, l.state AS lease_state, "
    "qm.message_id, qm.state AS message_state "
    "FROM corvaneld.jobs j "
    "JOIN corvaneld.leases l ON l.repository_id = j.repository_id AND ("
    "  (j.state = 'stale_lease' AND l.resource_id = j.job_id AND l.state = 'expired' AND "
    "   NOT EXISTS (SELECT 1 FROM corvaneld.leases c WHERE c.repository_id = j.repository_id "
    "     AND c.lease_id = j.current_lease_id AND c.state = 'active' "
    "     AND c.expires_at >= $3::timestamptz)) OR "
    "  (j.state IN ('claimed', 'running') AND l.lease_id = j.current_lease_id AND "
    "   l.resource_id = j.job_id AND l.state = 'active' AND l.expires_at < $3::timestamptz)) "
    "LEFT JOIN corvaneld.queue_messages qm ON qm.repository_id = j.repository_id AND "
    "  qm.message_id = j.current_message_id "
    "WHERE j.repository_id = $1::text AND j.run_id = $2::text AND "
    "  j.state IN ('claimed', 'running', 'stale_lease') "
    "ORDER BY j.workflow_job_id COLLATE \"C\", l.lease_id COLLATE \"C\"";

// A lease still active here (the sweep's own expiry ran at the same `now`, so only a lease a
// concurrent heartbeat touched) is expired with its job: no active lease is ever left on a
// completed job, where its later expiry would put the job back in the queue.
constexpr char kSettleLease[] =
    "UPDATE corvaneld.leases SET "
    "state = CASE WHEN state = 'active' THEN 'expired' ELSE state END, "
    "released_at = COALESCE(released_at, $3::timestamptz), "
    "release_reason = COALESCE(release_reason, 'auto_published') "
    "WHERE repository_id = $1::text AND lease_id = $2::text";

constexpr char kSummary[] = "auto-published on stale lease";

bool isNonEmptyText(const json::Value& v) { return v.is_string() && !v.as_string().empty(); }

// The job's expected artifacts that lie on disk, readable through the safe file layer, valid
// UTF-8 and signed with `byline`: {path, kind, logical_name} each. Everything else is left out
// without a word; publishing enforces the write scope and front matter afterwards.
json::Value autoPublishableArtifacts(const std::string& root, const db::Row& job,
                                     const std::string& byline) {
  json::Value out = json::Value::EmptyArray();
  const json::Value declared = asList(job.at("expected_artifacts_json"));
  for (const json::Value& raw : declared.as_array()) {
    json::Value entry = toolkit::asMap(raw);
    const json::Value& required = member(entry, "required");
    if (required.is_bool() && !required.as_bool()) continue;
    const json::Value& path = member(entry, "path");
    const json::Value& kind = member(entry, "kind");
    const json::Value& logical_name = member(entry, "logical_name");
    if (!isNonEmptyText(path) || !isNonEmptyText(kind) || !isNonEmptyText(logical_name)) continue;
    auto resolved = artifacts::repoRelativePath(root, path.as_string(), false);
    if (!resolved.ok()) continue;
    auto file = artifacts::readArtifactFile(root, *resolved);
    if (!file.ok() || !base::ValidUTF8(file->content)) continue;
    if (!work::hasBylineOf(file->content, byline)) continue;
    out.push_back(json::Obj({{"path", path}, {"kind", kind}, {"logical_name", logical_name}}));
  }
  return out;
}

// Publishes one recovered file for the session that wrote it: the checks of publishing without
// the lease (it has expired) and without the copy in object storage.
Result<json::Value> publishRecoveredArtifact(Context& ctx, db::TxRunner& tx,
                                             std::string_view repository_id,
                                             std::string_view job_id, std::string_view session_id,
                                             std::string_view lease_id,
                                             const json::Value& artifact) {
  artifacts::PublishOptions options;
  options.check_lease = false;
  options.upload = false;
  options.unreadable_is_missing = true;
  json::Value published = TRY(artifacts::publishArtifactWith(
      ctx, tx, repository_id, session_id, job_id, lease_id, textMember(artifact, "kind"),
      textMember(artifact, "logical_name"), textMember(artifact, "path"), options));
  json::Value out = json::Obj(
      {{"status", member(published, "status")}, {"artifact_id", member(published, "artifact_id")}});
  if (const json::Value* sha = published.find("sha256")) out["sha256"] = *sha;
  return out;
}

Result<json::Value> completeAutoRecoveredJob(Context& ctx, db::TxRunner& tx,
                                             std::string_view repository_id,
                                             std::string_view job_id, std::string_view session_id,
                                             std::string_view lease_id,
                                             std::string_view message_id) {
  const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
  const std::string state = textForm(job, "state");
  if (state != "stale_lease" && state != "running" && state != "claimed") {
    return invalidTransition("stale job is no longer auto-recoverable");
  }
  Completion completion;
  completion.session_id = session_id;
  completion.lease_id = lease_id;
  completion.message_id = message_id;
  completion.summary = kSummary;
  completion.lease_sql = kSettleLease;
  // The run is decided once, after every job of the sweep.
  completion.decide_run = false;
  return completeRecoveredJobRow(ctx, tx, repository_id, job, completion);
}

json::Value skipped(const db::Row& row, std::string reason) {
  return json::Obj(
      {{"workflow_job_id", row.at("workflow_job_id").ToJson()}, {"reason", std::move(reason)}});
}

Result<json::Value> sweep(Context& ctx, db::TxRunner& tx, const std::string& repository_id,
                          const std::string& run_id, bool dry_run) {
  const db::Row run = TRY(rowByID(ctx, tx, repository_id, "runs", "run_id", run_id, false));
  const std::string root = textForm(run, "repo_root");
  // One time for the expiry and the candidates: a lease the expiry left active is not overdue
  // for the query either.
  const std::string now = nowString();
  if (!dry_run) TRY(work::expireLeases(ctx, tx, repository_id, run_id, now));
  const db::Rows rows = TRY(queryRows(ctx, tx, kSelectCandidates, {repository_id, run_id, now}));

  json::Value published = json::Value::EmptyArray();
  json::Value skips = json::Value::EmptyArray();
  std::set<std::string> completed;
  for (const db::Row& row : rows) {
    const std::string job_id = textForm(row, "job_id");
    if (!dry_run && completed.count(job_id) > 0) continue;
    if (asList(row.at("expected_artifacts_json")).as_array().empty()) {
      skips.push_back(skipped(row, "no expected_artifacts declared"));
      continue;
    }
    const toolkit::OptText session = columnText(row, "owner_session_id");
    const toolkit::OptText lease = columnText(row, "lease_id");
    const toolkit::OptText message = columnText(row, "message_id");
    if (session.is_null() || lease.is_null() || message.is_null()) {
      skips.push_back(skipped(row, "no recoverable session/lease/message triple"));
      continue;
    }
    const std::string& session_id = *session.get();
    const std::string& lease_id = *lease.get();
    const std::string& message_id = *message.get();
    const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));
    auto byline = work::expectedAuthorLine(ctx, tx, repository_id, job, session_id);
    if (!byline.ok()) {
      skips.push_back(skipped(row, "could not derive expected byline: " + byline.error().text()));
      continue;
    }
    json::Value artifacts = autoPublishableArtifacts(root, job, *byline);
    if (artifacts.as_array().empty()) {
      skips.push_back(
          skipped(row, "no required expected_artifact found on disk with matching byline"));
      continue;
    }
    if (dry_run) {
      published.push_back(json::Obj({{"workflow_job_id", row.at("workflow_job_id").ToJson()},
                                     {"session_id", session_id},
                                     {"would_publish", artifacts},
                                     {"would_expire", textForm(row, "lease_state") == "active"}}));
      continue;
    }
    json::Value results = json::Value::EmptyArray();
    json::Value paths = json::Value::EmptyArray();
    for (const json::Value& artifact : artifacts.as_array()) {
      results.push_back(TRY(publishRecoveredArtifact(ctx, tx, repository_id, job_id, session_id,
                                                     lease_id, artifact)));
      paths.push_back(member(artifact, "path"));
    }
    json::Value complete = TRY(
        completeAutoRecoveredJob(ctx, tx, repository_id, job_id, session_id, lease_id, message_id));
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id,
                     .job_id = job_id,
                     .lease_id = lease_id,
                     .actor_session_id = session_id,
                     .type = "recovery.auto_published",
                     .payload = json::Obj({{"workflow_job_id", row.at("workflow_job_id").ToJson()},
                                           {"artifacts", std::move(paths)},
                                           {"byline", *byline}})}));
    completed.insert(job_id);
    published.push_back(json::Obj({{"workflow_job_id", row.at("workflow_job_id").ToJson()},
                                   {"session_id", session_id},
                                   {"artifacts", std::move(results)},
                                   {"complete", std::move(complete)}}));
  }
  if (!dry_run) TRY(runs::maybeCompleteRun(ctx, tx, repository_id, run_id));

  const size_t published_count = published.as_array().size();
  const size_t skipped_count = skips.as_array().size();
  return json::Obj({{"run_id", run_id},
                    {"dry_run", dry_run},
                    {"published_count", static_cast<long long>(published_count)},
                    {"published", std::move(published)},
                    {"skipped_count", static_cast<long long>(skipped_count)},
                    {"skipped", std::move(skips)}});
}

}  // namespace

Result<json::Value> HandleRecoveryAuto(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  if (run_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid,
                         "recovery.auto_publish_stale_artifacts requires run_id");
  }
  const bool dry_run = boolParam(envelope, "dry_run");
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    return sweep(ctx, tx, repository_id, run_id, dry_run);
  });
}

Result<json::Value> SweepRun(Context& ctx, db::Runner& runner, std::string_view repository_id,
                             std::string_view run_id, std::string_view author) {
  return sweepRunWith(toolkit::lookupHandler(Bindings(), "recovery.sweep"), ctx, runner,
                      repository_id, run_id, author);
}

Result<json::Value> sweepRunWith(toolkit::HandlerFn handler, Context& ctx, db::Runner& runner,
                                 std::string_view repository_id, std::string_view run_id,
                                 std::string_view author) {
  rpc::Envelope envelope;
  envelope.schema_version = 1;
  envelope.request_id = "daemon_sweep_" + std::string(run_id);
  envelope.method = "recovery.sweep";
  envelope.params =
      json::Obj({{"repository_id", json::Value(repository_id)}, {"run_id", json::Value(run_id)}});
  envelope.deadline_ms = 0;

  if (handler == nullptr) return Error::Text(std::string(kErrNoRecoveryHandler));
  auto swept = handler(ctx, runner, envelope);
  if (!swept.ok()) return std::move(swept).error();
  json::Value result = std::move(swept).value();

  json::Value payload = json::Obj({
      {"author", json::Value(author.empty() ? kDaemonAuthor : author)},
      {"repository_id", json::Value(repository_id)},
      {"result", result},
  });
  auto appended = withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id, .type = "daemon.recovery_sweep", .payload = payload}));
    return json::Value();
  });
  if (!appended.ok()) return std::move(appended).error();
  return result;
}

}  // namespace corvaneld::recovery
