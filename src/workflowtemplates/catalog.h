#pragma once
// The template catalog: ready-made workflow shapes, lane sets and harness profile fragments.
// The catalog is the copy built into the program or the operator's override file named by
// CORVANEL_WORKFLOW_TEMPLATE_CATALOG, loaded and validated anew on every Load; nothing is
// cached. A catalog problem is an error value of its own (message, field path, hint), carried
// as the RPC error "workflow_error". Every function is safe from any thread.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld::workflowtemplates {

inline constexpr char kSchemaVersion[] = "corvanel.workflow_templates.v1";
inline constexpr char kCatalogEnv[] = "CORVANEL_WORKFLOW_TEMPLATE_CATALOG";
// An override file larger than this is refused rather than read into memory.
inline constexpr size_t kMaxCatalogBytes = size_t{16} << 20;
inline constexpr char kCouldNotLoad[] = "workflow template catalog could not be loaded";
// The agent tool families a harness profile fragment may name.
inline constexpr std::array<std::string_view, 4> kHarnessProfileToolFamilies = {
    "generic", "codex", "claude_code", "gemini_cli"};

// A catalog problem: the message (also the error's text), and a field path and a hint, each
// possibly empty.
struct CatalogError {
  std::string message;
  std::string field_path;
  std::string hint;
};

// The problem as an error: RPC "workflow_error" with the message and details holding
// `field_path` and `hint` each only when non-empty (an empty object when neither is).
Error MakeCatalogError(std::string message, std::string field_path = {}, std::string hint = {});
// The catalog problem that `err` is or wraps; nullopt for any other failure.
std::optional<CatalogError> AsCatalogError(const Error& err);

struct Catalog {
  json::Array shapes;                     // kind "shape", in file order
  json::Array lane_sets;                  // kind "lane_set", in file order
  json::Array harness_profile_fragments;  // in file order

  // Copies of the entries of `kind` ("" for both, "shape", "lane_set"), ordered by kind and
  // then template id (so lane sets come before shapes). The caller owns the result.
  Result<json::Array> List(std::string_view kind) const;
  // A copy of the first entry of List("") whose template_id is `template_id`.
  Result<json::Value> Get(std::string_view template_id) const;
};

// The override file when the variable, trimmed, is non-empty (no fallback when it fails), else
// the built-in catalog.
Result<Catalog> Load();
// Reads the file (a regular file, at most kMaxCatalogBytes, never blocking) and parses it; any
// failure to read is kCouldNotLoad.
Result<Catalog> LoadFile(const std::string& path);
// Parses and validates catalog bytes (a leading byte-order mark is skipped); numbers are held
// as doubles. A catalog without a "multi_phase" shape gets the built-in one appended.
Result<Catalog> LoadBytes(std::string_view body);

// The bytes of the built-in catalog.json, embedded at build time.
std::string_view BuiltinCatalogJson();
// The built-in multi-phase shape entry (a copy).
json::Value MultiPhaseShapeEntry();

}  // namespace corvaneld::workflowtemplates
