#pragma once
// The limit reader of the listings and the corpus export: one rule for every read view that
// answers at most some number of rows. Pure function; any thread.
#include <cstdint>
#include <string>

#include "rpc/envelope.h"

namespace corvaneld::views {

struct LimitClause {
  int64_t limit = 0;   // the limit applied, which the listings answer as `limit`
  std::string clause;  // " LIMIT <limit>": only digits the daemon wrote, never request text
};

// The request's `limit`: a JSON number taken as an integer (a fraction dropped toward zero),
// text taken when it is a decimal integer with an optional sign; the result is used when it lies
// from 1 to 1000, and anything else (absent, another type, out of range, not an integer) gives
// `fallback`. A too large limit is not cut down to 1000.
LimitClause limitClause(const rpc::Envelope& envelope, int64_t fallback);

}  // namespace corvaneld::views
