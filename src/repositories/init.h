#pragma once
// repo.init: registers a repository (or answers its registration), prepares its state directory
// and ignore line, and claims a bucket for it when object storage is configured. The
// administration service binds it under "repo.init"; it runs on connection threads, its
// statements one by one on the shared runner.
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

namespace corvaneld::repositories {

struct InitOptions {
  db::Runner* runner = nullptr;
  // Null when object storage is not configured: no bucket is provisioned.
  std::shared_ptr<blob::Client> blob_client;
  // The server's authorizer. The server authorized the caller for the request's repository_id;
  // when the path leads to a registration with another id, the caller's token is authorized
  // again for admin on that id before anything is answered or provisioned for it. Without one,
  // such a request is denied.
  std::shared_ptr<rpc::Authorizer> authorizer;
};

Result<json::Value> RepoInit(Context& ctx, const InitOptions& options,
                             const rpc::Envelope& envelope);

}  // namespace corvaneld::repositories
