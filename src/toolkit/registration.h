#pragma once
// A room's method table as data: each row names a method, the handler that serves it (null
// while it is not built into this daemon) and whether the wiring answers the name with
// not_implemented while it has no handler (otherwise the server answers method_unknown). One
// helper binds a table into the RPC server. Tables are built before serving and only read
// afterwards, from any thread; binding runs on the start-up thread.
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/envelope.h"

namespace corvaneld::db {
class Runner;
}  // namespace corvaneld::db

namespace corvaneld::rpc {
class Server;
}  // namespace corvaneld::rpc

namespace corvaneld::toolkit {

// The shape of every package handler; internal callers (the scheduler's sweep, cross-repository
// cancel) call the same functions with an envelope of their own.
using HandlerFn = Result<json::Value> (*)(Context&, db::Runner&, const rpc::Envelope&);

// Whether a row without a handler is answered not_implemented by the wiring's fallback.
inline constexpr bool kFallback = true;
inline constexpr bool kNoFallback = false;

struct MethodBinding {
  const char* method;
  HandlerFn handler;  // null while the handler is not built in
  bool fallback;      // kFallback or kNoFallback
};

using MethodTable = std::vector<MethodBinding>;

// The handler of `method` in the table, or null (not in the table, or not built in).
HandlerFn lookupHandler(const MethodTable& table, std::string_view method);

// Binds every row that has a handler, as a closure over the shared runner (which must outlive
// the server).
void bindTable(rpc::Server& server, db::Runner& runner, const MethodTable& table);

}  // namespace corvaneld::toolkit
