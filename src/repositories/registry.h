#pragma once
// The repository registry methods: repo.add, repo.list, repo.resolve and repo.remove. The service
// holds only the shared runner; Register binds the four methods before serving, and the bound
// handlers run on connection threads.
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::rpc {
class Server;
}  // namespace corvaneld::rpc

namespace corvaneld::repositories {

class Service {
 public:
  explicit Service(db::Runner& runner) : runner_(&runner) {}

  // Binds "repo.add", "repo.list", "repo.resolve" and "repo.remove". The runner must outlive
  // the server.
  void Register(rpc::Server& server) const;

  // Registers a repository without object storage, preparing its state directory only when
  // `init` is the JSON value true.
  Result<json::Value> Add(Context& ctx, const rpc::Envelope& envelope) const;
  // Every registration, removed ones included, oldest first.
  Result<json::Value> List(Context& ctx, const rpc::Envelope& envelope) const;
  // The live registration of a path.
  Result<json::Value> Resolve(Context& ctx, const rpc::Envelope& envelope) const;
  // Retires a registration (by id or path), revokes the capability grants scoped to it and
  // retires its scheduler cursors, all in one transaction.
  Result<json::Value> Remove(Context& ctx, const rpc::Envelope& envelope) const;

 private:
  db::Runner* runner_;
};

}  // namespace corvaneld::repositories
