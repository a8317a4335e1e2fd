#pragma once
// Where an artifact may lie: a path relative to the repository root, lexically inside it and
// outside its state directory ".corvanel", and inside the job's write scope. Everything here is
// lexical (symbolic links are not looked at; the file layer refuses them when the file is
// opened). Pure functions apart from reading the working directory for a relative root; safe from
// any thread.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::artifacts {

// The repository's state directory, never a place for artifacts.
inline constexpr std::string_view kStateDirectory = ".corvanel";

// The absolute, cleaned path of `path` under `root` (a relative root is taken against the working
// directory). Plain errors: "artifact path must be repo-relative" (begins with "/"), "artifact
// path must stay inside the repository", and, unless `allow_state_directory`, "artifact path
// cannot be under .corvanel".
Result<std::string> repoRelativePath(std::string_view root, std::string_view path,
                                     bool allow_state_directory);

// Whether `path` is `base` or lies inside it, lexically; a relative path that cannot be computed
// counts as outside.
bool sameOrInside(std::string_view path, std::string_view base);

// Whether the job's write scope lets an artifact lie at `path`: it must resolve (state directory
// refused), lie in none of `forbidden_paths` (".corvanel" when that list is empty or absent) and
// in one of `allowed_paths` (none allows nothing). Entries that are no text or do not resolve are
// skipped. A path holding a NUL byte is never allowed.
bool pathAllowed(std::string_view root, std::string_view path, const json::Value& write_scope);

}  // namespace corvaneld::artifacts
