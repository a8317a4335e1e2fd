#pragma once
// Start-up's object-storage step: the one client of the process, or none when object storage is
// not configured. Called once on the start-up thread.
#include <memory>

#include "base/error.h"
#include "blob/config.h"

namespace corvaneld::blob {
class Client;
}  // namespace corvaneld::blob

namespace corvaneld::daemon {

// LoadConfig, then New: a null client (and no failure) when object storage is disabled; any
// other configuration error, or the failure of New, is returned.
Result<std::shared_ptr<blob::Client>> loadBlobClient(const blob::EnvLookup& env = blob::ProcessEnv);

}  // namespace corvaneld::daemon
