/*
 * Converts a generator failure to an RPC error and back, and applies the path rule and the content
 * hash. SafeRelativePath refuses through genErr, which goes through ToRpcError, so AsError can
 * recover the record from such a refusal. Empty details are dropped on the way out and come back
 * as empty strings.
 */
#include "generation/errors.h"

#include <utility>

#include "base/crypto.h"
#include "base/paths.h"
#include "rpc/codes.h"

namespace corvaneld::generation {

::corvaneld::Error ToRpcError(const Error& e) {
  json::Value details = json::Value::EmptyObject();
  if (!e.FieldPath.empty()) details["field_path"] = e.FieldPath;
  if (!e.Hint.empty()) details["hint"] = e.Hint;
  if (!e.Ref.empty()) details["ref"] = e.Ref;
  return rpc::NewError(rpc::codes::kWorkflowError, e.Message, std::move(details));
}

::corvaneld::Error genErr(std::string message, std::string field_path) {
  return ToRpcError(Error{std::move(message), std::move(field_path), {}, {}});
}

std::optional<Error> AsError(const ::corvaneld::Error& err) {
  const ::corvaneld::Error* rpc = err.AsRpc();
  if (rpc == nullptr || rpc->code() != rpc::codes::kWorkflowError.text()) return std::nullopt;
  Error out{rpc->text(), {}, {}, {}};
  // A detail that is missing or not a string leaves its field empty instead of failing the whole
  // conversion.
  auto text = [&](const char* key, std::string* into) {
    if (const json::Value* v = rpc->details().find(key); v != nullptr && v->is_string()) {
      *into = v->as_string();
    }
  };
  text("field_path", &out.FieldPath);
  text("hint", &out.Hint);
  text("ref", &out.Ref);
  return out;
}

Result<std::string> SafeRelativePath(std::string_view path, std::string_view field_path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return genErr(kNotRepoRelative, std::string(field_path));
  }
  // Refused paths are never absolute here, so the usual lexical clean is the relative rule.
  std::string cleaned = base::Clean(path);
  // Cleaning folds "a/.." to ".", the repository root itself, which is refused like "..".
  if (cleaned == "." || cleaned == "..") return genErr(kEscapesRepository, std::string(field_path));
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    std::string_view elem = std::string_view(cleaned).substr(i, j - i);
    // Whole elements are compared, case included: "x/.git/hooks" is refused at its second element,
    // while ".gitignore" and "x/.GIT" pass.
    if (elem == ".." || elem == ".git" || elem == ".corvanel") {
      return genErr(kEscapesRepository, std::string(field_path));
    }
    i = j + 1;
  }
  return cleaned;
}

std::string FileHash(std::string_view text) { return base::Sha256Hex(text); }

}  // namespace corvaneld::generation
