/*
 * Finds handlers in a method table and registers them with the RPC server.
 */
#include "toolkit/registration.h"

#include "rpc/server.h"

namespace corvaneld::toolkit {

HandlerFn lookupHandler(const MethodTable& table, std::string_view method) {
  for (const MethodBinding& b : table) {
    // The first row with this name decides, even if its handler is null.
    if (method == b.method) return b.handler;
  }
  return nullptr;
}

void bindTable(rpc::Server& server, db::Runner& runner, const MethodTable& table) {
  db::Runner* r = &runner;
  for (const MethodBinding& b : table) {
    if (b.handler == nullptr) continue;
    // The closure copies the handler pointer and the runner's address, so it holds no reference
    // into the table.
    server.Register(b.method, [fn = b.handler, r](Context& ctx, const rpc::Envelope& envelope) {
      return fn(ctx, *r, envelope);
    });
  }
}

}  // namespace corvaneld::toolkit
