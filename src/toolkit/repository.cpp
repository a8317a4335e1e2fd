/*
 * Looks up a repository's root directory in the database and returns it as an absolute path. A
 * missing row and a blank root become separate RPC errors, while other database errors reach the
 * caller unchanged.
 */
#include "toolkit/repository.h"

#include "base/paths.h"
#include "rpc/envelope.h"
#include "toolkit/toolkit.h"
#include "rpc/codes.h"

namespace corvaneld::toolkit {
namespace {

// The state filter makes a repository that is not active look the same as an unknown one.
constexpr std::string_view kActiveRepositoryRoot =
    "SELECT repo_root FROM corvaneld.repositories WHERE repository_id = $1::text AND "
    "state = 'active'";

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> activeRepositoryRoot(Context& ctx, db::Queryer& runner,
                                         std::string_view repository_id) {
  auto row = oneRow(ctx, runner, kActiveRepositoryRoot, {repository_id});
  if (!row.ok()) {
    if (errorsIsNoRows(row.error())) {
      return rpc::NewError(rpc::codes::kRepoNotRegistered,
                           "daemon RPC repository is not registered");
    }
    return std::move(row).error();
  }
  const db::Value& value = row->at("repo_root");
  // Null and all-blank roots both end up empty here. `root` is a view into `row`, so the row must
  // stay alive until Abs has read it.
  const std::string_view root = value.is_null() ? std::string_view() : trimBlanks(value.as_text());
  if (root.empty()) {
    return rpc::NewError(rpc::codes::kInvalidTransition, "registered repository has no repo_root");
  }
  return base::Abs(root);
}

}  // namespace corvaneld::toolkit
