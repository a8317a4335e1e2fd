#pragma once
// The artifact room's method table (publishing, back-fill, content reads and the historical
// corpus) and the object-storage client its handlers share. The table and the client are set on
// the start-up thread before serving and only read afterwards, from any thread.
#include <memory>

#include "toolkit/registration.h"

namespace corvaneld::blob {
class Client;
}  // namespace corvaneld::blob

namespace corvaneld::artifacts {

// The room's method names in table order, deprecated aliases beside their current names.
const toolkit::MethodTable& Bindings();

// The object-storage client the wiring configured (null without one).
const std::shared_ptr<blob::Client>& packageBlobClient();
// Sets it: the wiring does, before serving; tests do before they call a handler.
void setPackageBlobClient(std::shared_ptr<blob::Client> client);

}  // namespace corvaneld::artifacts
