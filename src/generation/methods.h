#pragma once
// The generation methods: workflow.generate writes a generated scaffold into an active
// repository, workflow.generate.preview tells what that would do and writes nothing, and
// workflow.init writes a starter scaffold of one of three styles. They write no table; the only
// database access is the lookup of the repository root. Any thread.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::generation {

Result<json::Value> HandleWorkflowGenerate(Context& ctx, db::Runner& runner,
                                           const rpc::Envelope& envelope);
Result<json::Value> HandleWorkflowGeneratePreview(Context& ctx, db::Runner& runner,
                                                  const rpc::Envelope& envelope);
Result<json::Value> HandleWorkflowInit(Context& ctx, db::Runner& runner,
                                       const rpc::Envelope& envelope);

// The first of `keys` whose parameter is non-empty text, else "".
std::string firstStringParam(const rpc::Envelope& envelope,
                             std::initializer_list<std::string_view> keys);

}  // namespace corvaneld::generation
