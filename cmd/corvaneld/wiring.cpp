#include "wiring.h"

#include "base/format.h"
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

void registerHandlers(rpc::Server& server, db::Runner& /*runner*/, const HandlerOptions& /*options*/) {
  // Packages of handlers bind their methods here as they arrive; every core name still without a
  // handler answers not_implemented.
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
