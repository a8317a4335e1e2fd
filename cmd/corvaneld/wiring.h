#pragma once
// Binds method names to handlers before the socket opens, and the stand-in authorizer used until
// capability tokens exist. Called on the start-up thread only.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpc/server.h"

namespace corvaneld::db {
class Runner;
}

namespace corvaneld::daemon {

// Stops the daemon about 50 ms after it is called, so the caller's reply can still be written.
using ShutdownFunc = std::function<Status(Context&)>;

struct HandlerOptions {
  ShutdownFunc shutdown_hook;
};

// The core method names that answer not_implemented while their handlers are absent.
const std::vector<std::string>& FallbackMethods();

// Fails every call with not_implemented "<method> is registered but not implemented ...".
rpc::Handler notImplementedHandler(const std::string& method);

void registerHandlers(rpc::Server& server, db::Runner& runner, const HandlerOptions& options);

// Denies every request that needs a capability: no token exists until the first administrator
// token is created, so a presented token can only be missing, malformed or unknown.
class NoTokensAuthorizer : public rpc::Authorizer {
 public:
  rpc::AuthContext Authorize(const std::optional<std::string>& required_capability,
                             const std::string& repository_id, const std::string& token) override;
};

}  // namespace corvaneld::daemon
