/*
 * Connects RPC method names to the code that answers them. Start-up first binds the real handlers,
 * from services that register closures and from the room tables, and then gives each fallback name
 * still free a handler that answers not_implemented. The tables drive both steps: the room tables
 * supply handlers, and the flags in them and in the service table supply the fallback names.
 * Handlers share one database runner and run after the binding functions have returned, so they
 * hold copies or pointers to longer-lived objects. A cross-repository cancel reaches each local
 * run by calling the run.cancel handler directly.
 */
#include "wiring.h"

#include "admin/service.h"
#include "apply/receipts.h"
#include "artifacts/register.h"
#include "base/build_info.h"
#include "base/format.h"
#include "crossrepo/crossrepo.h"
#include "db/connection.h"
#include "generation/register.h"
#include "recovery/register.h"
#include "repositories/init.h"
#include "repositories/registry.h"
#include "reviews/register.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "rpc/methods.h"
#include "runs/register.h"
#include "supervisor/register.h"
#include "views/register.h"
#include "work/register.h"

namespace corvaneld::daemon {

// The handler column stays null because this table is never passed to bindTable; FallbackMethods
// reads its names and flags. A kNoFallback row whose service binds nothing therefore gets no
// handler at all.
const toolkit::MethodTable& ServiceMethods() {
  using toolkit::kFallback;
  using toolkit::kNoFallback;
  static const toolkit::MethodTable kServices = {
      {"daemon.migrate", nullptr, kFallback},
      {"daemon.token.create", nullptr, kFallback},
      {"daemon.token.revoke", nullptr, kFallback},
      {"daemon.token.rotate", nullptr, kFallback},
      {"daemon.key.rotate", nullptr, kFallback},
      {"daemon.shutdown", nullptr, kFallback},
      {"repo.init", nullptr, kFallback},
      {"apply.receipt.show", nullptr, kNoFallback},
      {"apply.receipt.verify", nullptr, kNoFallback},
      {"cross_repo.list", nullptr, kNoFallback},
      {"cross_repo.describe", nullptr, kNoFallback},
      {"cross_repo.why", nullptr, kNoFallback},
      {"cross_repo.cancel", nullptr, kNoFallback},
      {"repo.add", nullptr, kFallback},
      {"repo.list", nullptr, kFallback},
      {"repo.resolve", nullptr, kNoFallback},
      {"repo.remove", nullptr, kFallback},
  };
  return kServices;
}

// Holds addresses, so each Bindings() must return a table that lives as long as the program uses
// this list. The order here is the order in which registerBoundHandlers binds the rooms and in
// which FallbackMethods lists their names.
const std::vector<const toolkit::MethodTable*>& RoomTables() {
  static const std::vector<const toolkit::MethodTable*> kTables = {
      &runs::Bindings(),       &work::Bindings(),     &artifacts::Bindings(),  &reviews::Bindings(),
      &supervisor::Bindings(), &recovery::Bindings(), &generation::Bindings(), &views::Bindings(),
  };
  return kTables;
}

const std::vector<std::string>& FallbackMethods() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    // A copy, so that the service table can be appended without changing the list RoomTables
    // shares with its other callers.
    std::vector<const toolkit::MethodTable*> tables = RoomTables();
    tables.push_back(&ServiceMethods());
    for (const toolkit::MethodTable* table : tables) {
      for (const toolkit::MethodBinding& b : *table) {
        // Names are not checked for duplicates here. A repeated one would do no harm in
        // registerFallback, which finds a handler at the second occurrence and skips it.
        if (b.fallback) names.emplace_back(b.method);
      }
    }
    return names;
  }();
  return kNames;
}

rpc::Handler notImplementedHandler(const std::string& method) {
  // The name is captured by value, since the handler is called long after the caller's string may
  // be gone.
  return [method](Context&, const rpc::Envelope&) -> Result<json::Value> {
    return rpc::NewError(
        rpc::codes::kNotImplemented,
        Sprintf("%s is registered but not implemented in the Zelo daemon yet", method));
  };
}

// A value of the wrong type counts as absent instead of failing the request:
// {"cross_repo_run_id":7,"run_id":"run_9"} gives "run_9". An empty run_id comes back as "", the
// same answer as for no id.
std::string crossRepoRunID(const rpc::Envelope& envelope) {
  const json::Value* id = envelope.params.find("cross_repo_run_id");
  if (id != nullptr && id->is_string() && !id->as_string().empty()) return id->as_string();
  const json::Value* run = envelope.params.find("run_id");
  if (run != nullptr && run->is_string()) return run->as_string();
  return "";
}

std::string crossRepoCancelReason(const rpc::Envelope& envelope) {
  const json::Value* reason = envelope.params.find("reason");
  // A reason of the wrong type, such as 3, is replaced by the default text and does not stop the
  // cancel.
  if (reason != nullptr && reason->is_string() && !reason->as_string().empty()) {
    return reason->as_string();
  }
  return "operator canceled cross-repo run";
}

Status localWorkflowRunner::Cancel(Context& ctx, std::string_view repository_id,
                                   std::string_view local_run_id, std::string_view reason) {
  // The path is only tested for being empty: the query serves to prove that the repository is
  // registered and active before the handler runs.
  auto root = runner_->QueryScalar(
      ctx,
      "SELECT repo_root FROM corvaneld.repositories WHERE repository_id = $1::text AND "
      "state = 'active'",
      {repository_id});
  // Comes before the empty test so that a database failure keeps its own error and is not reported
  // as a missing repository.
  if (!root.ok()) return std::move(root).error();
  if (root->empty()) return Errorf("active repository not found: %s", repository_id);

  rpc::Envelope envelope;
  envelope.schema_version = 1;
  // Derived from the run alone: "run_1" gives "cross_repo_cancel_run_1", and a second cancel of
  // that run carries the same id.
  envelope.request_id = "cross_repo_cancel_" + std::string(local_run_id);
  envelope.method = "run.cancel";
  envelope.params = json::Obj({{"repository_id", json::Value(repository_id)},
                               {"run_id", json::Value(local_run_id)},
                               {"reason", json::Value(reason)}});
  envelope.deadline_ms = 0;

  toolkit::HandlerFn cancel = toolkit::lookupHandler(runs::Bindings(), "run.cancel");
  // Borrows the error of the fallback handler, so callers see the same code and text as for a
  // direct run.cancel request. That handler fails on every call, which is what makes error() valid
  // here.
  if (cancel == nullptr) return notImplementedHandler("run.cancel")(ctx, envelope).error();
  auto canceled = cancel(ctx, *runner_, envelope);
  if (!canceled.ok()) return std::move(canceled).error();
  return OkStatus();
}

void registerCrossRepoHandlers(rpc::Server& server, db::Runner& runner) {
  db::Runner* r = &runner;
  // describe, why and cancel name their run by crossRepoRunID; without one they answer at once.
  auto requireID = [](const rpc::Envelope& envelope) -> Result<std::string> {
    std::string id = crossRepoRunID(envelope);
    if (id.empty()) {
      return rpc::NewError(rpc::codes::kSchemaInvalid,
                           "cross-repo route requires cross_repo_run_id");
    }
    return id;
  };
  server.Register("cross_repo.list",
                  [r](Context& ctx, const rpc::Envelope&) { return crossrepo::ListRuns(ctx, *r); });
  server.Register("cross_repo.describe",
                  [r, requireID](Context& ctx, const rpc::Envelope& env) -> Result<json::Value> {
                    // TRY leaves the lambda with requireID's schema_invalid error, so the
                    // crossrepo call below never receives an empty id.
                    const std::string id = TRY(requireID(env));
                    return crossrepo::DescribeRun(ctx, *r, id);
                  });
  server.Register("cross_repo.why",
                  [r, requireID](Context& ctx, const rpc::Envelope& env) -> Result<json::Value> {
                    const std::string id = TRY(requireID(env));
                    return crossrepo::Why(ctx, *r, id);
                  });
  server.Register("cross_repo.cancel",
                  [r, requireID](Context& ctx, const rpc::Envelope& env) -> Result<json::Value> {
                    const std::string id = TRY(requireID(env));
                    // Made anew for each request and holding only the runner's address, so
                    // connection threads share no state through it.
                    localWorkflowRunner local(*r);
                    return crossrepo::CancelRun(ctx, *r, id, crossRepoCancelReason(env), local);
                  });
}

void registerBoundHandlers(rpc::Server& server, db::Runner& runner, const HandlerOptions& options) {
  // 1. The administration service.
  admin::Service admin_service;
  // The fields are filled before Register is called, and this object ends when the function
  // returns.
  admin_service.runner = &runner;
  admin_service.daemon_version = build::kDaemonVersion;
  admin_service.shutdown_hook = options.shutdown_hook;
  admin_service.key_rotate_hook = options.key_rotate_hook;
  admin_service.ensure_indexes_hook = options.ensure_indexes_hook;
  admin_service.blob_client = options.blob_client;
  admin_service.Register(server);
  // repo.init, the administration service's last binding: its runner and object-storage client,
  // and the server's authorizer for a registration other than the one the request named.
  server.Register("repo.init",
                  [&runner, blob = options.blob_client, authorizer = options.authorizer](
                      Context& ctx, const rpc::Envelope& env) {
                    // Built per request from captured copies. The shared pointers keep the client
                    // and the authorizer alive with the handler, whereas options may be a
                    // temporary, as it is when the default argument is used.
                    repositories::InitOptions init;
                    init.runner = &runner;
                    init.blob_client = blob;
                    init.authorizer = authorizer;
                    return repositories::RepoInit(ctx, init, env);
                  });
  // 2. Apply receipts.
  const apply::Service receipts{&runner};
  // Copies receipts, a local that ends with this function; the copy still points at the shared
  // runner.
  server.Register("apply.receipt.show", [receipts](Context& ctx, const rpc::Envelope& env) {
    return receipts.ShowReceipt(ctx, env);
  });
  server.Register("apply.receipt.verify", [receipts](Context& ctx, const rpc::Envelope& env) {
    return receipts.VerifyReceipt(ctx, env);
  });
  // 3. Cross-repository runs.
  registerCrossRepoHandlers(server, runner);
  // 4. The domain rooms: the artifact room keeps the object-storage client for its handlers, the
  // doctor's bucket block joins the method table, then every room's table is bound.
  artifacts::setPackageBlobClient(options.blob_client);
  rpc::AddMethod(rpc::NewMethodEntry(std::string(views::kDoctorBlobBlock), std::string("read"),
                                     rpc::kScopeDaemonGlobal));
  // Only room tables go through bindTable. The service rows have null handlers and were bound
  // above by closures or are bound by the registry below.
  for (const toolkit::MethodTable* table : RoomTables()) toolkit::bindTable(server, runner, *table);
  // 5. The repository registry.
  repositories::Service(runner).Register(server);
}

void registerFallback(rpc::Server& server) {
  // 6. Every core name still without a handler answers not_implemented.
  for (const auto& name : FallbackMethods()) {
    // The test keeps a real handler from being replaced, which works only if registerBoundHandlers
    // ran first on this server.
    if (!server.HasHandler(name)) server.Register(name, notImplementedHandler(name));
  }
}

void registerHandlers(rpc::Server& server, db::Runner& runner, const HandlerOptions& options) {
  registerBoundHandlers(server, runner, options);
  registerFallback(server);
}

}  // namespace corvaneld::daemon
