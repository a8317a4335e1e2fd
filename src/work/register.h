#pragma once
// The work protocol's method table: sessions, claims, leases, block and complete, messages and
// worktrees. The table is built before serving and only read afterwards, from any thread; the
// wiring binds it with toolkit::bindTable.
#include "toolkit/registration.h"

namespace corvaneld::work {

// The room's method names in table order, deprecated aliases beside their current names.
const toolkit::MethodTable& Bindings();

}  // namespace corvaneld::work
