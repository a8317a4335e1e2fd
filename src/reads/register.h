#pragma once
// The read package's method table: every read-side method name (and the escalation resolution)
// with its handler and whether the wiring's fallback answers it while no handler is built in
// (toolkit/registration.h), bound into the RPC server once at start-up, plus the package's lookup
// tables. Register runs on the start-up thread
// before serving; everything here is only read afterwards, from any thread.
#include <map>
#include <memory>
#include <set>
#include <string>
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

namespace corvaneld::reads {

// The shape of every handler of the package, and a row of its table.
using handlerFn = toolkit::HandlerFn;
using Binding = toolkit::MethodBinding;

struct Options {
  // Null when object storage is not configured.
  std::shared_ptr<blob::Client> BlobClient;
};

// The method this package adds to the shared method table at registration; it is served but
// neither listed by daemon.describe nor part of the methods etag.
inline constexpr std::string_view kDoctorBlobBlock = "doctor.blob_block";

// The package's method names in table order.
const toolkit::MethodTable& Bindings();
// The handler bound to `method`, or null.
handlerFn LookupHandler(std::string_view method);

// Keeps the first options record's object-storage client for the package, adds
// doctor.blob_block to the shared method table (capability read, daemon_global), then binds every
// name that has a handler. `runner` must outlive the server.
void Register(rpc::Server& server, db::Runner& runner, const std::vector<Options>& options = {});

// The object-storage client given to Register (null without one).
const std::shared_ptr<blob::Client>& packageBlobClient();
// Sets it: Register does, before serving; tests do before they call a handler.
void setPackageBlobClient(std::shared_ptr<blob::Client> client);

// Lookup tables, built before start-up and only read afterwards.
// The run archive's JSON files: run -> "run.json", workflow_snapshot -> "workflow_snapshot.json".
const std::map<std::string, std::string, std::less<>>& archiveJSONFiles();
// Supervisor states: terminal (lost, stopped) and active (starting, attached, detached).
const std::set<std::string, std::less<>>& supervisorTerminalStates();
const std::set<std::string, std::less<>>& supervisorActiveStates();

}  // namespace corvaneld::reads
