#pragma once
// The root directory of a registered repository, for handlers that reach files inside it.
// Any thread; runs on whichever runner it is given.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/connection.h"

namespace corvaneld::toolkit {

// `repo_root` of the repository's row in state active, trimmed, made absolute (against the
// daemon's working directory) and cleaned; symbolic links are not resolved. No such row:
// repo_not_registered "daemon RPC repository is not registered"; an empty root:
// invalid_transition "registered repository has no repo_root".
Result<std::string> activeRepositoryRoot(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id);

}  // namespace corvaneld::toolkit
