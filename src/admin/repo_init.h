#pragma once
// repo.init, the administration service's repository operation. The service binds it under
// "repo.init" with its runner and object-storage client and the server's authorizer; it runs on
// connection threads.
#include <memory>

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
class Authorizer;
}  // namespace corvaneld::rpc

namespace corvaneld::admin {

// Registers the repository of the request (or answers its registration), preparing its state
// directory and claiming a bucket when `blob_client` is set. `authorizer` is the server's own: a
// request whose path leads to a registration other than the one it was authorized for is
// authorized again, for admin on that registration, before anything is answered or provisioned
// for it (denied when there is no authorizer).
Result<json::Value> RepoInit(Context& ctx, db::Runner& runner,
                             const std::shared_ptr<blob::Client>& blob_client,
                             const std::shared_ptr<rpc::Authorizer>& authorizer,
                             const rpc::Envelope& envelope);

}  // namespace corvaneld::admin
