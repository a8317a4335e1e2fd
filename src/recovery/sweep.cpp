#include "recovery/sweep.h"

#include <string>

#include "db/connection.h"
#include "recovery/register.h"
#include "rpc/envelope.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"

namespace corvaneld::recovery {

using toolkit::appendEvent;
using toolkit::kDaemonAuthor;
using toolkit::withTx;

Result<json::Value> SweepRun(Context& ctx, db::Runner& runner, std::string_view repository_id,
                             std::string_view run_id, std::string_view author) {
  return sweepRunWith(toolkit::lookupHandler(Bindings(), "recovery.sweep"), ctx, runner,
                      repository_id, run_id, author);
}

Result<json::Value> sweepRunWith(toolkit::HandlerFn handler, Context& ctx, db::Runner& runner,
                                 std::string_view repository_id, std::string_view run_id,
                                 std::string_view author) {
  rpc::Envelope envelope;
  envelope.schema_version = 1;
  envelope.request_id = "daemon_sweep_" + std::string(run_id);
  envelope.method = "recovery.sweep";
  envelope.params =
      json::Obj({{"repository_id", json::Value(repository_id)}, {"run_id", json::Value(run_id)}});
  envelope.deadline_ms = 0;

  if (handler == nullptr) return Error::Text(std::string(kErrNoRecoveryHandler));
  auto swept = handler(ctx, runner, envelope);
  if (!swept.ok()) return std::move(swept).error();
  json::Value result = std::move(swept).value();

  json::Value payload = json::Obj({
      {"author", json::Value(author.empty() ? kDaemonAuthor : author)},
      {"repository_id", json::Value(repository_id)},
      {"result", result},
  });
  auto appended = withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) -> Result<json::Value> {
    TRY(appendEvent(ctx, tx, repository_id,
                    {.run_id = run_id, .type = "daemon.recovery_sweep", .payload = payload}));
    return json::Value();
  });
  if (!appended.ok()) return std::move(appended).error();
  return result;
}

}  // namespace corvaneld::recovery
