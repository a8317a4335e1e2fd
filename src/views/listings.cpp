/*
 * Answers the flat listings and the "why" lookup. The listing handlers differ only in their SQL,
 * filter names, default limit and row shaper; the shared template reads the request, binds the
 * arguments by position, runs the statement and wraps the rows. Because binding is positional, a
 * handler's filter list and the placeholders of its statement must change together. "Why" builds
 * its own arguments, since it searches by one identifier and has a fixed row cap.
 */
#include "views/listings.h"

#include <initializer_list>

#include "rpc/codes.h"
#include "toolkit/reads.h"
#include "toolkit/toolkit.h"
#include "views/limits.h"
#include "views/status.h"

namespace corvaneld::views {

using toolkit::collectRows;
namespace {

// Each listing: the repository ($1), its text filters in order ('' adds nothing) and the limit
// last; newest first.
constexpr std::string_view kListRuns =
    "SELECT run_id, workflow_snapshot_id, repo_root, state, branch_name, created_at, started_at, "
    "completed_at, stop_reason FROM corvaneld.runs WHERE repository_id = $1::text AND "
    "($2::text = '' OR state = $2::text) "
    "ORDER BY created_at DESC, run_id COLLATE \"C\" DESC LIMIT $3::bigint";

// The attached supervisor's columns serve the lane attestation and are not listed.
constexpr std::string_view kListSessions =
    "SELECT s.session_id, s.run_id, s.role_id, s.lane_id, s.state, s.slug, s.capabilities_json, "
    "s.registered_at, s.closed_at, s.close_reason AS closed_reason, ps.supervisor_id, ps.pid, "
    "ps.pid_start_time AS supervisor_pid_start_time FROM corvaneld.sessions s "
    "LEFT JOIN corvaneld.process_supervisors ps ON ps.repository_id = s.repository_id AND "
    "ps.session_id = s.session_id AND ps.state = 'attached' "
    "WHERE s.repository_id = $1::text AND ($2::text = '' OR s.run_id = $2::text) AND "
    "($3::text = '' OR s.role_id = $3::text) AND ($4::text = '' OR s.lane_id = $4::text) "
    "ORDER BY s.registered_at DESC, s.session_id COLLATE \"C\" DESC LIMIT $5::bigint";

// $2 to $4 are run_id, state and workflow_job_id, in the order HandleListJobs names them. Jobs
// created at the same instant are ordered by id in byte order, so the result does not depend on
// the database's locale.
constexpr std::string_view kListJobs =
    "SELECT job_id, run_id, workflow_job_id, title, job_type, role_id, state, attempt, "
    "max_attempts, current_message_id, current_lease_id, ready_at, started_at, completed_at "
    "FROM corvaneld.jobs WHERE repository_id = $1::text AND ($2::text = '' OR run_id = $2::text) "
    "AND ($3::text = '' OR state = $3::text) AND "
    "($4::text = '' OR workflow_job_id = $4::text) "
    "ORDER BY created_at DESC, job_id COLLATE \"C\" DESC LIMIT $5::bigint";

// The aliases are the names clients see. The kind filter in $3 is compared with the underlying
// artifact_kind column.
constexpr std::string_view kListArtifacts =
    "SELECT artifact_id, run_id, job_id, session_id, artifact_kind AS kind, logical_name, "
    "repo_path AS path, content_sha256, author_line AS byline, created_at AS published_at "
    "FROM corvaneld.artifacts WHERE repository_id = $1::text AND "
    "($2::text = '' OR run_id = $2::text) AND ($3::text = '' OR artifact_kind = $3::text) "
    "ORDER BY created_at DESC, artifact_id COLLATE \"C\" DESC LIMIT $4::bigint";

// Has no filters, so the limit moves up to $2.
constexpr std::string_view kListWorkflows =
    "SELECT workflow_snapshot_id, workflow_id, workflow_version, "
    "content_sha256 AS snapshot_sha256, loaded_at AS captured_at "
    "FROM corvaneld.workflow_snapshots WHERE repository_id = $1::text "
    "ORDER BY loaded_at DESC, workflow_snapshot_id COLLATE \"C\" DESC LIMIT $2::bigint";

// $3: the target as a literal LIKE pattern, matched case-insensitively in the payload's text.
constexpr std::string_view kWhy =
    "SELECT event_id, run_id, event_type, job_id, message_id, lease_id, created_at, payload_json "
    "FROM corvaneld.events WHERE repository_id = $1::text AND (job_id = $2::text OR "
    "message_id = $2::text OR lease_id = $2::text OR run_id = $2::text OR "
    "payload_json::text ILIKE $3::text ESCAPE '\\') ORDER BY event_id DESC LIMIT 50";

// These are defaults, not caps: limitClause returns them when the request has no usable limit. For
// runs, a limit of 1000 is honoured, while 1001 falls back to 200.
constexpr int64_t kRunsLimit = 200;
constexpr int64_t kSessionsLimit = 200;
constexpr int64_t kJobsLimit = 500;
constexpr int64_t kArtifactsLimit = 500;
constexpr int64_t kWorkflowsLimit = 200;

// The listing's answer for its rows, after `shape` made each row's item.
template <typename Shape>
Result<json::Value> listing(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope,
                            std::string_view sql, std::initializer_list<std::string_view> filters,
                            int64_t fallback, Shape shape) {
  // A request without a repository id ends here, before the database is touched.
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  db::Args args = {repository_id};
  // Filters take $2 onward in list order, and the limit follows them, so its placeholder is the
  // number of filters plus two: three filters put it at $5. A reordered list would still run but
  // would compare values with the wrong columns.
  for (std::string_view filter : filters) args.emplace_back(toolkit::stringParam(envelope, filter));
  const int64_t limit = limitClause(envelope, fallback);
  args.emplace_back(static_cast<long long>(limit));
  const db::Rows rows = TRY(collectRows(ctx, runner, sql, args));
  json::Value items = json::Value::EmptyArray();
  for (const db::Row& row : rows) items.push_back(shape(row));
  // The count is the number of rows returned, not the total that match. When it equals the limit,
  // older rows may have been left out. The limit reported is the one applied, after any fallback.
  return json::Obj({{"count", json::Value(static_cast<long long>(rows.size()))},
                    {"limit", json::Value(static_cast<long long>(limit))},
                    {"items", std::move(items)}});
}

json::Value plainItem(const db::Row& row) { return db::RowToJson(row); }

// Replaces the supervisor columns with a verdict on the session's lane. The left join keeps
// sessions that have no attached supervisor, and for them these columns are null.
json::Value sessionItem(const db::Row& row) {
  // Computed from the database row, which still has the supervisor columns after they are erased
  // from the JSON item.
  const LaneAttestation lane = laneAttestation(row);
  json::Value item = db::RowToJson(row);
  for (const char* key : {"supervisor_id", "pid", "supervisor_pid_start_time"}) {
    item.as_object().erase(key);
  }
  item["lane_attestation"] = json::Value(lane.state);
  item["lane_attestation_reason"] = lane.reason;
  return item;
}

}  // namespace

// Puts a backslash before each wildcard or backslash and wraps the result in "%": a_1% becomes
// %a\_1\%%. An empty literal gives %%, which matches all text, so callers must rule it out first.
std::string containsPattern(std::string_view literal) {
  std::string out = "%";
  for (char c : literal) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Result<json::Value> HandleListRuns(Context& ctx, db::Runner& runner,
                                   const rpc::Envelope& envelope) {
  return listing(ctx, runner, envelope, kListRuns, {"state"}, kRunsLimit, plainItem);
}

// The request calls its filters role and lane, while the statement compares them with role_id and
// lane_id.
Result<json::Value> HandleListSessions(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope) {
  return listing(ctx, runner, envelope, kListSessions, {"run_id", "role", "lane"}, kSessionsLimit,
                 sessionItem);
}

Result<json::Value> HandleListJobs(Context& ctx, db::Runner& runner,
                                   const rpc::Envelope& envelope) {
  return listing(ctx, runner, envelope, kListJobs, {"run_id", "state", "workflow_job_id"},
                 kJobsLimit, plainItem);
}

Result<json::Value> HandleListArtifacts(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  return listing(ctx, runner, envelope, kListArtifacts, {"run_id", "kind"}, kArtifactsLimit,
                 plainItem);
}

Result<json::Value> HandleListWorkflows(Context& ctx, db::Runner& runner,
                                        const rpc::Envelope& envelope) {
  return listing(ctx, runner, envelope, kListWorkflows, {}, kWorkflowsLimit, plainItem);
}

// Finds up to 50 events, newest first, whose id columns equal the target or whose payload text
// contains it. The payload match is by substring, so job_1 also brings up events that mention
// job_12.
Result<json::Value> HandleWhy(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(toolkit::requireRepositoryID(envelope));
  const std::string target = toolkit::stringParam(envelope, "target_id");
  // An empty target would turn into a pattern that matches every payload, so it is refused before
  // the query.
  if (target.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "why requires target_id");
  }
  // The target is bound twice: as it stands for the exact id comparisons in $2, and escaped as a
  // pattern for the payload search in $3.
  const db::Rows rows =
      TRY(collectRows(ctx, runner, kWhy, {repository_id, target, containsPattern(target)}));
  return json::Obj({{"target_id", json::Value(target)}, {"events", db::RowsToJson(rows)}});
}

}  // namespace corvaneld::views
