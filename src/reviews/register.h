#pragma once
// The review room's method table: verdicts, review submission, overrides, decision records and
// checkpoints. The table is built before serving and only read afterwards, from any thread; the
// wiring binds it with toolkit::bindTable.
#include "toolkit/registration.h"

namespace corvaneld::reviews {

// The room's method names in table order, deprecated aliases beside their current names.
const toolkit::MethodTable& Bindings();

}  // namespace corvaneld::reviews
