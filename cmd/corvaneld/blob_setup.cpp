/*
 * Tests for the disabled error before returning a configuration failure, so New runs only on a
 * configuration that loaded.
 */
#include "blob_setup.h"

#include "blob/client.h"

namespace corvaneld::daemon {

Result<std::shared_ptr<blob::Client>> loadBlobClient(const blob::EnvLookup& env) {
  auto config = blob::LoadConfig(env);
  if (!config.ok()) {
    if (blob::IsDisabled(config.error())) return std::shared_ptr<blob::Client>();
    return std::move(config).error();
  }
  return blob::Client::New(&config.value());
}

}  // namespace corvaneld::daemon
