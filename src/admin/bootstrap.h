#pragma once
// The first administrator: on a database whose clients table is empty, start-up creates a client
// holding every capability for every repository, without expiry, and writes its token to the
// runtime token file for the command-line client on the same machine. Runs on the start-up
// thread; two daemons starting against one database are serialised by a lock on the clients
// table, so only one of them creates the client.
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvaneld::db {
class Runner;
}  // namespace corvaneld::db

namespace corvaneld::admin {

// CORVANEL_DAEMON_RUNTIME_DIR ("~" expanded, made absolute and cleaned), else corvanel under
// XDG_RUNTIME_DIR, else ~/.cache/corvanel/runtime. The home directory must resolve whenever the
// first source is not set.
Result<std::string> RuntimeDir();
// "client-token" in RuntimeDir().
Result<std::string> RuntimeTokenPath();

// Writes the token and a line feed to `path` at mode 600 through a temporary file in the same
// directory, which is created as needed and set to mode 700.
Status writeRuntimeToken(const std::string& path, const std::string& token);

// Creates the first administrator when the clients table has no row at all and writes its
// token to `token_path`. Returns {client_id, token_id, token} when it created one, null when
// nothing was needed. `clock` null means the system clock.
Result<json::Value> BootstrapRuntimeTokenIfNeeded(Context& ctx, db::Runner& runner,
                                                  const std::string& token_path,
                                                  const base::Clock* clock = nullptr);

}  // namespace corvaneld::admin
