#pragma once
// The workflow generator's failure record, the repository-relative path rule every generated
// path passes, and the content hash the preview compares. A generator failure travels as the RPC
// error "workflow_error" whose details carry the record's field path, hint and reference, so
// handlers hand it on unchanged. Pure functions: safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvaneld::generation {

// The failure's own record; its text is the message alone.
struct Error {
  std::string Message;
  std::string FieldPath;
  std::string Hint;
  std::string Ref;
};

// The record as the RPC error "workflow_error": details hold field_path, hint and ref each only
// when non-empty (an empty object when all three are).
::corvaneld::Error ToRpcError(const Error& e);
// A failure with a message and a field path, no hint and no reference.
::corvaneld::Error genErr(std::string message, std::string field_path);
// The generator record that `err` is or wraps; nullopt for any other failure.
std::optional<Error> AsError(const ::corvaneld::Error& err);

inline constexpr char kNotRepoRelative[] = "path must be repo-relative";
inline constexpr char kEscapesRepository[] =
    "path must not escape the repository or target .git/.corvanel";

// The cleaned repository-relative path, or a failure at `field_path`.
Result<std::string> SafeRelativePath(std::string_view path, std::string_view field_path);

// SHA-256 of the text's bytes, 64 lowercase hexadecimal digits.
std::string FileHash(std::string_view text);

}  // namespace corvaneld::generation
