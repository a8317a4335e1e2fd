#pragma once
// The schema migrations: the ten SQL files built into the daemon, the runner that brings the
// schema `corvaneld` up to date under the advisory lock MigrationLockKey (held on one connection
// for the whole run), and the comparison of the built-in files with a source directory.
// Everything here is safe to call from any thread; concurrent runs against one database are
// serialised by the advisory lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/connection.h"

namespace corvaneld::db {

// The newest schema version this daemon knows.
inline constexpr int64_t LatestDaemonDBVersion = 10;
// Key of the session-level advisory lock held while migrating.
inline constexpr int64_t MigrationLockKey = 332933;

// One migration file.
struct Migration {
  int64_t version = 0;
  std::string label;  // descriptive text kept in schema_migrations
  std::string path;   // "sql/" and the file name
  std::string sql;    // the file's content, byte for byte
};

// A file as it comes from the build (or from a test): name without directory, and content.
struct MigrationFile {
  std::string name;
  std::string content;
};

// The embedded files of src/db/sql.
std::vector<MigrationFile> EmbeddedMigrationFiles();

// The embedded migrations, ascending by version. Fails when a file's name does not start with
// an integer before its first "_".
Result<std::vector<Migration>> Migrations();
// The same for a given set of files (only names ending in ".sql" count).
Result<std::vector<Migration>> MigrationsFromFiles(const std::vector<MigrationFile>& files);

// SHA-256 of the migration's SQL bytes, 64 lowercase hex digits.
std::string SHA256(const Migration& m);

// File name ("0001_baseline.sql") to SHA256, one entry per embedded file.
Result<std::map<std::string, std::string>> MigrationSHASet();

// The schema version recorded in schema_meta. Lenient, for the doctor: a failing query (a missing
// table included), no row or empty text all read as 0. Text that is not an integer fails.
Result<int64_t> ReadSchemaVersion(Context& ctx, Runner& runner);

// Brings the schema up to date and returns its version (LatestDaemonDBVersion after a full
// walk). `runner` must be able to hold a connection (Runner::Acquire): the lock, every statement
// and the unlock run on it.
Result<int64_t> ApplyMigrations(Context& ctx, Runner& runner, const std::string& daemon_version);
// The same with a given list of migrations (ascending by version); tests use short lists.
Result<int64_t> ApplyMigrationList(Context& ctx, Runner& runner, const std::string& daemon_version,
                                   const std::vector<Migration>& migrations);

// Compares the embedded files with the *.sql files of `dir`: every embedded file must be there
// with the same SHA-256, and no other .sql file may be.
Status VerifyMigrationsSHASource(const std::string& dir);
// The same against a given set of files standing in for the embedded ones.
Status VerifyMigrationsSHASourceAgainst(const std::vector<MigrationFile>& embedded,
                                        const std::string& dir);

// Indexes the daemon keeps outside the versioned schema: they serve its own queries, change no
// table's meaning and are neither counted among the migrations nor recorded in schema_migrations
// or schema_meta, so the schema version and its files stay what every peer on the database
// expects. A daemon that knows no such index simply never reads it.
struct EnsuredIndex {
  const char* name;        // in schema corvaneld
  const char* table;       // the table the definition names, schema and all
  const char* definition;  // what follows "CREATE INDEX CONCURRENTLY IF NOT EXISTS <name>"
};
const std::vector<EnsuredIndex>& EnsuredIndexes();
// Key of the session-level advisory lock held while ensuring them (tried, never waited for).
inline constexpr int64_t EnsureIndexLockKey = 332934;

// How long ensuring may wait for the other sessions of the database. A concurrent build waits
// for the transactions holding a lock on the table that conflicts with its own (the table's
// writers), and then for every transaction of the database with an older snapshot (an
// operator's open repeatable-read psql session, a pg_dump); a transaction that only holds a
// transaction id does not hold it up. A concurrent drop waits for every transaction with any lock
// on the table. None of these waits may hold up start-up or a request, and a build given up
// half-way leaves an invalid index behind that every write of the table keeps up, so ensuring
// first looks for such transactions and starts nothing while one is there, and drops what a
// given-up build left.
struct EnsureWaits {
  // The ensuring session's lock_timeout: each wait of a build or drop for another session's
  // transaction, lock or snapshot ends after this long (the statement then fails and the work is
  // left for later). The session has no statement_timeout while it ensures: a build takes as
  // long as the table needs.
  std::chrono::milliseconds lock_timeout{5000};
  // A transaction of another session of the database counts as in the way once it has been open
  // this long while it runs a statement with a snapshot or holds a lock on the index's table that
  // the work waits for. Younger ones are taken to end soon (the daemon's own short transactions
  // hold such snapshots and locks all the time); the bounded waits cover the others. A snapshot
  // kept between statements (repeatable read, serializable, an open cursor) counts at once.
  std::chrono::milliseconds old_transaction{3000};
};

// What a pass of ensuring came to.
enum class EnsureState {
  kReady,     // every index is there and valid
  kBusy,      // another session holds EnsureIndexLockKey (it is at the work); nothing was done
  kDeferred,  // a transaction stood in the way, a wait ran out, or the server cancelled a
              // statement: nothing was started, or what was started was given up and dropped
              // (an invalid index is left for a later pass only when that drop could not finish)
};
struct EnsureOutcome {
  EnsureState state = EnsureState::kReady;
  std::string reason;  // kBusy and kDeferred: what stood in the way, for the log
};

// Builds each ensured index that is missing, concurrently (writers are not held up), and drops
// and builds again one that an interrupted concurrent build left invalid, all within `waits`.
// Run outside any transaction, after the migrations. Only one session of the database does it at
// a time: when another holds EnsureIndexLockKey this returns kBusy at once (a wait would hold a
// snapshot that the other's concurrent build has to wait for in turn). `runner` must be a
// PoolRunner: the pass takes a connection of its pool and lifts its statement time-out for the
// pass (see EnsureWaits), putting it back before the connection returns. Fails for anything but
// a wait or a statement cancelled on the server (a bounded wait that ran out, a deadlock broken,
// a cancel request: kDeferred); a cancelled context fails with the cancellation, the statement
// under way cancelled on the server (a build cut short so leaves its invalid index to a later
// pass).
Result<EnsureOutcome> EnsureIndexes(Context& ctx, Runner& runner, const EnsureWaits& waits = {});
// The same for a given list; tests use their own.
Result<EnsureOutcome> EnsureIndexList(Context& ctx, Runner& runner,
                                      const std::vector<EnsuredIndex>& list,
                                      const EnsureWaits& waits = {});

// Resolves the URL (ResolveConfig), connects and migrates. The pool is closed when migrating
// fails. Returns the pool and the schema version.
Result<std::pair<Pool, int64_t>> ConnectAndMigrate(Context& ctx, const std::string& url,
                                                   const std::string& daemon_version);

}  // namespace corvaneld::db
