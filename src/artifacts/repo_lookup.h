#pragma once
// Where a repository keeps what the read views fetch: its bucket in object storage and its root
// on disk, read from its registration unless it was removed. Any thread; runs on the runner it is
// given.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/connection.h"

namespace corvaneld::artifacts {

// `blob_bucket` of the repository's row unless it was removed; "" (no error) without such a row,
// with a null column or a value that is not text; a failure of the query is returned unchanged.
Result<std::string> lookupRepoBlobBucketRead(Context& ctx, db::Queryer& runner,
                                             std::string_view repository_id);

// The same for `repo_root`.
Result<std::string> lookupRepoRoot(Context& ctx, db::Queryer& runner,
                                   std::string_view repository_id);

}  // namespace corvaneld::artifacts
