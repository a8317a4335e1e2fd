/*
 * Writes one run's rows from the database into a directory of JSON and JSON-lines files, described
 * by a manifest with a hash, a size and a row count for each of them. HandleArchiveCreate() checks
 * the parameters and the path, reads all rows into memory, and only then takes the directory's
 * write lock, checks the target again and writes. The manifest comes last because it needs the
 * hashes of the other files. kLinesKinds drives the queries, the file names and the counts alike,
 * so those three cannot drift apart.
 */
#include "views/archive.h"

#include <stdio.h>
#include <time.h>

#include <set>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/output_files.h"
#include "base/paths.h"
#include "rpc/codes.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "views/output.h"
#include "views/register.h"

namespace corvaneld::views {

using toolkit::collectRows;
using toolkit::requireRepositoryID;
using toolkit::stringParam;

namespace {

constexpr char kRunRow[] =
    "SELECT * FROM corvaneld.runs WHERE repository_id = $1::text AND run_id = $2::text";
// Found through the run's workflow_snapshot_id, so a run whose snapshot row is absent yields no
// rows; the handler reports that as run not found.
constexpr char kSnapshotRow[] =
    "SELECT s.* FROM corvaneld.workflow_snapshots s JOIN corvaneld.runs r "
    "ON r.repository_id = s.repository_id AND r.workflow_snapshot_id = s.workflow_snapshot_id "
    "WHERE r.repository_id = $1::text AND r.run_id = $2::text";

// Both arguments must be string literals, since the pieces are joined at compile time. Most orders
// name an id after the time, which settles the order of rows with equal times.
#define CV_RUN_ROWS(table, order)                          \
  "SELECT * FROM corvaneld." table                         \
  " WHERE repository_id = $1::text AND run_id = $2::text " \
  "ORDER BY " order

// The JSON-lines kinds in the order they are written, each with the statement of its rows.
struct LinesKind {
  // Also the key in row_counts and, with .jsonl added, the file name.
  const char* kind;
  const char* sql;
};
// The query for job_dependencies joins jobs, because it finds the run through the dependent job.
constexpr LinesKind kLinesKinds[] = {
    {"sessions", CV_RUN_ROWS("sessions", "registered_at, session_id")},
    {"jobs", CV_RUN_ROWS("jobs", "created_at, job_id")},
    {"job_dependencies",
     "SELECT d.* FROM corvaneld.job_dependencies d JOIN corvaneld.jobs j "
     "ON j.repository_id = d.repository_id AND j.job_id = d.job_id "
     "WHERE d.repository_id = $1::text AND j.run_id = $2::text "
     "ORDER BY d.job_id, d.depends_on_job_id"},
    {"queue_messages", CV_RUN_ROWS("queue_messages", "created_at, message_id")},
    {"leases", CV_RUN_ROWS("leases", "acquired_at, lease_id")},
    {"work_packets", CV_RUN_ROWS("work_packets", "created_at, packet_id")},
    {"artifacts", CV_RUN_ROWS("artifacts", "created_at, artifact_id")},
    {"verdicts", CV_RUN_ROWS("verdicts", "created_at, verdict_id")},
    {"blockers", CV_RUN_ROWS("blockers", "created_at, blocker_id")},
    {"command_requests", CV_RUN_ROWS("command_requests", "created_at, request_id")},
    {"process_executions", CV_RUN_ROWS("process_executions", "started_at, process_id")},
    {"job_worktrees", CV_RUN_ROWS("job_worktrees", "created_at, worktree_id")},
    {"process_supervisors", CV_RUN_ROWS("process_supervisors", "started_at, supervisor_id")},
    {"process_supervisor_pointers",
     CV_RUN_ROWS("process_supervisor_pointers", "updated_at, supervisor_id")},
    {"events", CV_RUN_ROWS("events", "event_id")},
};

#undef CV_RUN_ROWS

constexpr char kManifestFile[] = "manifest.json";

Error runNotFound(std::string_view run_id) {
  return rpc::NewError(rpc::codes::kNotFound, "run not found: " + std::string(run_id));
}

// "2026-05-01T10:00:00.123+02:00" -> "2026-05-01T10:00:00+02:00".
std::string wholeSeconds(std::string text) {
  // In the example above, position 19 is the point and the digits end before position 23, so four
  // characters go and the offset stays. The fraction is cut, not rounded: 10:00:00.987 becomes
  // 10:00:00. Text without a point at position 19 is returned unchanged.
  if (text.size() > 20 && text[10] == 'T' && text[19] == '.') {
    size_t end = 20;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.erase(19, end - 19);
  }
  return text;
}

json::Value normalizedRow(const db::Row& row) {
  json::Value out = json::Value::EmptyObject();
  for (const auto& [column, value] : row) out[column] = normalizeArchiveValue(value);
  return out;
}

// The daemon's clock in its local zone, whole seconds, "Z" for UTC.
std::string localNow() {
  const time_t now = std::chrono::system_clock::to_time_t(toolkit::clock().Now());
  struct tm local;
  localtime_r(&now, &local);
  // Seconds east of UTC. An offset of -19800 has the magnitude 19800, which is 5 hours and 1800
  // seconds, so it prints as -05:30. The sign is printed apart because dividing the negative
  // number would put a minus on both parts.
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (offset == 0) return std::string(text) + "Z";
  char zone[48];
  snprintf(zone, sizeof(zone), "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
           magnitude % 3600 / 60);
  return std::string(text) + zone;
}

// The archive's file names: the two JSON files, each JSON-lines kind's, and the manifest.
std::set<std::string, std::less<>> archiveFileNames() {
  std::set<std::string, std::less<>> names = {kManifestFile};
  for (const auto& [kind, file] : archiveJSONFiles()) names.insert(file);
  for (const LinesKind& k : kLinesKinds) names.insert(std::string(k.kind) + ".jsonl");
  return names;
}

// A read token may ask for an archive anywhere in the repository, so archive files are replaced
// only where there are none yet or where a run archive already stands.
Status refuseForeignFiles(const OutputTarget& target) {
  const Error conflict = rpc::NewError(rpc::codes::kPathConflict,
                                       "archive target holds files that are not a run archive");
  if (!target.existing) return OkStatus();
  const auto entries = TRY(base::ListDirBeneath(target.root_fd.get(), target.rel));
  const auto names = archiveFileNames();
  bool any = false;
  bool manifest = false;
  for (const base::DirEntry& entry : entries) {
    // Other names have no say here, since the archive does not write to them.
    if (names.count(entry.name) == 0) continue;
    // Anything but a regular file under an archive name is refused, even beside a valid manifest.
    if (entry.kind != base::FileKind::kRegular) return conflict;
    any = true;
    manifest = manifest || entry.name == kManifestFile;
  }
  if (!any) return OkStatus();
  // Without a manifest, a file such as run.json cannot be told from someone's own, so it is not
  // replaced.
  if (!manifest) return conflict;
  const std::string text = TRY(base::ReadFileBeneath(
      target.root_fd.get(), base::Join(target.rel, kManifestFile), size_t{16} << 20));
  auto parsed = json::Parse(text);
  if (!parsed.ok() ||
      !toolkit::isText(toolkit::member(*parsed, "schema_version"), kRunArchiveSchema)) {
    return conflict;
  }
  return OkStatus();
}

Result<std::string> jsonFile(const json::Value& value) {
  std::string text = TRY(json::WriteIndented(value, {.escape_html = false}));
  return text + "\n";
}

Result<std::string> jsonLines(const db::Rows& rows) {
  // No rows still give a file of one newline, so a reader must take the count from the manifest's
  // rows, which says 0, and not from the number of lines.
  if (rows.empty()) return std::string("\n");
  std::string out;
  for (const db::Row& row : rows) {
    // JSON escapes line breaks inside strings, so each row stays on one line.
    out += TRY(json::Write(normalizedRow(row), {.escape_html = false}));
    out.push_back('\n');
  }
  return out;
}

}  // namespace

json::Value normalizeArchiveValue(const db::Value& value) {
  switch (value.kind()) {
    case db::Value::Kind::kTime:
      return wholeSeconds(value.RFC3339());
    // Bytes that do not parse as JSON are kept as text instead of failing the whole archive.
    case db::Value::Kind::kBytes: {
      auto parsed = json::Parse(value.as_text(), {.exact_numbers = false});
      return parsed.ok() ? std::move(parsed).value() : json::Value(value.as_text());
    }
    default:
      return value.ToJson();
  }
}

Result<std::string> canonicalArchiveManifestSHA(const json::Value& manifest) {
  // Works on a copy and drops the field, so the hash is the same before bundle_sha256 is added, as
  // in HandleArchiveCreate(), and after, when a reader checks a finished manifest.
  json::Value sealed = manifest;
  sealed.as_object().erase("bundle_sha256");
  const std::string canonical = TRY(json::Write(sealed, {.escape_html = false}));
  return base::Sha256Hex(canonical);
}

Result<json::Value> HandleArchiveCreate(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string run_id = stringParam(envelope, "run_id");
  if (run_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "archive.create requires run_id");
  }
  const std::string out = stringParam(envelope, "out");
  if (out.empty()) return rpc::NewError(rpc::codes::kSchemaInvalid, "archive.create requires out");
  const std::string root = TRY(archiveRepositoryRoot(ctx, runner, repository_id));
  // Settled before any of the run's rows are read, so a refused path ends the call early.
  OutputTarget target = TRY(safeOutputPath(root, out, OutputKind::kDirectory));

  const db::Rows run = TRY(collectRows(ctx, runner, kRunRow, {repository_id, run_id}));
  if (run.empty()) return runNotFound(run_id);
  const db::Rows snapshot = TRY(collectRows(ctx, runner, kSnapshotRow, {repository_id, run_id}));
  if (snapshot.empty()) return runNotFound(run_id);
  std::vector<db::Rows> lines;
  for (const LinesKind& k : kLinesKinds) {
    // Element i holds the rows of kLinesKinds[i]; the write loop below relies on the shared index.
    lines.push_back(TRY(collectRows(ctx, runner, k.sql, {repository_id, run_id})));
  }

  // Held until the function returns, so the manifest is written under the same lock as the files
  // it describes. It is taken after the reads, so slow queries do not keep other writers of the
  // directory waiting.
  base::DirectoryWriteLock turn(target.absolute);
  // The directory may have changed during the reads or the wait for the lock, so the target is
  // checked again. Both checks come before the directory is made, so a refusal creates nothing.
  TRY(recheckOutputTarget(target, OutputKind::kDirectory));
  TRY(refuseForeignFiles(target));
  TRY(base::MkdirAllBeneath(target.root_fd.get(), target.rel, 0755));

  json::Value files = json::Value::EmptyObject();
  json::Value row_counts = json::Value::EmptyObject();
  auto write = [&](const std::string& kind, const std::string& name, const std::string& data,
                   int64_t rows) -> Status {
    const WrittenFile written = TRY(writeArchiveFile(target.root_fd.get(), target.rel, name, data));
    // Here the key is the file name, in row_counts it is the kind: sessions.jsonl in one, sessions
    // in the other.
    files[name] = json::Obj({{"sha256", written.sha256}, {"bytes", written.bytes}, {"rows", rows}});
    row_counts[kind] = rows;
    return OkStatus();
  };
  const auto& json_files = archiveJSONFiles();
  const std::string run_file = TRY(jsonFile(normalizedRow(run.front())));
  TRY(write("run", json_files.at("run"), run_file, 1));
  const std::string snapshot_file = TRY(jsonFile(normalizedRow(snapshot.front())));
  TRY(write("workflow_snapshot", json_files.at("workflow_snapshot"), snapshot_file, 1));
  json::Value jsonl_files = json::Value::EmptyObject();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string kind = kLinesKinds[i].kind;
    jsonl_files[kind] = kind + ".jsonl";
    const std::string data = TRY(jsonLines(lines[i]));
    TRY(write(kind, kind + ".jsonl", data, static_cast<int64_t>(lines[i].size())));
  }
  json::Value json_files_value = json::Value::EmptyObject();
  for (const auto& [kind, file] : json_files) json_files_value[kind] = file;

  // row_counts is copied because the result needs it again. files is moved out, so no write() may
  // follow this point.
  json::Value manifest = json::Obj({
      {"schema_version", kRunArchiveSchema},
      {"corvanel_version", "unknown"},
      {"repository_id", repository_id},
      {"repo_root", root},
      {"run_id", run_id},
      {"generated_at", localNow()},
      {"archive_kind", "run"},
      {"archive_contract_version", 1},
      {"schema", json::Obj({{"row_shape_version", 1},
                            {"json_files", std::move(json_files_value)},
                            {"jsonl_files", std::move(jsonl_files)}})},
      {"row_counts", row_counts},
      {"files", std::move(files)},
  });
  const std::string bundle = TRY(canonicalArchiveManifestSHA(manifest));
  manifest["bundle_sha256"] = bundle;
  const std::string manifest_file = TRY(jsonFile(manifest));
  // Written directly and not through write(), because the manifest does not list itself.
  TRY(writeArchiveFile(target.root_fd.get(), target.rel, kManifestFile, manifest_file));

  return json::Obj(
      {{"status", "archived"},
       {"run_id", run_id},
       {"out", displayArchivePath(root, target.absolute)},
       {"manifest_path", displayArchivePath(root, base::Join(target.absolute, kManifestFile))},
       {"row_counts", std::move(row_counts)},
       {"bundle_sha256", bundle}});
}

}  // namespace corvaneld::views
