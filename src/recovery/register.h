#pragma once
// The recovery room's method table: sweeps, stale leases, cancellation, process reconciliation,
// auto-finalize and escalations. The table is built before serving and only read afterwards, from
// any thread; the wiring binds it with toolkit::bindTable.
#include "toolkit/registration.h"

namespace corvaneld::recovery {

// The room's method names in table order, deprecated aliases beside their current names.
const toolkit::MethodTable& Bindings();

}  // namespace corvaneld::recovery
