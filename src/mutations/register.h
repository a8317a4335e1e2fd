#pragma once
// The mutation package's method table: every write-side method name with the handler that serves
// it and whether the wiring's fallback answers it while no handler is built in (toolkit/
// registration.h), bound into the RPC server once at start-up. Register runs on the
// start-up thread before serving; the table and the package's object-storage client are only
// read afterwards, from any thread.
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/envelope.h"
#include "toolkit/registration.h"

namespace corvaneld::blob {
class Client;
}  // namespace corvaneld::blob

namespace corvaneld::db {
class Runner;
}  // namespace corvaneld::db

namespace corvaneld::rpc {
class Server;
}  // namespace corvaneld::rpc

namespace corvaneld::mutations {

// The shape of every handler of the package, and a row of its table.
using handlerFn = toolkit::HandlerFn;
using Binding = toolkit::MethodBinding;

struct Options {
  // Null when object storage is not configured.
  std::shared_ptr<blob::Client> BlobClient;
};

// The package's method names in table order, deprecated aliases beside their current names.
const toolkit::MethodTable& Bindings();
// The handler bound to `method`, or null (not a name of this package, or not built in).
handlerFn LookupHandler(std::string_view method);

// Keeps the first options record's object-storage client for the package, then binds every name
// that has a handler. `runner` must outlive the server.
void Register(rpc::Server& server, db::Runner& runner, const std::vector<Options>& options = {});

// The object-storage client given to Register (null without one).
const std::shared_ptr<blob::Client>& packageBlobClient();
// Sets it: Register does, before serving; tests do before they call a handler.
void setPackageBlobClient(std::shared_ptr<blob::Client> client);

}  // namespace corvaneld::mutations
