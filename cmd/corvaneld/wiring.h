#pragma once
// Binds every method name of the method table (but the two the server answers itself) to a
// handler before the socket opens. Called on the start-up thread only; the bound handlers run on
// connection threads.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crossrepo/crossrepo.h"
#include "rpc/server.h"
#include "toolkit/registration.h"

namespace corvaneld::blob {
class Client;
}  // namespace corvaneld::blob

namespace corvaneld::db {
class Runner;
}  // namespace corvaneld::db

namespace corvaneld::daemon {

// Stops the daemon about 50 ms after it is called, so the caller's reply can still be written.
using ShutdownFunc = std::function<Status(Context&)>;

// Replaces the signing key and describes the new one ("daemon.key.rotate").
using KeyRotateFunc = std::function<Result<json::Value>(Context&)>;

// Tries the indexes kept beside the schema with bounded waits, leaving the rest to the
// background builder ("daemon.migrate").
using EnsureIndexesFunc = std::function<Status(Context&)>;

struct HandlerOptions {
  ShutdownFunc shutdown_hook;
  KeyRotateFunc key_rotate_hook;
  EnsureIndexesFunc ensure_indexes_hook;
  // Null when object storage is not configured.
  std::shared_ptr<blob::Client> blob_client;
  // The server's authorizer: repo.init authorizes the caller again with it when a path leads to
  // a registration other than the one the request named.
  std::shared_ptr<rpc::Authorizer> authorizer;
};

// The methods the services bind themselves (administration, apply receipts, cross-repository
// runs, the repository registry) rather than through a package table. Their handlers are closures
// the services make, so the rows carry only the name and the fallback flag.
const toolkit::MethodTable& ServiceMethods();

// The method tables of the domain rooms, bottom to top.
const std::vector<const toolkit::MethodTable*>& RoomTables();

// The core method names that answer not_implemented while their handlers are absent: the rows
// marked kFallback in the room tables and in ServiceMethods.
const std::vector<std::string>& FallbackMethods();

// Fails every call with not_implemented "<method> is registered but not implemented in the Zelo
// daemon yet", details null.
rpc::Handler notImplementedHandler(const std::string& method);

// In order: the administration service, apply receipts, the cross-repository methods, the domain
// rooms (with doctor.blob_block added to the method table), the repository registry, and finally
// notImplementedHandler for every fallback name still without a handler. A table method that is
// neither bound nor on the fallback list is answered method_unknown by the server. `runner` must
// outlive the server.
void registerHandlers(rpc::Server& server, db::Runner& runner, const HandlerOptions& options = {});
// The two halves of registerHandlers: steps 1 to 5 (every handler built into this daemon), then
// the fallback for the core names still without one.
void registerBoundHandlers(rpc::Server& server, db::Runner& runner,
                           const HandlerOptions& options = {});
void registerFallback(rpc::Server& server);

// Binds the four cross-repository methods (closures over the shared runner).
void registerCrossRepoHandlers(rpc::Server& server, db::Runner& runner);

// The cross-repository run id of a request: `cross_repo_run_id` when it is non-empty text, else
// `run_id` when it is text, else "" (the caller answers schema_invalid "cross-repo route requires
// cross_repo_run_id").
std::string crossRepoRunID(const rpc::Envelope& envelope);
// The reason of a cross-repository cancel: `reason` when it is non-empty text, else "operator
// canceled cross-repo run".
std::string crossRepoCancelReason(const rpc::Envelope& envelope);

// Cancels one local run of a cross-repository cancel through the run.cancel handler, called
// directly (no request-id set, authorization or audit row), in that handler's own transaction.
class localWorkflowRunner : public crossrepo::CancelRunner {
 public:
  explicit localWorkflowRunner(db::Runner& runner) : runner_(&runner) {}
  // Fails with "active repository not found: %s" when the repository is not an active
  // registration; otherwise the handler's failure, or none. Its result object is dropped.
  Status Cancel(Context& ctx, std::string_view repository_id, std::string_view local_run_id,
                std::string_view reason) override;

 private:
  db::Runner* runner_;
};

}  // namespace corvaneld::daemon
