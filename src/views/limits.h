#pragma once
// The limit reader of the listings and the corpus export: how many rows a listing answers. The
// limit is always bound as a statement parameter ("LIMIT $n::bigint"), never written into the
// statement's text. Pure; any thread.
#include <cstdint>

#include "rpc/envelope.h"

namespace corvaneld::views {

// The largest limit a listing takes; anything above it falls back to the default, it is not cut.
inline constexpr int64_t kMaxListLimit = 1000;

// The request's `limit`: a JSON number with its fraction dropped toward zero, or text that is a
// base-10 integer (optional sign, digits only). A result from 1 to kMaxListLimit is used; every
// other result, and any other value or none, gives `fallback`.
int64_t limitClause(const rpc::Envelope& envelope, int64_t fallback);

}  // namespace corvaneld::views
