#pragma once
// Fewer round trips for read views that make many small independent statements (dashboard.all
// reads some twenty-five per repository): the view is run over a stand-in runner that first only
// notes the statements it asks for, answering them with no rows; the noted statements go to the
// database in one pipeline, and the view runs again with their rows, noting what its answers
// newly lead it to ask. When a pass asks for nothing new, its answer is the view's answer. A
// statement is identified by its text and arguments; only Query is served this way. Belongs to
// the thread that made it.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::views {

using ReadView = std::function<Result<json::Value>(db::Queryer&)>;

// Runs `view` with its row queries answered in rounds of one pipeline each; after `max_rounds`
// pipelines the remaining queries go to `runner` one by one. A failing pipeline is the view's
// failure. The view must only read, and the statements it asks for may depend only on rows it
// was answered.
Result<json::Value> withPrefetch(Context& ctx, db::Runner& runner, const ReadView& view,
                                 int max_rounds = 4);

}  // namespace corvaneld::views
