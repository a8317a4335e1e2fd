#pragma once
// The object-storage bucket a repository's artifact bodies are copied into. Safe from any thread;
// runs on whichever runner it is given.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/connection.h"

namespace corvaneld::artifacts {

// `blob_bucket` of the repository's row unless it was removed; "" (no error) without such a row
// or without a bucket; other query failures are returned.
Result<std::string> lookupRepoBlobBucket(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id);

}  // namespace corvaneld::artifacts
