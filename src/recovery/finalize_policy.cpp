/*
 * Decides which unfinished jobs of a run could be completed from files already on disk, and
 * explains each one that could not. The candidate query yields job rows joined to their lease,
 * session and message; each row is then evaluated by deriving one expected byline and passing each
 * required artifact through the same chain of checks. A single refused artifact turns the whole
 * job into a skip. Ordinary failures come back as JSON reasons, while an error result is kept for
 * failures that stop the evaluation itself. The policy is computed and returned for the caller to
 * act on; the evaluation does not consult its live_allowed value.
 */
#include "recovery/finalize_policy.h"

#include <chrono>
#include <utility>

#include "artifacts/files.h"
#include "artifacts/frontmatter.h"
#include "artifacts/paths.h"
#include "base/format.h"
#include "base/text.h"
#include "runs/artifact_kinds.h"
#include "toolkit/toolkit.h"
#include "work/author.h"
#include "work/bylines.h"

namespace corvaneld::recovery {

using toolkit::asList;
using toolkit::asMap;
using toolkit::columnText;
using toolkit::member;
using toolkit::queryRows;
using toolkit::rowByID;
using toolkit::textForm;

namespace {

// The inner joins drop a job that has no current lease or owning session, but the LEFT JOIN keeps
// one without a message so that evaluateAutoFinalizeCandidate can report it as skipped. The lease
// and session states carry aliases or a filter of their own, so plain `state` in the row stays the
// job's. A lease expiring exactly at $3 still counts as live, and an empty $4 turns the job filter
// off. COLLATE "C" sorts by bytes whatever the database locale, with job_id breaking ties.
constexpr char kSelectCandidates[] =
    "SELECT j.*, l.lease_id, l.owner_session_id, l.expires_at, l.state AS lease_state, "
    "s.state AS session_state, qm.message_id, qm.state AS message_state "
    "FROM corvaneld.jobs j "
    "JOIN corvaneld.leases l ON l.repository_id = j.repository_id AND "
    "  l.lease_id = j.current_lease_id "
    "JOIN corvaneld.sessions s ON s.repository_id = l.repository_id AND "
    "  s.session_id = l.owner_session_id "
    "LEFT JOIN corvaneld.queue_messages qm ON qm.repository_id = j.repository_id AND "
    "  qm.message_id = j.current_message_id "
    "WHERE j.repository_id = $1::text AND j.run_id = $2::text AND "
    "  j.state IN ('claimed', 'running') AND l.state = 'active' AND "
    "  l.expires_at >= $3::timestamptz AND s.state = 'active' AND "
    "  (qm.message_id IS NULL OR qm.state IN ('claimed', 'acked')) AND "
    "  ($4::text = '' OR j.job_id = $4::text) "
    "ORDER BY j.workflow_job_id COLLATE \"C\", j.job_id COLLATE \"C\"";
// The match is on the session, not on a job: one execution that exited with code 0 is enough,
// whatever other executions the session has.
constexpr char kCleanExecution[] =
    "SELECT 1 FROM corvaneld.process_executions WHERE repository_id = $1::text AND "
    "session_id = $2::text AND state = 'exited' AND exit_code = 0 LIMIT 1";
// Looks up by name alone within the job and returns path and hash, so a same-named artifact that
// differs is found and can be refused instead of passing as absent.
constexpr char kSameName[] =
    "SELECT artifact_id, repo_path, content_sha256 FROM corvaneld.artifacts WHERE "
    "repository_id = $1::text AND run_id = $2::text AND job_id = $3::text AND "
    "logical_name = $4::text LIMIT 1";

bool isNonEmptyText(const json::Value& v) { return v.is_string() && !v.as_string().empty(); }

// Turns anything but a string into null, so a refusal can echo a malformed declaration while its
// fields stay either text or null.
json::Value nullableText(const json::Value& v) { return v.is_string() ? v : json::Value(); }

// The refusal of one expected artifact.
json::Value refusal(const json::Value& entry, std::string reason) {
  return json::Obj({{"path", nullableText(member(entry, "path"))},
                    {"kind", nullableText(member(entry, "kind"))},
                    {"logical_name", nullableText(member(entry, "logical_name"))},
                    {"reason", std::move(reason)}});
}

// The front matter a kind with a schema must carry before auto-finalize (its own checks, before
// the schema's); null for kinds without one.
Result<json::Value> autoFinalizeRequiredFrontMatter(const std::string& kind,
                                                    const std::string& disk_path,
                                                    const std::string& content) {
  if (artifacts::frontMatterSchemas().count(kind) == 0) return json::Value();
  if (!runs::isMarkdownPath(disk_path)) {
    return Error::Text(Sprintf("%s artifact must be Markdown to auto-finalize front matter", kind));
  }
  // The encoding is checked before the front matter is searched for, so undecodable bytes get a
  // reason of their own and never reach the parser.
  if (!base::ValidUTF8(content)) {
    return Error::Text(Sprintf("%s artifact must be UTF-8 to validate front matter", kind));
  }
  auto [block, found] = artifacts::frontMatterBlock(content);
  if (!found) {
    return Error::Text(Sprintf("%s artifact front matter is required for auto-finalize", kind));
  }
  // A parse error leaves through TRY, and evaluateAutoFinalizeArtifact turns it into a refusal of
  // this one artifact.
  json::Value parsed = TRY(artifacts::parseFrontMatterBlock(block));
  // A verdict_intent that is absent and one that is present but not a string, such as a number,
  // get the same message.
  if (kind == "finding" && !member(parsed, "verdict_intent").is_string()) {
    return Error::Text("finding artifact front matter missing required field 'verdict_intent'");
  }
  return parsed;
}

// Returns the problem as text, or "" when the byline is acceptable. It applies to every artifact
// kind, including those without a front matter schema, and gives separate reasons for a missing
// author line and a wrong one.
std::string validateAutoFinalizeRequiredByline(const std::string& content,
                                               const std::string& byline) {
  if (!base::ValidUTF8(content)) return "markdown artifact must be UTF-8";
  if (work::markdownTitleBlockAuthorLines(content).empty()) {
    return "markdown artifact author line is required for auto-finalize";
  }
  if (work::hasBylineOf(content, byline)) return "";
  return "markdown artifact author line must match expected work packet author line";
}

// The age of a modification time as of the daemon's clock, in whole milliseconds (never below
// 0), and as seconds truncated to three decimal places.
int64_t mtimeAgeMillis(int64_t mtime_ns) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             toolkit::clock().Now().time_since_epoch())
                             .count();
  // A modification time in the future gives 0, so such a file counts as just written. The division
  // truncates: 29,999,999,999 ns is 29999 ms, which still falls inside a 30 second grace.
  return now_ns > mtime_ns ? (now_ns - mtime_ns) / 1000000 : 0;
}

// Milliseconds as a JSON number of seconds with its exact decimal text (12345 is 12.345, 12300
// is 12.3, 12000 is 12): no binary fraction ever enters an answer or an event's hash.
json::Value secondsText(int64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // The padding keeps the place value: 5 ms gives "005" and so 0.005, where a bare "5" would
    // read as 0.5. Stripping zeros cannot empty the string, because the remainder is known to be
    // nonzero here.
    std::string fraction = Sprintf("%03d", ms % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return json::Value::NumberText(text);
}

// One expected artifact through every check; {object, ""} when it passes, else {refusal, reason}.
Result<json::Value> evaluateAutoFinalizeArtifact(Context& ctx, db::Queryer& tx,
                                                 const FinalizeRequest& request,
                                                 const std::string& root, const db::Row& job,
                                                 const std::string& owner,
                                                 const std::string& byline,
                                                 const json::Value& entry, bool* passed) {
  *passed = false;
  // The checks run from the declaration itself, to the file, to the database, and the first
  // failure is the one reported. A refusal is a successful result with `passed` left false; it
  // becomes true only after the last check.
  const json::Value& path = member(entry, "path");
  const json::Value& kind = member(entry, "kind");
  const json::Value& logical_name = member(entry, "logical_name");
  if (!isNonEmptyText(path)) return refusal(entry, "expected_artifact path is missing");
  if (!isNonEmptyText(kind) || !runs::isAllowedArtifactKind(kind.as_string())) {
    return refusal(entry, "expected_artifact kind is invalid");
  }
  if (!isNonEmptyText(logical_name)) {
    return refusal(entry, "expected_artifact logical_name is missing");
  }
  // The scope comes from the job's own row and is tested before the file is opened, so a path
  // outside it is never read.
  const json::Value scope = asMap(job.at("write_scope_json"));
  if (!artifacts::pathAllowed(root, path.as_string(), scope)) {
    return refusal(entry, "artifact path is outside the job write scope");
  }
  // Unlike the checks around it, a failure here is not a refusal: TRY returns the error and ends
  // the evaluation of the whole candidate.
  const std::string disk_path = TRY(artifacts::repoRelativePath(root, path.as_string(), false));

  // One safe read: beneath the root, no link followed, a regular file only, capped. Its file
  // information gives the modification time the grace is measured against.
  artifacts::FileRefusal why = artifacts::FileRefusal::kNone;
  auto file = artifacts::readArtifactFile(root, disk_path, artifacts::kMaxArtifactBytes, &why);
  if (!file.ok()) {
    // A directory at the path is reported like a missing file, since neither offers an artifact to
    // read.
    if (why == artifacts::FileRefusal::kMissing || why == artifacts::FileRefusal::kDirectory) {
      return refusal(entry, "expected artifact file does not exist");
    }
    if (why == artifacts::FileRefusal::kTooLarge) {
      return refusal(entry, Sprintf("could not read expected artifact: file exceeds %d bytes",
                                    artifacts::kMaxArtifactBytes));
    }
    return refusal(entry, "could not read expected artifact: " + file.error().text());
  }
  const int64_t age_ms = mtimeAgeMillis(file->info.mtime_ns);
  const json::Value age_seconds = secondsText(age_ms);
  // Whole milliseconds against whole seconds, widened so no grace can overflow.
  if (static_cast<__int128>(age_ms) < static_cast<__int128>(request.mtime_grace_seconds) * 1000) {
    // With a grace of 30, an age of 29999 ms is refused and 30000 ms passes; a grace of 0 refuses
    // nothing, as the age is never negative. The age is added so the reader of the answer can see
    // how far off the file was.
    json::Value out = refusal(entry, "expected artifact file mtime is inside the grace period");
    out["age_seconds"] = age_seconds;
    return out;
  }
  // Every later check, the digest and the size use this one buffer, so the content that was
  // validated is the content that is hashed, even if the file changes meanwhile.
  const std::string& content = file->content;
  // Runs ahead of the schema check so its more specific reasons win. For a kind without a schema
  // it succeeds with null, which ends up as the front_matter of the result.
  auto front_matter = autoFinalizeRequiredFrontMatter(kind.as_string(), disk_path, content);
  if (!front_matter.ok()) return refusal(entry, front_matter.error().text());
  Status schema = artifacts::validateArtifactFrontMatter(kind.as_string(), disk_path, content);
  if (!schema.ok()) return refusal(entry, schema.error().text());
  const std::string byline_problem = validateAutoFinalizeRequiredByline(content, byline);
  if (!byline_problem.empty()) return refusal(entry, byline_problem);
  // rfind with position 0 is a prefix test. A byline beginning with "author: operator" needs no
  // process evidence, and the request flag waives it for all others.
  if (byline.rfind("author: operator", 0) != 0 && !request.allow_no_process_execution) {
    auto clean = toolkit::existsRow(ctx, tx, kCleanExecution, {request.repository_id, owner});
    // A failed query counts as a refusal of this artifact, not as missing evidence and not as an
    // error of the evaluation.
    if (!clean.ok()) return refusal(entry, clean.error().text());
    if (!*clean) {
      return refusal(entry,
                     "lane_evidence_missing: no clean process_executions row for the session");
    }
  }
  const std::string digest = toolkit::sha256Hex(content);
  auto same = queryRows(ctx, tx, kSameName,
                        {request.repository_id, textForm(job, "run_id"), textForm(job, "job_id"),
                         logical_name.as_string()});
  if (!same.ok()) return refusal(entry, same.error().text());
  // These defaults describe a name not yet used in this job: it would be published, and there is
  // no artifact id to give.
  json::Value status = "would_publish";
  json::Value artifact_id;
  if (!same->empty()) {
    const db::Row& existing = same->front();
    // Path and digest must both match for the artifact to count as already published, which lets a
    // repeated evaluation pass with the existing id. The same bytes under another path are refused
    // too.
    if (textForm(existing, "repo_path") != path.as_string() ||
        textForm(existing, "content_sha256") != digest) {
      return refusal(entry, "artifact logical name already exists with different content");
    }
    status = "already_published";
    artifact_id = existing.at("artifact_id").ToJson();
  }
  *passed = true;
  return json::Obj({{"path", path},
                    {"disk_path", disk_path},
                    {"kind", kind},
                    {"logical_name", logical_name},
                    {"sha256", digest},
                    {"size_bytes", static_cast<long long>(content.size())},
                    {"mtime_age_seconds", age_seconds},
                    {"publish_status", std::move(status)},
                    {"artifact_id", std::move(artifact_id)},
                    {"front_matter", std::move(*front_matter)}});
}

}  // namespace

// Reads the workflow from the snapshot the run points to. A failed lookup of the run or its
// snapshot is returned as an error, with no default policy in its place.
Result<json::Value> readAutoFinalizePolicy(Context& ctx, db::Queryer& tx,
                                           const FinalizeRequest& request) {
  const db::Row run =
      TRY(rowByID(ctx, tx, request.repository_id, "runs", "run_id", request.run_id, false));
  const db::Row snapshot =
      TRY(rowByID(ctx, tx, request.repository_id, "workflow_snapshots", "workflow_snapshot_id",
                  textForm(run, "workflow_snapshot_id"), false));
  const json::Value workflow = asMap(snapshot.at("workflow_json"));
  const json::Value& recovery = member(workflow, "recovery");
  json::Value value;
  if (recovery.is_map() && !asMap(recovery).as_object().empty()) {
    value = member(recovery, "auto_finalize");
  }
  // Only null falls through to the top-level setting, so an explicit value under recovery wins:
  // recovery.auto_finalize false with a top-level true leaves the workflow disabled.
  if (value.is_null()) value = member(workflow, "auto_finalize");
  const json::Value& enabled = member(value, "enabled");
  // Only a real boolean true enables it; the string "true" or the number 1 does not.
  const bool workflow_enabled = (value.is_bool() && value.as_bool()) ||
                                (value.is_map() && enabled.is_bool() && enabled.as_bool());
  return json::Obj({{"workflow_enabled", workflow_enabled},
                    {"force", request.force},
                    {"live_allowed", workflow_enabled || request.force},
                    {"mtime_grace_seconds", static_cast<long long>(request.mtime_grace_seconds)},
                    {"allow_no_process_execution", request.allow_no_process_execution}});
}

Result<db::Rows> autoFinalizeCandidateRows(Context& ctx, db::Queryer& tx,
                                           const FinalizeRequest& request,
                                           std::string_view job_id) {
  // The filter uses the `job_id` argument and not request.job_id, so a caller must pass the latter
  // to have it apply. The current time is bound as a parameter, which measures lease expiry by the
  // daemon's time instead of the database's.
  return queryRows(ctx, tx, kSelectCandidates,
                   {request.repository_id, request.run_id, toolkit::nowString(), job_id});
}

Result<Evaluation> evaluateAutoFinalizeCandidate(Context& ctx, db::Queryer& tx,
                                                 const FinalizeRequest& request,
                                                 const std::string& root, const db::Row& row) {
  const std::string owner = textForm(row, "owner_session_id");
  const toolkit::OptText message = columnText(row, "message_id");
  // The identity fields common to both outcomes. The skip lambda copies this object by reference
  // capture, so it must stay intact until the last possible skip; it is moved from only once the
  // job is eligible.
  json::Value base = json::Obj({{"workflow_job_id", row.at("workflow_job_id").ToJson()},
                                {"job_id", row.at("job_id").ToJson()},
                                {"session_id", owner},
                                {"lease_id", row.at("lease_id").ToJson()},
                                {"message_id", message.ToJson()}});
  auto skip = [&](std::string reason) {
    Evaluation out;
    out.entry = base;
    out.entry["reason"] = std::move(reason);
    return out;
  };
  std::vector<json::Value> expected;
  const json::Value declared = asList(row.at("expected_artifacts_json"));
  for (const json::Value& raw : declared.as_array()) {
    json::Value entry = asMap(raw);
    const json::Value& required = member(entry, "required");
    // Only a literal false makes an artifact optional. A missing flag, or one of another type such
    // as the string "false", leaves it required.
    if (required.is_bool() && !required.as_bool()) continue;
    expected.push_back(std::move(entry));
  }
  // Without this check a job with nothing required would collect no refusals below and pass as
  // eligible with no artifacts at all.
  if (expected.empty()) return skip("no required expected_artifacts declared");
  if (message.is_null()) return skip("no active queue message is attached");
  // Derived once for the candidate, because all its artifacts are held to the same owning
  // session's byline.
  auto byline = work::expectedAuthorLine(ctx, tx, request.repository_id, row, owner);
  if (!byline.ok()) return skip("could not derive expected byline: " + byline.error().text());

  json::Value artifacts = json::Value::EmptyArray();
  json::Value refusals = json::Value::EmptyArray();
  // The loop goes on after a refusal so that one answer names every artifact that needs attention.
  for (const json::Value& entry : expected) {
    bool passed = false;
    json::Value result = TRY(
        evaluateAutoFinalizeArtifact(ctx, tx, request, root, row, owner, *byline, entry, &passed));
    (passed ? artifacts : refusals).push_back(std::move(result));
  }
  // All or nothing: with three required artifacts and one refused, the job is skipped and its
  // entry lists just that refusal, not the two that passed.
  if (!refusals.as_array().empty()) {
    Evaluation out = skip("expected_artifact validation refused");
    out.entry["artifacts"] = std::move(refusals);
    return out;
  }
  Evaluation out;
  out.eligible = true;
  out.entry = std::move(base);
  // A message is known to be attached by now, since a row without one was skipped above.
  out.entry["message_state"] = row.at("message_state").ToJson();
  out.entry["job_state"] = row.at("state").ToJson();
  out.entry["job_type"] = row.at("job_type").ToJson();
  out.entry["expected_byline"] = *byline;
  out.entry["artifacts"] = std::move(artifacts);
  return out;
}

// The single skipped entry stands for the run as a whole and so carries a reason but no job
// fields. The counts are written by hand and must stay equal to the lengths of their arrays.
json::Value notRunningAnswer(const FinalizeRequest& request, bool dry_run,
                             const json::Value& policy, const std::string& state) {
  json::Value skipped = json::Value::EmptyArray();
  skipped.push_back(json::Obj({{"reason", "run is not running: " + state}}));
  return json::Obj({{"run_id", request.run_id},
                    {"dry_run", dry_run},
                    {"policy", policy},
                    {"eligible_count", 0},
                    {"eligible", json::Value::EmptyArray()},
                    {"finalized_count", 0},
                    {"finalized", json::Value::EmptyArray()},
                    {"skipped_count", 1},
                    {"skipped", std::move(skipped)}});
}

}  // namespace corvaneld::recovery
