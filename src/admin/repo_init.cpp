/*
 * Packs the runner, storage client and authorizer into one InitOptions and passes the envelope to
 * repositories::RepoInit, whose result or error goes back to the caller unchanged.
 */
#include "admin/repo_init.h"

#include "repositories/init.h"

namespace corvaneld::admin {

Result<json::Value> RepoInit(Context& ctx, db::Runner& runner,
                             const std::shared_ptr<blob::Client>& blob_client,
                             const std::shared_ptr<rpc::Authorizer>& authorizer,
                             const rpc::Envelope& envelope) {
  repositories::InitOptions options;
  options.runner = &runner;
  options.blob_client = blob_client;
  options.authorizer = authorizer;
  return repositories::RepoInit(ctx, options, envelope);
}

}  // namespace corvaneld::admin
