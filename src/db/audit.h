#pragma once
// The audit log: one hash-chained row of corvaneld.audit_log per recorded request, appended after
// the handler's own transaction under the FOR UPDATE lock on the single audit_chain_head row, so
// the chain never forks across connections or daemons.
//
// Record is called concurrently from the server's connection threads (through the adapter the
// wiring installs as the server's audit hook; this layer knows nothing of the RPC server). Appends
// are group committed: while one thread holds the chain lock and flushes its commit, the requests
// that arrive queue in memory, and the next of them to run appends all queued rows, each linked to
// the one before, in one transaction under one lock and one flush. Every caller still returns only
// once its own row is committed. When such a shared transaction fails before anything could have
// committed, each of its rows is appended again in a transaction of its own, so one request's
// failure never costs another its row.
//
// The recorder remembers the chain head it last committed (the newest row's hash and its
// segment). While nothing else moved it, an append is one round trip: BEGIN, the lock, a check in
// SQL that the head and the open segment are still the remembered ones (failing with its own error
// otherwise), the rows, the head update and COMMIT travel in one pipeline. When the check fails
// (another daemon on the same database, a segment closed) the attempt is rolled back and the append
// takes the locking path, which reads the head under the lock first; the rows are the same either
// way.
//
// Request parameters only ever reach the database as their canonical hash: they may hold token
// secrets, so nothing here writes them anywhere else.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvaneld::db {

class Runner;

// SHA-256 (64 lowercase hex digits) of a value's canonical JSON text.
using json::CanonicalHash;

// CanonicalHash of an object of exactly the fifteen hashed keys of an audit row (ts,
// schema_version, hash_format_version, daemon_version, client_id, repository_id, method,
// decision, denial_reason, transport, request_id, exit_code, params_sha256, previous_hash,
// segment_id), each taken from `row` (null when absent). Other keys of `row` are ignored.
Result<std::string> V2RowHash(const json::Value& row);

// What one answered request leaves in the audit log. Empty client, repository and denial reason
// are stored as null; the params are only ever hashed (null params hash as JSON null).
struct AuditEntry {
  std::string_view method;
  std::string_view request_id;
  std::string_view client_id;
  std::string_view repository_id;
  std::string_view decision;
  std::string_view denial_reason;
  const json::Value* params = nullptr;
  bool ok = true;
};

class AuditRecorder {
 public:
  // `runner` may be null (nothing is recorded); otherwise it must outlive the recorder and be
  // able to hold a connection (Runner::Acquire). `clock` gives the rows' ts.
  AuditRecorder(Runner* runner, std::string daemon_version,
                const base::Clock& clock = base::DefaultClock());
  ~AuditRecorder();

  // Appends the row for one answered request and returns its audit_id as decimal text; empty
  // text without a runner.
  Result<std::string> Record(Context& ctx, const AuditEntry& entry);

  const std::string& daemon_version() const { return daemon_version_; }

  // Appends waiting in memory for the one under way (for tests).
  size_t queued() const;

  // Committed appends (transactions, each of one or more rows) by the way they went, and the
  // one-trip attempts that found the chain head moved and took the locking path instead (for
  // tests).
  struct Paths {
    size_t one_trip = 0;
    size_t locked = 0;
    size_t moved = 0;
  };
  Paths paths() const;

 private:
  struct Pending;
  struct Queue;

  // Appends the rows of `batch` in one transaction and sets each one's result. True when the
  // transaction failed before it could have committed anything.
  bool AppendBatch(Context& ctx, const std::vector<Pending*>& batch);

  Runner* runner_;
  std::string daemon_version_;
  const base::Clock& clock_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace corvaneld::db
