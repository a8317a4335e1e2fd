#include "db/migrations.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "db/config.h"
#include "db/embedded.h"
#include "db/pg_internal.h"

namespace corvaneld::db {
namespace {

// Labels are descriptive only: they are recorded, never compared.
const std::map<int64_t, std::string>& Labels() {
  static const auto* labels = new std::map<int64_t, std::string>{
      {1, "baseline daemon postgres substrate"},
      {2, "daemon rpc supervision and apply receipts"},
      {3, "cross-repo workflows and MCP mutation scope"},
      {4, "dogfood surgical recovery capability"},
      {5, "repo-local workflow state substrate"},
      {6, "events chain anchors + repo_event_chain_heads"},
      {7, "decision propagation projections"},
      {8, "lane evidence publish guard"},
      {9, "blob storage references"},
      {10, "artifact blob reference update trigger"},
  };
  return *labels;
}

// Source files are small SQL scripts; the cap only keeps a stray huge file from being read whole.
constexpr size_t kMaxSourceFileBytes = size_t{64} << 20;

constexpr char kLockSQL[] = "SELECT pg_advisory_lock($1::bigint)";
constexpr char kUnlockSQL[] = "SELECT pg_advisory_unlock($1::bigint)";
constexpr char kEnsureMetaSQL[] =
    "CREATE SCHEMA IF NOT EXISTS corvaneld; "
    "CREATE TABLE IF NOT EXISTS corvaneld.schema_meta (key text PRIMARY KEY, value text NOT NULL)";
constexpr char kReadVersionSQL[] = "SELECT value FROM corvaneld.schema_meta WHERE key = $1::text";
constexpr char kReadRecordedHashSQL[] =
    "SELECT sha256 FROM corvaneld.schema_migrations WHERE version = $1::integer";
constexpr char kRecordMigrationSQL[] =
    "INSERT INTO corvaneld.schema_migrations (version, label, sha256, daemon_version) "
    "VALUES ($1::integer, $2::text, $3::text, $4::text) ON CONFLICT (version) DO NOTHING";
constexpr char kRecordVersionSQL[] =
    "INSERT INTO corvaneld.schema_meta (key, value) VALUES ($1::text, $2::text) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
constexpr char kVersionKey[] = "substrate_version";
constexpr char kTryLockSQL[] = "SELECT pg_try_advisory_lock($1::bigint)::text";

// The claim's pick: a run's pending work messages for one role in the order they are handed out
// (highest priority first, then the oldest, then the smallest message id). The claim reads this
// index in that order and stops at the first message that qualifies, instead of reading, joining
// and sorting every pending message of the run while it holds the repository's lock.
constexpr char kPickIndexName[] = "idx_queue_pending_work_pick";
constexpr char kPickIndexTable[] = "corvaneld.queue_messages";
constexpr char kPickIndexDefinition[] =
    "ON corvaneld.queue_messages (repository_id, run_id, target_role_id, priority DESC, "
    "created_at, message_id) WHERE kind = 'work' AND state = 'pending'";

// The dependency rows that name a job as their upstream, in the order of their dependents. Every
// completion (work.complete, a review's verdict or override, the recovery sweep's) reads them to
// enqueue the dependents, and a review to name them; the primary key leads with the dependent,
// so without this index each such read scans every dependency row the repository has ever had
// (no row is ever deleted) while it holds the repository's lock.
constexpr char kUpstreamIndexName[] = "idx_job_dependencies_upstream";
constexpr char kUpstreamIndexTable[] = "corvaneld.job_dependencies";
constexpr char kUpstreamIndexDefinition[] =
    "ON corvaneld.job_dependencies (repository_id, depends_on_job_id, job_id)";

// A job's expired leases. A cancel marks them with its reason, each canceled job's; leases have
// no other index by job, and every lease a repository ever granted stays (released or expired),
// so without this index each cancel reads every lease the repository has had while it holds the
// repository's lock. Only expired leases are in it, and a lease that expired stays so: it holds a
// row per lease that ran out, a few among the many that were released.
constexpr char kExpiredLeaseIndexName[] = "idx_leases_expired_job";
constexpr char kExpiredLeaseIndexTable[] = "corvaneld.leases";
constexpr char kExpiredLeaseIndexDefinition[] =
    "ON corvaneld.leases (repository_id, resource_id) WHERE state = 'expired'";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A decimal integer with an optional sign, nothing else around it.
Result<int64_t> ParseDecimal(std::string_view what, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parse %s %q: value out of range", what, text);
  }
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() != text.size() && !digits.empty() && digits[0] == '-')) {
    return Errorf("parse %s %q: invalid syntax", what, text);
  }
  return v;
}

// An absent value rather than a failure: a missing table (SQLSTATE 42P01). Any other failure of
// reading the version or a recorded sum must stop the run: taking it for "nothing recorded"
// would re-apply files to a live schema or skip the hash checks.
bool IsUndefinedTable(const Error& e) {
  const Error* db = e.Find(ErrorKind::kDatabase);
  return db != nullptr && db->sqlstate() == "42P01";
}

Result<int64_t> ReadSchemaVersionStrict(Context& ctx, Runner& conn) {
  Result<std::string> text = conn.QueryScalar(ctx, kReadVersionSQL, {kVersionKey});
  if (!text.ok()) {
    if (IsUndefinedTable(text.error())) return int64_t{0};
    return Errorf("read daemon PostgreSQL schema version: %w", text.error());
  }
  std::string_view trimmed = TrimSpace(*text);
  if (trimmed.empty()) return int64_t{0};
  return ParseDecimal("schema version", trimmed);
}

Status ApplyOne(Context& ctx, Runner& conn, const std::string& daemon_version, const Migration& m) {
  // The whole file as one simple-protocol execute: the server runs it as one implicit
  // transaction, so a failing file leaves nothing behind.
  TRY(conn.ExecScript(ctx, m.sql));
  // Recorded outside the file's transaction; should this fail, the version stays behind and the
  // next run applies the (re-runnable) file again.
  TRY(conn.Exec(ctx, kRecordMigrationSQL, {m.version, m.label, SHA256(m), daemon_version}));
  TRY(conn.Exec(ctx, kRecordVersionSQL, {kVersionKey, std::to_string(m.version)}));
  return OkStatus();
}

Status VerifyRecordedHash(Context& ctx, Runner& conn, const Migration& m) {
  Result<std::string> recorded = conn.QueryScalar(ctx, kReadRecordedHashSQL, {m.version});
  if (!recorded.ok()) {
    if (IsUndefinedTable(recorded.error())) return OkStatus();
    return Errorf("read recorded sha256 of daemon PostgreSQL migration %d: %w", m.version,
                  recorded.error());
  }
  std::string_view sum = TrimSpace(*recorded);
  if (sum.empty()) return OkStatus();
  if (sum != SHA256(m)) return Errorf("daemon PostgreSQL migration %d hash mismatch", m.version);
  return OkStatus();
}

// Releases the session lock `key` that `conn` took (or may have taken) for a run; `run_ok` is
// whether the run succeeded. Returns the unlock's failure. `Session`: a Conn, or the connection
// a pass of ensuring runs on.
template <typename Session>
Status ReleaseSessionLock(Context& ctx, Session& conn, int64_t key, bool run_ok) {
  Status unlocked = run_ok ? conn.Exec(ctx, kUnlockSQL, {key}) : OkStatus();
  if (!run_ok || !unlocked.ok()) {
    // Once more with a context nothing cancels, so that neither a cancelled request nor a
    // shutdown leaves the lock behind. This runs after a failed lock statement too: a session
    // lock granted just before the statement was cancelled outlives the statement's failure
    // (unlocking a lock not held only draws a warning).
    Context fresh;
    Status again = conn.Exec(fresh, kUnlockSQL, {key});
    // A connection that may still hold the lock must not go back to the pool: every other
    // daemon's run would wait on it until the connection closed, and a later run here that
    // borrowed it would take the re-entrant lock a second time and keep it after its unlock.
    if (!again.ok() && conn.healthy()) conn.Discard();
  }
  return unlocked;
}

// Steps 2 to 6 of a run, on the connection that holds the lock.
Result<int64_t> MigrateLocked(Context& ctx, Runner& conn, const std::string& daemon_version,
                              const std::vector<Migration>& migrations) {
  TRY(conn.ExecScript(ctx, kEnsureMetaSQL));
  int64_t current = TRY(ReadSchemaVersionStrict(ctx, conn));
  if (current > LatestDaemonDBVersion) {
    return Errorf("daemon PostgreSQL schema version %d is newer than supported %d", current,
                  LatestDaemonDBVersion);
  }
  for (const Migration& m : migrations) {
    if (m.version > current) {
      TRY(ApplyOne(ctx, conn, daemon_version, m));
      current = m.version;
    } else {
      TRY(VerifyRecordedHash(ctx, conn, m));
    }
  }
  return current;
}

}  // namespace

std::vector<MigrationFile> EmbeddedMigrationFiles() {
  std::vector<MigrationFile> files;
  const EmbeddedFile* f = MigrationSqlFiles();
  for (size_t i = 0; i < MigrationSqlCount(); ++i) {
    files.push_back({f[i].name, std::string(reinterpret_cast<const char*>(f[i].data), f[i].size)});
  }
  return files;
}

Result<std::vector<Migration>> MigrationsFromFiles(const std::vector<MigrationFile>& files) {
  std::vector<Migration> out;
  for (const MigrationFile& f : files) {
    if (!EndsWith(f.name, ".sql")) continue;
    std::string_view prefix = std::string_view(f.name).substr(0, f.name.find('_'));
    Migration m;
    m.version = TRY(ParseDecimal("migration version", prefix));
    auto label = Labels().find(m.version);
    if (label != Labels().end()) m.label = label->second;
    m.path = "sql/" + f.name;
    m.sql = f.content;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

Result<std::vector<Migration>> Migrations() {
  return MigrationsFromFiles(EmbeddedMigrationFiles());
}

std::string SHA256(const Migration& m) { return base::Sha256Hex(m.sql); }

namespace {

Result<std::map<std::string, std::string>> SHASetOf(const std::vector<MigrationFile>& files) {
  std::vector<Migration> migrations = TRY(MigrationsFromFiles(files));
  std::map<std::string, std::string> set;
  for (const Migration& m : migrations) {
    set[m.path.substr(m.path.rfind('/') + 1)] = SHA256(m);
  }
  return set;
}

}  // namespace

Result<std::map<std::string, std::string>> MigrationSHASet() {
  return SHASetOf(EmbeddedMigrationFiles());
}

Result<int64_t> ReadSchemaVersion(Context& ctx, Runner& runner) {
  Result<std::string> text = runner.QueryScalar(ctx, kReadVersionSQL, {kVersionKey});
  if (!text.ok()) return int64_t{0};
  std::string_view trimmed = TrimSpace(*text);
  if (trimmed.empty()) return int64_t{0};
  return ParseDecimal("schema version", trimmed);
}

Result<int64_t> ApplyMigrations(Context& ctx, Runner& runner, const std::string& daemon_version) {
  std::vector<Migration> migrations = TRY(Migrations());
  return ApplyMigrationList(ctx, runner, daemon_version, migrations);
}

Result<int64_t> ApplyMigrationList(Context& ctx, Runner& runner, const std::string& daemon_version,
                                   const std::vector<Migration>& migrations) {
  // A session-level lock: the lock, the whole run and the unlock must share one connection.
  std::unique_ptr<Conn> conn = TRY(runner.Acquire(ctx));
  Status locked = conn->Exec(ctx, kLockSQL, {MigrationLockKey});
  Result<int64_t> result = locked.ok() ? MigrateLocked(ctx, *conn, daemon_version, migrations)
                                       : Result<int64_t>(locked.error());
  Status unlocked = ReleaseSessionLock(ctx, *conn, MigrationLockKey, result.ok());
  if (!result.ok()) return std::move(result).error();
  if (!unlocked.ok()) return std::move(unlocked).error();
  return result;
}

const std::vector<EnsuredIndex>& EnsuredIndexes() {
  static const auto* list = new std::vector<EnsuredIndex>{
      {kPickIndexName, kPickIndexTable, kPickIndexDefinition},
      {kUpstreamIndexName, kUpstreamIndexTable, kUpstreamIndexDefinition},
      {kExpiredLeaseIndexName, kExpiredLeaseIndexTable, kExpiredLeaseIndexDefinition}};
  return *list;
}

Result<EnsureOutcome> EnsureIndexes(Context& ctx, Runner& runner, const EnsureWaits& waits) {
  return EnsureIndexList(ctx, runner, EnsuredIndexes(), waits);
}

namespace {

// A failure that says the statement waited too long rather than that something is wrong: the
// lock_timeout ran out (55P03) or the server broke a deadlock (40P01). The work is left for a
// later pass.
bool IsWaitGivenUp(const Error& e) {
  const Error* db = e.Find(ErrorKind::kDatabase);
  if (db == nullptr) return false;
  const std::string& code = db->sqlstate();
  return code == "55P03" || code == "40P01";
}

// A statement cancelled without our asking (57014): another session's cancel request (an
// operator's pg_cancel_backend), or a statement time-out after all. A cancel of our own comes
// back as Error::Cancelled instead. Nothing is wrong with the work; it is left for a later pass.
bool IsCancelledOnServer(const Error& e) {
  const Error* db = e.Find(ErrorKind::kDatabase);
  return db != nullptr && db->sqlstate() == "57014";
}

// The transactions of other sessions of this database that the work on an index would wait for,
// oldest first, as one JSON list (the pass's session answers single values). $2 is the index's
// table; $3 says whether any lock on it counts (before a drop, which waits for every transaction
// that has the table open) or only one that conflicts with a build's (its own SHARE UPDATE
// EXCLUSIVE, then SHARE while it waits for the writers): a reader's does not. Which transactions
// count:
// - a snapshot kept between statements (repeatable read, serializable, an open cursor), however
//   young: only its client ends it, and a build would wait for it at its last step;
// - once open longer than $1 milliseconds, a statement running with a snapshot, or such a lock.
//   The age spares the daemon's own transactions, which hold snapshots and write the table all
//   the time but end within milliseconds, so a busy daemon does not defer every pass; a young
//   one that stays after all costs one given-up build, which the pass drops again.
// A transaction with only a transaction id (a writer of another table) is not waited for, nor
// is autovacuum, which gives way to a build by itself.
constexpr char kInTheWaySQL[] =
    "SELECT coalesce(json_agg(json_build_object('pid', w.pid, 'application_name', "
    "w.application_name, 'state', w.state, 'open_seconds', w.open_seconds, 'snapshot', "
    "w.holds_snapshot, 'lock', w.holds_lock) ORDER BY w.xact_start, w.pid), '[]')::text FROM "
    "(SELECT a.pid, coalesce(a.application_name, '') AS application_name, "
    "coalesce(a.state, '') AS state, a.xact_start, "
    "floor(extract(epoch FROM clock_timestamp() - a.xact_start))::bigint AS open_seconds, "
    "a.backend_xmin IS NOT NULL AS holds_snapshot, EXISTS (SELECT 1 FROM pg_catalog.pg_locks l "
    "WHERE l.pid = a.pid AND l.relation = pg_catalog.to_regclass($2::text) AND ($3::boolean OR "
    "l.mode NOT IN ('AccessShareLock', 'RowShareLock'))) AS holds_lock "
    "FROM pg_catalog.pg_stat_activity a WHERE a.datname = pg_catalog.current_database() "
    "AND a.pid <> pg_catalog.pg_backend_pid() AND a.backend_type <> 'autovacuum worker' "
    "AND a.xact_start IS NOT NULL) w "
    "WHERE (w.holds_snapshot AND w.state LIKE 'idle in transaction%') OR "
    "(w.xact_start < clock_timestamp() - $1::bigint * interval '1 millisecond' "
    "AND (w.holds_snapshot OR w.holds_lock))";
constexpr char kIndexStateSQL[] =
    "SELECT coalesce((SELECT CASE WHEN i.indisvalid THEN 'valid' ELSE 'invalid' END FROM "
    "pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'corvaneld' AND "
    "c.relname = $1::text), 'missing')";
constexpr char kValid[] = "valid";
constexpr char kInvalid[] = "invalid";
// How many of the transactions in the way the reason names.
constexpr size_t kNamedTransactions = 3;

// The connection a pass runs on. A build takes as long as its table needs, while the pool's
// connections carry the database URL's statement_timeout (a minute unless the URL says
// otherwise): a build cut short by it leaves an invalid index behind and never finishes. So the
// pass lifts the time-out for its session; every wait of its statements stays bounded by
// lock_timeout, and the context's end still cancels the statement under way. The client's watch
// for a silent server (StallGrace) times each statement against the session's time-out too, and
// the server says nothing while it builds, so the watch is lifted with it; that needs the
// connection itself, which is why the pass takes it from the pool directly rather than through
// a Conn. Both are put back before the connection returns to the pool; one whose setting cannot
// be put back is closed instead.
class EnsureSession {
 public:
  static Result<std::unique_ptr<EnsureSession>> Take(Context& ctx, Runner& runner) {
    auto* pooled = dynamic_cast<PoolRunner*>(&runner);
    if (pooled == nullptr) {
      return Error::Text("ensure indexes: the runner has no pool to take a connection from");
    }
    PgConn* c = TRY(pooled->pool()->Get(ctx));
    return std::unique_ptr<EnsureSession>(new EnsureSession(pooled->pool(), c));
  }
  ~EnsureSession() { pool_->Put(c_); }
  EnsureSession(const EnsureSession&) = delete;
  EnsureSession& operator=(const EnsureSession&) = delete;

  Status Exec(Context& ctx, std::string_view sql, const Args& args = {}) {
    return internal::DoExec(ctx, c_, sql, args);
  }
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql, const Args& args = {}) {
    return internal::DoQueryScalar(ctx, c_, sql, args);
  }
  bool healthy() const { return !c_->broken && PQstatus(c_->pg) == CONNECTION_OK; }
  void Discard() { c_->broken = true; }

  // The pass's waits: the given lock_timeout, and no statement time-out on either side.
  Status SetWaits(Context& ctx, const EnsureWaits& waits) {
    changed_ = true;
    // Only digits go into the text.
    TRY(Exec(ctx, "SET lock_timeout = " +
                      std::to_string(std::max<int64_t>(waits.lock_timeout.count(), 1)) +
                      "; SET statement_timeout = 0"));
    c_->statement_timeout = std::chrono::milliseconds(0);
    return OkStatus();
  }

  // Puts back what SetWaits changed: under `ctx` after a pass that went well, else (or when that
  // fails) under a context nothing cancels, so that neither a cancelled request nor a shutdown
  // hands the connection back changed. The watch comes back first: the reset runs watched.
  void PutBack(Context& ctx, bool run_ok) {
    if (!changed_) return;
    changed_ = false;
    c_->statement_timeout = statement_timeout_;
    constexpr char kReset[] = "RESET lock_timeout; RESET statement_timeout";
    if (run_ok && Exec(ctx, kReset).ok()) return;
    Context fresh;
    if (!Exec(fresh, kReset).ok() && healthy()) Discard();
  }

 private:
  EnsureSession(std::shared_ptr<ConnPool> pool, PgConn* c)
      : pool_(std::move(pool)), c_(c), statement_timeout_(c->statement_timeout) {}

  std::shared_ptr<ConnPool> pool_;
  PgConn* c_;
  std::chrono::milliseconds statement_timeout_;  // the connection's own, put back
  bool changed_ = false;
};

std::string JsonText(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}
int64_t JsonInt(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  int64_t n = 0;
  if (v == nullptr || !v->AsInt64(&n)) return 0;
  return n;
}
bool JsonBool(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// "" when nothing is in the way of the work on `index` (a drop and a build when `drop`, else a
// build), else what is, for the log.
Result<std::string> InTheWay(Context& ctx, EnsureSession& session, const EnsuredIndex& index,
                             const EnsureWaits& waits, bool drop) {
  const std::string text = TRY(session.QueryScalar(
      ctx, kInTheWaySQL, {static_cast<int64_t>(waits.old_transaction.count()), index.table, drop}));
  json::Value list = TRY(json::Parse(text));
  if (!list.is_array()) return Errorf("look for transactions in the way: unexpected %q", text);
  const json::Array& rows = list.as_array();
  if (rows.empty()) return std::string();
  std::string named;
  for (size_t i = 0; i < rows.size() && i < kNamedTransactions; ++i) {
    const json::Value& r = rows[i];
    const bool snapshot = JsonBool(r, "snapshot");
    const bool lock = JsonBool(r, "lock");
    const char* holds = snapshot && lock ? "a snapshot and a lock on the table"
                        : snapshot       ? "a snapshot"
                                         : "a lock on the table";
    if (!named.empty()) named += ", ";
    named +=
        Sprintf("pid %d (%q, %s, open %ds, %s)", JsonInt(r, "pid"), JsonText(r, "application_name"),
                JsonText(r, "state"), JsonInt(r, "open_seconds"), holds);
  }
  if (rows.size() > kNamedTransactions) named += ", ...";
  return Sprintf("%d transaction(s) of other sessions would hold the %s up: %s",
                 static_cast<int64_t>(rows.size()), drop ? "drop" : "build", named);
}

Result<std::string> IndexState(Context& ctx, EnsureSession& session, const EnsuredIndex& index) {
  return session.QueryScalar(ctx, kIndexStateSQL, {index.name});
}

Status DropIndex(Context& ctx, EnsureSession& session, const EnsuredIndex& index) {
  return session.Exec(ctx,
                      std::string("DROP INDEX CONCURRENTLY IF EXISTS corvaneld.") + index.name);
}

// One index, on the session that holds EnsureIndexLockKey with the pass's waits set. The
// statements run one by one outside a transaction, as concurrent builds and drops must. An empty
// result: the index is there and valid.
Result<std::string> EnsureOne(Context& ctx, EnsureSession& session, const EnsuredIndex& index,
                              const EnsureWaits& waits) {
  const std::string state = TRY(IndexState(ctx, session, index));
  if (state == kValid) return std::string();
  const bool invalid = state == kInvalid;  // there, left invalid by an interrupted build
  // Nothing is started while a transaction the work would wait for is there: a build would run
  // to its last step and then wait for it, and give up there.
  std::string in_the_way = TRY(InTheWay(ctx, session, index, waits, /*drop=*/invalid));
  if (!in_the_way.empty()) return in_the_way;
  if (invalid) {
    // The planner never uses an invalid index while writes may still keep it up to date. Only
    // this session builds these indexes (it holds the lock), so no build of another is in
    // progress under that name.
    TRY(DropIndex(ctx, session, index));
  }
  Status built = session.Exec(ctx, std::string("CREATE INDEX CONCURRENTLY IF NOT EXISTS ") +
                                       index.name + " " + index.definition);
  if (built.ok()) return std::string();
  // A concurrent build that fails once it has made its catalog entry (a wait that ran out, a
  // cancel, anything) leaves its index behind, invalid, for every write of the table to keep up:
  // it is dropped at once, its waits bounded like the build's. Only a drop that cannot finish
  // now leaves it to a later pass, which repairs invalid indexes. A pass ended by its context
  // (shutdown) does not stay to drop it; the next pass repairs it.
  if (ctx.Cancelled()) return built.error();
  Status dropped = OkStatus();
  Result<std::string> left = IndexState(ctx, session, index);
  if (!left.ok()) {
    dropped = left.error();
  } else if (*left == kInvalid) {
    dropped = DropIndex(ctx, session, index);
  }
  if (dropped.ok()) return built.error();
  if (ctx.Cancelled()) return dropped.error();
  return Errorf("%w; the invalid index it left could not be dropped and waits for a later pass: %v",
                built.error(), dropped.error());
}

}  // namespace

Result<EnsureOutcome> EnsureIndexList(Context& ctx, Runner& runner,
                                      const std::vector<EnsuredIndex>& list,
                                      const EnsureWaits& waits) {
  std::unique_ptr<EnsureSession> session = TRY(EnsureSession::Take(ctx, runner));
  Result<std::string> held = session->QueryScalar(ctx, kTryLockSQL, {EnsureIndexLockKey});
  if (held.ok() && *held != "true") {
    return EnsureOutcome{EnsureState::kBusy,
                         "another session of the database is ensuring them (it holds their lock)"};
  }
  Status result = held.ok() ? session->SetWaits(ctx, waits) : Status(held.error());
  EnsureOutcome outcome;
  for (size_t i = 0; result.ok() && outcome.state == EnsureState::kReady && i < list.size(); ++i) {
    Result<std::string> in_the_way = EnsureOne(ctx, *session, list[i], waits);
    if (in_the_way.ok()) {
      if (!in_the_way->empty()) {
        outcome = {EnsureState::kDeferred, Sprintf("corvaneld.%s: %s", list[i].name, *in_the_way)};
      }
    } else if (!ctx.Cancelled() && IsWaitGivenUp(in_the_way.error())) {
      outcome = {EnsureState::kDeferred,
                 Sprintf("corvaneld.%s: a wait for other sessions was given up: %v", list[i].name,
                         in_the_way.error())};
    } else if (!ctx.Cancelled() && IsCancelledOnServer(in_the_way.error())) {
      outcome = {EnsureState::kDeferred, Sprintf("corvaneld.%s: a statement was cancelled: %v",
                                                 list[i].name, in_the_way.error())};
    } else {
      result = Errorf("ensure index corvaneld.%s: %w", list[i].name, in_the_way.error());
    }
  }
  session->PutBack(ctx, result.ok());
  Status unlocked = ReleaseSessionLock(ctx, *session, EnsureIndexLockKey, result.ok());
  if (!result.ok()) return std::move(result).error();
  if (!unlocked.ok()) return std::move(unlocked).error();
  return outcome;
}

Status VerifyMigrationsSHASource(const std::string& dir) {
  return VerifyMigrationsSHASourceAgainst(EmbeddedMigrationFiles(), dir);
}

Status VerifyMigrationsSHASourceAgainst(const std::vector<MigrationFile>& embedded_files,
                                        const std::string& dir) {
  std::map<std::string, std::string> embedded = TRY(SHASetOf(embedded_files));
  Result<std::vector<base::DirEntry>> entries = base::ListDir(dir);
  if (!entries.ok()) return Errorf("read source migration directory: %w", entries.error());
  std::map<std::string, std::string> source;
  for (const base::DirEntry& e : *entries) {
    if (e.kind == base::FileKind::kDirectory || !EndsWith(e.name, ".sql")) continue;
    Result<std::string> content =
        base::ReadFile(dir + "/" + e.name, kMaxSourceFileBytes, /*follow_last_symlink=*/true);
    if (!content.ok()) return Errorf("read source migration %s: %w", e.name, content.error());
    source[e.name] = base::Sha256Hex(*content);
  }
  for (const auto& [name, sum] : embedded) {
    auto it = source.find(name);
    if (it == source.end()) return Errorf("source migration %s is missing", name);
    if (it->second != sum) {
      return Errorf("migration %s sha mismatch: embedded=%s source=%s", name, sum, it->second);
    }
  }
  for (const auto& [name, sum] : source) {
    if (embedded.count(name) == 0) {
      return Errorf(
          "source migration %s is newer than the embedded Zelo daemon migrations; rebuild "
          "zelo/bin/corvaneld",
          name);
    }
  }
  return OkStatus();
}

Result<std::pair<Pool, int64_t>> ConnectAndMigrate(Context& ctx, const std::string& url,
                                                   const std::string& daemon_version) {
  Config config = ResolveConfig(url);
  if (config.url.empty()) return Error::Text(kErrNotConfigured);
  Pool pool = TRY(Connect(ctx, config.url, daemon_version));
  Result<int64_t> version = ApplyMigrations(ctx, pool.runner(), daemon_version);
  if (!version.ok()) {
    pool.Close();
    return std::move(version).error();
  }
  return std::make_pair(pool, *version);
}

}  // namespace corvaneld::db
