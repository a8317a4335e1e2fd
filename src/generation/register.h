#pragma once
// The generation room's method table: turning generator specifications into workflow files and upgrading them.
// The table is built before serving and only read afterwards, from any thread; the wiring binds
// it with toolkit::bindTable.
#include "toolkit/registration.h"

namespace corvaneld::generation {

// The room's method names in table order, deprecated aliases beside their current names.
const toolkit::MethodTable& Bindings();

}  // namespace corvaneld::generation
