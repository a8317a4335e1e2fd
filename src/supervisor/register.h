#pragma once
// Supervision's method table: starting, feeding, stopping and reporting on supervised agents, and
// their status reads. The table is built before serving and only read afterwards, from any thread;
// the wiring binds it with toolkit::bindTable.
#include "toolkit/registration.h"

namespace corvaneld::supervisor {

// The room's method names in table order, deprecated aliases beside their current names.
const toolkit::MethodTable& Bindings();

}  // namespace corvaneld::supervisor
