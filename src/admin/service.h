#pragma once
// The administration service: the daemon's own management methods (the three token methods and
// the lifecycle methods "daemon.migrate", "daemon.shutdown" and "daemon.key.rotate"). It holds
// the shared runner and the hooks start-up gives it, and nothing else; a copy lives in every
// bound handler, and its operations run on connection threads, several at once.
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/envelope.h"

namespace corvaneld::blob {
class Client;
}  // namespace corvaneld::blob

namespace corvaneld::db {
class Runner;
}  // namespace corvaneld::db

namespace corvaneld::rpc {
class Server;
}  // namespace corvaneld::rpc

namespace corvaneld::admin {

// Asks the daemon to stop; returns at once.
using ShutdownFunc = std::function<Status(Context&)>;
// Replaces the signing key and describes the new one.
using KeyRotateFunc = std::function<Result<json::Value>(Context&)>;
// Tries the indexes kept beside the versioned schema once, with waits for other sessions
// bounded, and leaves what it cannot do now to the daemon's background builder; fails only when
// the try failed for another reason than such a wait (db::IndexKeeper::TryNow).
using EnsureIndexesFunc = std::function<Status(Context&)>;

struct Service {
  db::Runner* runner = nullptr;
  std::string daemon_version;
  ShutdownFunc shutdown_hook;
  KeyRotateFunc key_rotate_hook;
  // What daemon.migrate does after the migrations; null: one bounded try of db::EnsureIndexes,
  // whatever it leaves left for the next start.
  EnsureIndexesFunc ensure_indexes_hook;
  // Null without object storage.
  std::shared_ptr<blob::Client> blob_client;
  // The token methods' clock (full precision); null means the system clock.
  const base::Clock* clock = nullptr;

  // Binds "daemon.migrate", "daemon.token.create", "daemon.token.revoke", "daemon.token.rotate",
  // "daemon.key.rotate" and "daemon.shutdown" in that order. A service without a runner binds
  // nothing. Before serving only.
  void Register(rpc::Server& server) const;

  Result<json::Value> Migrate(Context& ctx, const rpc::Envelope& envelope) const;
  Result<json::Value> Shutdown(Context& ctx, const rpc::Envelope& envelope) const;
  Result<json::Value> KeyRotate(Context& ctx, const rpc::Envelope& envelope) const;
  Result<json::Value> CreateToken(Context& ctx, const rpc::Envelope& envelope) const;
  Result<json::Value> RevokeToken(Context& ctx, const rpc::Envelope& envelope) const;
  Result<json::Value> RotateToken(Context& ctx, const rpc::Envelope& envelope) const;

  // The current time in UTC with full precision.
  base::TimePoint now() const;
};

}  // namespace corvaneld::admin
