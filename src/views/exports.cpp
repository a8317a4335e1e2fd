/*
 * Gathers a run's rows and the doctor's report into JSON, and for evidence also into a Markdown
 * file inside the repository. Each handler checks its parameters first, then queries through
 * rowsOf or collectRows, and TRY ends it at the first failure. HandleEvidenceExport resolves the
 * target path before it queries, renders the snapshot, and only then takes the directory lock,
 * checks the target again and writes. refuseForeignFile relies on renderEvidenceMarkdown starting
 * each file with kEvidenceHeading, so the two must change together.
 */
#include "views/exports.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/output_files.h"
#include "base/paths.h"
#include "rpc/codes.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "views/doctor.h"
#include "views/limits.h"
#include "views/output.h"

namespace corvaneld::views {

using toolkit::collectRows;
using toolkit::requireRepositoryID;
using toolkit::stringParam;

namespace {

// The statements for one run take the repository as $1 and the run as $2, in the order of the
// handlers' args. Filtering on both means that another repository's run is simply not found.
constexpr char kSummaryRun[] =
    "SELECT run_id, workflow_snapshot_id, repo_root, state, branch_name, created_at, started_at, "
    "completed_at, stop_reason FROM corvaneld.runs WHERE repository_id = $1::text "
    "AND run_id = $2::text";
constexpr char kSummaryJobs[] =
    "SELECT workflow_job_id, job_id, role_id, state, attempt FROM corvaneld.jobs "
    "WHERE repository_id = $1::text AND run_id = $2::text ORDER BY created_at";
constexpr char kSummaryArtifacts[] =
    "SELECT artifact_id, job_id, artifact_kind AS kind, logical_name, repo_path AS path, "
    "content_sha256, author_line AS byline, created_at AS published_at FROM corvaneld.artifacts "
    "WHERE repository_id = $1::text AND run_id = $2::text ORDER BY created_at";
constexpr char kSummaryVerdicts[] =
    "SELECT verdict_id, job_id, session_id, verdict, posture AS review_posture, "
    "created_at AS recorded_at FROM corvaneld.verdicts WHERE repository_id = $1::text "
    "AND run_id = $2::text ORDER BY created_at";

constexpr char kEvidenceRun[] =
    "SELECT run_id, state, branch_name, completed_at FROM corvaneld.runs "
    "WHERE repository_id = $1::text AND run_id = $2::text";
// Unlike the summary's lists, which are oldest first and unlimited, the evidence lists run newest
// first and stop at 500 rows, so a run with 620 artifacts loses its oldest 120 here.
constexpr char kEvidenceArtifacts[] =
    "SELECT artifact_id, run_id, job_id, artifact_kind AS kind, logical_name, repo_path AS path, "
    "content_sha256, author_line AS byline, created_at AS published_at FROM corvaneld.artifacts "
    "WHERE repository_id = $1::text AND run_id = $2::text ORDER BY created_at DESC LIMIT 500";
constexpr char kEvidenceVerdicts[] =
    "SELECT verdict_id, run_id, job_id, verdict, posture AS review_posture, "
    "created_at AS recorded_at FROM corvaneld.verdicts WHERE repository_id = $1::text "
    "AND run_id = $2::text ORDER BY created_at DESC LIMIT 500";

constexpr char kCorpusRows[] =
    "SELECT artifact_id, run_id, artifact_kind AS kind, logical_name, repo_path AS path, "
    "content_sha256, author_line AS byline, created_at AS published_at FROM corvaneld.artifacts "
    "WHERE repository_id = $1::text ORDER BY created_at DESC LIMIT $2::bigint";

Result<json::Value> rowsOf(Context& ctx, db::Runner& runner, const char* sql,
                           const db::Args& args) {
  return db::RowsToJson(TRY(collectRows(ctx, runner, sql, args)));
}

// A read token may name any path in the repository, so only an earlier evidence export is ever
// replaced: a regular file that begins with the evidence heading.
Status refuseForeignFile(const OutputTarget& target) {
  // Nothing at the target means nothing to protect, so a first export passes.
  if (!target.existing) return OkStatus();
  const Error conflict = rpc::NewError(rpc::codes::kPathConflict,
                                       "evidence target exists and is not an evidence export");
  if (target.existing->kind != base::FileKind::kRegular) return conflict;
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  base::UniqueFd fd =
      TRY(base::OpenBeneath(target.root_fd.get(), target.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  // The kind is checked again on the open descriptor, since the name may have come to mean another
  // file after the target was looked up.
  const base::FileInfo info = TRY(base::StatFd(fd.get(), target.rel));
  if (info.kind != base::FileKind::kRegular) return conflict;
  const std::string_view heading = kEvidenceHeading;
  std::string head(heading.size(), '\0');
  size_t got = 0;
  // pread may return fewer bytes than asked or be interrupted, so the loop goes on from got until
  // the heading's 27 bytes are in or the file ends.
  while (got < head.size()) {
    const ssize_t n =
        ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", target.rel, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file shorter than the heading, an empty one included, counts as foreign and is left alone.
  if (got != head.size() || head != heading) return conflict;
  return OkStatus();
}

}  // namespace

// The heading already ends in a newline, so the one added after it makes a blank line and the file
// still begins with the exact bytes that refuseForeignFile compares. JSON escapes line breaks
// inside strings, so no stored value can start a line of its own and close the fence early.
Result<std::string> renderEvidenceMarkdown(const json::Value& run, const json::Value& snapshot) {
  const std::string snapshot_text = TRY(json::WriteIndented(snapshot));
  std::string out = kEvidenceHeading;
  out += "\n- run_id: `" + toolkit::textMember(run, "run_id") + "`\n";
  out += "- state: `" + toolkit::textMember(run, "state") + "`\n";
  const std::string branch = toolkit::textMember(run, "branch_name");
  if (!branch.empty()) out += "- branch: `" + branch + "`\n";
  out += "\n## Snapshot\n\n```json\n" + snapshot_text + "\n```\n";
  return out;
}

Result<json::Value> HandleRunSummary(Context& ctx, db::Runner& runner,
                                     const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  if (run_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "run.summary requires run_id");
  }
  const db::Args args = {repository_id, run_id};
  const db::Rows run = TRY(collectRows(ctx, runner, kSummaryRun, args));
  // Checked before the lists are read, so an unknown run is reported as not found and not as a run
  // with empty lists.
  if (run.empty()) return rpc::NewError(rpc::codes::kNotFound, "run not found");
  json::Value jobs = TRY(rowsOf(ctx, runner, kSummaryJobs, args));
  json::Value artifacts = TRY(rowsOf(ctx, runner, kSummaryArtifacts, args));
  json::Value verdicts = TRY(rowsOf(ctx, runner, kSummaryVerdicts, args));
  // Gets the same envelope, so its counts and bucket belong to the same repository. Storage
  // trouble appears inside the report and does not fail the summary.
  json::Value doctor = TRY(HandleDoctor(ctx, runner, envelope));
  return json::Obj({{"run", db::RowToJson(run.front())},
                    {"jobs", std::move(jobs)},
                    {"artifacts", std::move(artifacts)},
                    {"verdicts", std::move(verdicts)},
                    {"doctor", std::move(doctor)}});
}

Result<json::Value> HandleEvidenceExport(Context& ctx, db::Runner& runner,
                                         const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  const std::string path = stringParam(envelope, "path");
  if (run_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "evidence.export requires run_id");
  }
  if (path.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "evidence.export requires path");
  }
  const std::string root = TRY(archiveRepositoryRoot(ctx, runner, repository_id));
  // Resolved before the queries and the doctor's probe, so a path that is refused costs neither.
  OutputTarget target = TRY(safeOutputPath(root, path, OutputKind::kFile));

  const db::Args args = {repository_id, run_id};
  const db::Rows run = TRY(collectRows(ctx, runner, kEvidenceRun, args));
  if (run.empty()) {
    return rpc::NewError(rpc::codes::kNotFound, "run not found: " + run_id);
  }
  const json::Value run_row = db::RowToJson(run.front());
  json::Value artifacts = TRY(rowsOf(ctx, runner, kEvidenceArtifacts, args));
  json::Value verdicts = TRY(rowsOf(ctx, runner, kEvidenceVerdicts, args));
  json::Value doctor = TRY(HandleDoctor(ctx, runner, envelope));
  // runs is an array even though it holds just the one row.
  json::Value snapshot = json::Obj({{"runs", json::Arr({run_row})},
                                    {"artifacts", std::move(artifacts)},
                                    {"verdicts", std::move(verdicts)},
                                    {"doctor", std::move(doctor)}});
  const std::string markdown = TRY(renderEvidenceMarkdown(run_row, snapshot));

  const std::string dir_rel = base::Dir(target.rel);
  // Lives until the handler returns, so the two checks, the directory creation and the write all
  // happen within its scope.
  base::DirectoryWriteLock turn(base::Dir(target.absolute));
  // The queries and the storage probe have run since the path was resolved, and the target may
  // have changed meanwhile.
  TRY(recheckOutputTarget(target, OutputKind::kFile));
  TRY(refuseForeignFile(target));
  // Comes after both checks, so a refused export leaves no new directories behind.
  TRY(base::MkdirAllBeneath(target.root_fd.get(), dir_rel, 0755));
  const WrittenFile written =
      TRY(writeArchiveFile(target.root_fd.get(), dir_rel, base::Base(target.rel), markdown));

  // Reuses the snapshot, which is already rendered. The fields added below are only in the answer:
  // the file cannot contain its own digest or size.
  json::Value answer = std::move(snapshot);
  answer["status"] = "exported";
  answer["run_id"] = run_id;
  answer["path"] = path;
  answer["sha256"] = written.sha256;
  answer["bytes"] = written.bytes;
  return answer;
}

Result<json::Value> HandleCorpusExport(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const int64_t limit = limitClause(envelope, 1000);
  const db::Rows rows = TRY(collectRows(ctx, runner, kCorpusRows, {repository_id, limit}));
  // limit is returned beside row_count so that a caller can spot a cut list: 40 rows under a limit
  // of 1000 are all there are, while 1000 rows may have older ones behind them.
  return json::Obj({{"corpus_contract_version", 1},
                    {"repository_id", repository_id},
                    {"row_count", static_cast<int64_t>(rows.size())},
                    {"limit", limit},
                    {"rows", db::RowsToJson(rows)}});
}

}  // namespace corvaneld::views
