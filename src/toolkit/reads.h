#pragma once
// Small helpers the read handlers share: a query's rows as column maps, integers out of such
// rows, and the whole-number and limit parameters of listing methods. Pure functions over their
// arguments; safe from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::toolkit {

// Every row of the query, in the order returned, as column-name maps of the values the database
// client decodes (jsonb with numbers as doubles); an empty list, never null, without rows.
Result<db::Rows> collectRows(Context& ctx, db::Queryer& runner, std::string_view sql,
                             const db::Args& args = {});

// The integer under `key`: absent or null 0; integers as they are; doubles truncated toward zero;
// text read as a base-10 integer with an optional sign (0 when it is none, the nearest int64
// limit beyond the range); numeric columns truncated toward zero; everything else 0.
int64_t intFrom(const db::Row& row, std::string_view key);

// A non-negative whole number under `key`: exact number text that is a base-10 integer (20, not
// 20.5 or 2e1), a native integer, or a double without fraction. Nothing for everything else,
// negative numbers included.
std::optional<int64_t> nonNegativeIntParam(const json::Value& params, std::string_view key);

// The request's `limit`: the fallback when it is absent, invalid or 0; otherwise the smaller of it
// and `maximum`.
int64_t boundedLimit(const rpc::Envelope& envelope, int64_t fallback, int64_t maximum);

}  // namespace corvaneld::toolkit
