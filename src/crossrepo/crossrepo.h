#pragma once
// Cross-repository runs: local runs of several registered repositories grouped under one id. The
// daemon never creates them; it lists them, describes and explains them, and cancels them by
// cancelling each participant's local run through run.cancel (reached through a CancelRunner that
// the handler wiring supplies). Statements run one at a time on the shared runner, with no
// transaction of their own, so a cancel that fails part-way leaves what it did and a later cancel
// carries on from there. Safe from any connection thread at once.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvaneld::db {
class Runner;
}  // namespace corvaneld::db

namespace corvaneld::crossrepo {

// Cancels one participant's local run in its own repository.
class CancelRunner {
 public:
  virtual ~CancelRunner() = default;
  virtual Status Cancel(Context& ctx, std::string_view repository_id, std::string_view local_run_id,
                        std::string_view reason) = 0;
};

// A participant as answered to clients: repository_alias, repository_id, local_run_id (text or
// null), state, in that field order.
struct Participant {
  std::string RepositoryAlias;
  std::string RepositoryID;
  std::optional<std::string> LocalRunID;
  std::string State;

  json::Value ToJson() const;
};

// canceled, completed, failed and aborted: for runs and participants alike.
bool isTerminalState(std::string_view state);

// The blocked participants' errors sorted by alias in byte order, each "alias: message",
// joined with "; ".
std::string joinBlockedErrors(const std::map<std::string, std::string>& blocked_errors);

// {cross_repo_runs: [...]}: every cross-repository run of the database, newest first.
Result<json::Value> ListRuns(Context& ctx, db::Runner& runner);
// The run with its participants in alias order; not_found "cross-repo run not found: <id>".
Result<json::Value> DescribeRun(Context& ctx, db::Runner& runner, std::string_view id);
// {cross_repo_run_id, state, participants} of DescribeRun.
Result<json::Value> Why(Context& ctx, db::Runner& runner, std::string_view id);
// Walks the participants in alias order and cancels each local run; the run ends 'canceled', or
// 'blocked' when some participant could not be canceled (recorded in last_reconcile_error).
Result<json::Value> CancelRun(Context& ctx, db::Runner& runner, std::string_view id,
                              std::string_view reason, CancelRunner& cancel_runner);

}  // namespace corvaneld::crossrepo
