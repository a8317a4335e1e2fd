#pragma once
// Reads of the repositories table shared by repo.init and the registry methods, and the request
// parameter reader both use. Statements take their values only as arguments. Safe from any
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::repositories {

// The value under `key` when it is a non-empty JSON string, else "".
std::string textParam(const json::Value& params, std::string_view key);

// A registration as repo.init reads it.
struct repoRegistration {
  std::string RepositoryID;
  std::string RepoRoot;
  std::string RepoIdentity;
  std::string StateDBPath;
  int64_t SchemaVersion = 0;
  std::string State;
  std::string BlobBucket;  // empty when null
  std::optional<base::TimePoint> BlobCreatedAt;
};

enum class LookupColumn { kRepositoryID, kRepoRoot, kRepoIdentity };

// The live registration (state not "removed") whose column equals the value, lowest id first.
// An empty value finds nothing without a query.
Result<std::optional<repoRegistration>> findInitRegistration(Context& ctx, db::Queryer& runner,
                                                             LookupColumn column,
                                                             std::string_view value);

// Registry lookups; every one selects all columns. With `include_removed` the removed rows
// count too.
Result<std::optional<db::Row>> findByID(Context& ctx, db::Queryer& runner, std::string_view id,
                                        bool include_removed);
Result<std::optional<db::Row>> findByIdentity(Context& ctx, db::Queryer& runner,
                                              std::string_view identity, bool include_removed);
// With `include_removed`, a live registration of the root comes before removed ones (then the
// lowest id), so a repository registered again after its removal is the one found.
Result<std::optional<db::Row>> findByRoot(Context& ctx, db::Queryer& runner, std::string_view root,
                                          bool include_removed);
// By id; failing that, by the root the identifier canonicalises to (or the identifier as it is
// when it does not canonicalise).
Result<std::optional<db::Row>> findRepository(Context& ctx, db::Queryer& runner,
                                              std::string_view identifier, bool include_removed);

}  // namespace corvaneld::repositories
