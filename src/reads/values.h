#pragma once
// Parameter and value functions shared by the read views: the choice of one text parameter from
// a fixed set (graph formats and their kin). Pure functions over their arguments; safe from any
// thread.
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpc/envelope.h"

namespace corvaneld::reads {

using ChoiceSet = std::set<std::string, std::less<>>;

// The value of params[key] from `allowed`: the fallback when the key is absent or null;
// otherwise it must be non-empty text (schema_invalid "<key> must be a non-empty string when
// present") taken as it is, and one of `allowed` (schema_invalid "unknown <key>: "<value>"
// (valid options: a, b, ...)" with the set in byte order). No error has details.
Result<std::string> graphChoice(const rpc::Envelope& envelope, std::string_view key,
                                std::string_view fallback, const ChoiceSet& allowed);

}  // namespace corvaneld::reads
