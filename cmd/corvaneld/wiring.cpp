#include "wiring.h"

#include "base/format.h"
#include "db/connection.h"
#include "mutations/register.h"
#include "reads/register.h"
#include "rpc/envelope.h"

namespace corvaneld::daemon {

const std::vector<std::string>& FallbackMethods() {
  static const std::vector<std::string> kNames = {
      "status", "why", "doctor", "dashboard", "dashboard.all", "evidence.export", "corpus.export",
      "run.summary", "run.graph", "workflow.validate", "workflow.plan", "workflow.graph",
      "workflow.templates.list", "workflow.templates.show", "workflow.generate.preview",
      "list.runs", "list.sessions", "list.jobs", "list.artifacts", "list.workflows",
      "worktree.list", "repo.list", "session.register", "session.close", "work.claim_next",
      "work.ack", "work.heartbeat", "work.release", "supervise.start", "supervise.send",
      "supervise.stop", "supervise.status", "supervise.list", "supervise.reattach_status",
      "work.send_message", "work.block", "work.complete", "artifact.publish", "worktree.create",
      "worktree.release", "workflow.init", "workflow.generate", "workflow.upgrade",
      "review.submit", "review.verdict", "review.override", "decision.record",
      "checkpoint.resolve", "branch.confirm", "run.prepare", "run.start", "run.pause",
      "run.resume", "run.cancel", "run.retry_job", "repo.init", "recovery.stale_leases",
      "recovery.requeue_stale", "recovery.cancel_job", "recovery.process_reconcile",
      "recovery.resume", "recovery.auto", "repo.add", "repo.remove", "daemon.token.create",
      "daemon.token.revoke", "daemon.token.rotate", "daemon.key.rotate", "daemon.shutdown",
      "daemon.migrate", "ack", "heartbeat", "release", "block", "complete", "publish_artifact",
      "claim_next", "verdict", "submit_review"};
  return kNames;
}

rpc::Handler notImplementedHandler(const std::string& method) {
  return [method](Context&, const rpc::Envelope&) -> Result<json::Value> {
    return rpc::NewError("not_implemented",
                         Sprintf("%s is registered but not implemented in the Zelo daemon yet",
                                 method));
  };
}

std::string crossRepoRunID(const rpc::Envelope& envelope) {
  const json::Value* id = envelope.params.find("cross_repo_run_id");
  if (id != nullptr && id->is_string() && !id->as_string().empty()) return id->as_string();
  const json::Value* run = envelope.params.find("run_id");
  if (run != nullptr && run->is_string()) return run->as_string();
  return "";
}

std::string crossRepoCancelReason(const rpc::Envelope& envelope) {
  const json::Value* reason = envelope.params.find("reason");
  if (reason != nullptr && reason->is_string() && !reason->as_string().empty()) {
    return reason->as_string();
  }
  return "operator canceled cross-repo run";
}

Status localWorkflowRunner::Cancel(Context& ctx, std::string_view repository_id,
                                   std::string_view local_run_id, std::string_view reason) {
  auto root = runner_->QueryScalar(
      ctx,
      "SELECT repo_root FROM corvaneld.repositories WHERE repository_id = $1::text AND "
      "state = 'active'",
      {repository_id});
  if (!root.ok()) return std::move(root).error();
  if (root->empty()) return Errorf("active repository not found: %s", repository_id);

  rpc::Envelope envelope;
  envelope.schema_version = 1;
  envelope.request_id = "cross_repo_cancel_" + std::string(local_run_id);
  envelope.method = "run.cancel";
  envelope.params = json::Obj({{"repository_id", json::Value(repository_id)},
                               {"run_id", json::Value(local_run_id)},
                               {"reason", json::Value(reason)}});
  envelope.deadline_ms = 0;

  mutations::handlerFn cancel = mutations::LookupHandler("run.cancel");
  if (cancel == nullptr) return notImplementedHandler("run.cancel")(ctx, envelope).error();
  auto canceled = cancel(ctx, *runner_, envelope);
  if (!canceled.ok()) return std::move(canceled).error();
  return OkStatus();
}

void registerCrossRepoHandlers(rpc::Server& /*server*/, db::Runner& /*runner*/) {
  // cross_repo.list, .describe, .why and .cancel bind here, as closures over the runner, once the
  // cross-repository package is built in: describe, why and cancel refuse an empty
  // crossRepoRunID with schema_invalid "cross-repo route requires cross_repo_run_id", and cancel
  // hands CancelRun crossRepoCancelReason and a localWorkflowRunner over the runner. Until then
  // the four names stay unbound and the server answers them method_unknown.
}

void registerHandlers(rpc::Server& server, db::Runner& runner, const HandlerOptions& options) {
  // 1.-2. The administration service and apply receipts bind their methods here once built in.
  // 3. Cross-repository runs.
  registerCrossRepoHandlers(server, runner);
  // 4. The read package (which also adds doctor.blob_block to the method table).
  reads::Register(server, runner, {reads::Options{options.blob_client}});
  // 5. The mutation package.
  mutations::Register(server, runner, {mutations::Options{options.blob_client}});
  // 6. The repository registry binds its methods here once built in.
  // 7. Every core name still without a handler answers not_implemented.
  for (const auto& name : FallbackMethods()) {
    if (!server.HasHandler(name)) server.Register(name, notImplementedHandler(name));
  }
}

rpc::AuthContext NoTokensAuthorizer::Authorize(const std::optional<std::string>& required_capability,
                                               const std::string& repository_id,
                                               const std::string& token) {
  rpc::AuthContext auth;
  auth.repository_id = repository_id;
  if (!required_capability.has_value()) {
    auth.decision = std::string(rpc::kDecisionAllowed);
    return auth;
  }
  auth.decision = std::string(rpc::kDecisionDenied);
  if (token.empty()) {
    auth.denial_reason = "token_missing";
    return auth;
  }
  size_t dot = token.find('.');
  auth.token_id = token.substr(0, dot);
  if (dot == std::string::npos || dot == 0 || dot + 1 == token.size()) {
    auth.denial_reason = "token_malformed";
    return auth;
  }
  auth.denial_reason = "token_invalid";
  return auth;
}

}  // namespace corvaneld::daemon
