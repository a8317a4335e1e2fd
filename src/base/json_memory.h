#pragma once
// What a decoded JSON value holds in memory, for bounding what a cache of decoded documents
// keeps. Pure; any thread.
#include <cstddef>

#include "base/json.h"

namespace corvaneld::json {

// About the memory a value holds: its own slot and every block below it (strings, arrays, map
// nodes), with the allocator's share of each, on the same estimate a read with a charge counts.
size_t HeldBytes(const Value& v);

}  // namespace corvaneld::json
