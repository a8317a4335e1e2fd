#pragma once
// The run engine's method table: preparing, starting and steering runs, branch confirmation, and
// the run-graph and workflow reads. The table is built before serving and only read afterwards,
// from any thread; the wiring binds it with toolkit::bindTable.
#include "toolkit/registration.h"

namespace corvaneld::runs {

// The room's method names in table order, deprecated aliases beside their current names.
const toolkit::MethodTable& Bindings();

}  // namespace corvaneld::runs
