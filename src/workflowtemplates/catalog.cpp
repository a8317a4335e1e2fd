/*
 * Turns catalog JSON into a validated Catalog and answers queries on it. Load picks the source,
 * and both the override file and the embedded copy end in LoadBytes, which checks the schema
 * version first and then copies and checks one list after another. The first problem ends the load
 * as an error built by MakeCatalogError, and AsCatalogError reads such an error back. The
 * multi-phase shape is added last, so List and Get treat it like a loaded entry. Both queries work
 * on copies and leave the Catalog unchanged.
 */
#include "workflowtemplates/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "rpc/codes.h"

namespace corvaneld::workflowtemplates {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Length of the white-space character at s[i], or 0: ASCII white space and the other Unicode
// white-space characters, which an editor may leave around a path or a paragraph.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // UTF-8 encodings of two or three bytes, matched whole: for C2 A0 (U+00A0) the result is 2. The
  // zero-width space U+200B is not in the table, so it counts as text.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    // substr stops at the end of s, so a sequence cut short there compares unequal instead of
    // reading past it.
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

// True when nothing but white space remains once it is trimmed from both ends.
bool IsBlank(std::string_view s) {
  // Steps by whole characters: for a tab followed by C2 A0, i goes 0, 1, 3 and the result is true.
  // An empty string is blank too.
  for (size_t i = 0; i < s.size();) {
    size_t n = SpaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A missing member and one that is not a string both read as empty, so callers can compare the
// result directly but cannot tell the two apart.
std::string TextOf(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Only the length counts here: a single space passes as an id, while the delegation instruction
// goes through the stricter IsBlank.
bool IsNonEmptyText(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

// An absent key, a null and any other non-array give the same error, so a caller with an optional
// list must test for the key first. The validators rely on the object check made here when they
// look up members.
Result<json::Array> EntryList(const json::Value& root, std::string_view key) {
  const json::Value* v = root.find(key);
  if (v == nullptr || !v->is_array()) {
    return MakeCatalogError(Sprintf("workflow template catalog %s must be a list", key));
  }
  const json::Array& list = v->as_array();
  for (size_t i = 0; i < list.size(); i++) {
    if (!list[i].is_object()) {
      return MakeCatalogError(
          Sprintf("workflow template catalog %s[%d] must be an object", key, i));
    }
  }
  return list;  // a copy: json values own their members
}

// The id is checked before the kind, so an entry wrong in both reports the missing template_id.
// Repeated ids are accepted: List keeps them all and Get returns the first.
Status ValidateEntries(const json::Array& entries, std::string_view key, std::string_view kind) {
  for (size_t i = 0; i < entries.size(); i++) {
    if (!IsNonEmptyText(entries[i].find("template_id"))) {
      return MakeCatalogError(
          Sprintf("workflow template catalog %s[%d] missing template_id", key, i));
    }
    const json::Value* k = entries[i].find("kind");
    // The kind must match the list that holds the entry. List selects by list but sorts by this
    // field, so the two have to agree.
    if (k == nullptr || !k->is_string() || k->as_string() != kind) {
      return MakeCatalogError(Sprintf("workflow template catalog %s[%d] has wrong kind", key, i));
    }
  }
  return OkStatus();
}

Status ValidateHarnessFragments(const json::Array& fragments) {
  std::set<std::string> seen;
  for (size_t i = 0; i < fragments.size(); i++) {
    const json::Value& f = fragments[i];
    const json::Value* id = f.find("profile_id");
    if (!IsNonEmptyText(id)) {
      return MakeCatalogError(Sprintf("harness_profile_fragments[%d] missing profile_id", i));
    }
    // insert reports false for an id already in the set, so the error names the later entry: with
    // "p" at 0 and 1, it is index 1.
    if (!seen.insert(id->as_string()).second) {
      return MakeCatalogError(
          Sprintf("harness_profile_fragments[%d] duplicate profile_id %q", i, id->as_string()));
    }
    if (TextOf(f, "kind") != "harness_profile_fragment") {
      return MakeCatalogError(Sprintf("harness_profile_fragments[%d] has wrong kind", i));
    }
    // A missing or non-text family becomes an empty string, which matches no known family and is
    // reported as "".
    std::string family = TextOf(f, "tool_family");
    if (std::find(kHarnessProfileToolFamilies.begin(), kHarnessProfileToolFamilies.end(), family) ==
        kHarnessProfileToolFamilies.end()) {
      return MakeCatalogError(
          Sprintf("harness_profile_fragments[%d] has unknown tool_family %q", i, family));
    }
    const json::Value* instruction = f.find("native_delegation_instruction");
    if (instruction == nullptr || !instruction->is_string() || IsBlank(instruction->as_string())) {
      return MakeCatalogError(Sprintf(
          "harness_profile_fragments[%d] missing non-empty native_delegation_instruction", i));
    }
  }
  return OkStatus();
}

json::Value TextList(std::initializer_list<const char*> items) {
  json::Value out = json::Value::EmptyArray();
  for (const char* s : items) out.push_back(s);
  return out;
}

const json::Value& MultiPhaseShape() {
  // Built on the first call and shared afterwards; C++ makes this initialization thread-safe.
  // Callers get a const reference and copy from it.
  static const json::Value shape = [] {
    auto node = [](const char* id, const char* label) {
      return json::Obj({{"id", id}, {"label", label}});
    };
    auto edge = [](const char* from, const char* to) {
      return json::Obj({{"from", from}, {"to", to}});
    };
    // Edges refer to nodes by id, so renaming a node means changing its edges as well. The preview
    // is one chain: track 1, synthesis 1, track 2, synthesis 2.
    return json::Obj({
        {"template_id", "multi_phase"},
        {"kind", "shape"},
        {"display_name", "Multi-phase workflow"},
        {"summary", "Run phase-scoped parallel tracks behind explicit synthesis gates."},
        {"recommended_for",
         TextList({"large work split into ordered design, build, review, or release phases"})},
        {"default_lane_sets", TextList({"author_reviewer", "multi_review", "single_agent"})},
        {"required_options", TextList({"workflow_id", "artifact_root", "phases"})},
        {"graph_preview",
         json::Obj({
             {"nodes", json::Arr({node("phase_1_track", "Phase 1 track"),
                                  node("phase_1__synthesis", "Phase 1 synthesis"),
                                  node("phase_2_track", "Phase 2 track"),
                                  node("phase_2__synthesis", "Phase 2 synthesis")})},
             {"edges", json::Arr({edge("phase_1_track", "phase_1__synthesis"),
                                  edge("phase_1__synthesis", "phase_2_track"),
                                  edge("phase_2_track", "phase_2__synthesis")})},
             {"cycles", json::Value::EmptyArray()},
         })},
    });
  }();
  return shape;
}

void EnsureMultiPhaseShape(Catalog& catalog) {
  // The id alone decides: a catalog's own entry is kept as it is, with nothing merged into it.
  for (const auto& s : catalog.shapes) {
    if (TextOf(s, "template_id") == "multi_phase") return;
  }
  catalog.shapes.push_back(MultiPhaseShape());
}

}  // namespace

Error MakeCatalogError(std::string message, std::string field_path, std::string hint) {
  json::Value details = json::Value::EmptyObject();
  if (!field_path.empty()) details["field_path"] = std::move(field_path);
  if (!hint.empty()) details["hint"] = std::move(hint);
  return rpc::NewError(rpc::codes::kWorkflowError, std::move(message), std::move(details));
}

std::optional<CatalogError> AsCatalogError(const Error& err) {
  // The result is built from the RPC error found inside err, so text added by wrapping is left
  // out: "x: m" around "m" gives "m".
  const Error* rpc = err.AsRpc();
  // The code is the only test, so any RPC error with this code counts, wherever it was made.
  if (rpc == nullptr || rpc->code() != rpc::codes::kWorkflowError.text()) return std::nullopt;
  CatalogError out{rpc->text(), {}, {}};
  const json::Value& details = rpc->details();
  if (const json::Value* v = details.find("field_path"); v && v->is_string()) {
    out.field_path = v->as_string();
  }
  if (const json::Value* v = details.find("hint"); v && v->is_string()) out.hint = v->as_string();
  return out;
}

json::Value MultiPhaseShapeEntry() { return MultiPhaseShape(); }

Result<Catalog> LoadBytes(std::string_view body) {
  if (body.size() >= 3 && body.substr(0, 3) == kUtf8Bom) body.remove_prefix(3);
  json::ParseOptions options;
  options.exact_numbers = false;
  auto parsed = json::Parse(body, options);
  // The parser's own description is dropped; callers see one fixed message.
  if (!parsed.ok()) return MakeCatalogError(kCouldNotLoad);
  json::Value root = std::move(parsed).value();
  // A body of null is treated as an empty object, so it fails on the schema version below and not
  // as unreadable.
  if (root.is_null()) root = json::Value::EmptyObject();
  if (!root.is_object()) return MakeCatalogError(kCouldNotLoad);

  // Checked before the lists, so a catalog of another version is reported as that, whatever form
  // its lists have.
  const json::Value* version = root.find("schema_version");
  if (version == nullptr || !version->is_string() || version->as_string() != kSchemaVersion) {
    return MakeCatalogError("workflow template catalog has unsupported schema_version");
  }
  Catalog catalog;
  // Shapes are checked in full before lane_sets is looked at, which fixes the error reported when
  // both are wrong.
  catalog.shapes = TRY(EntryList(root, "shapes"));
  TRY(ValidateEntries(catalog.shapes, "shapes", "shape"));
  catalog.lane_sets = TRY(EntryList(root, "lane_sets"));
  TRY(ValidateEntries(catalog.lane_sets, "lane_sets", "lane_set"));
  // Presence is tested, not type: an absent key leaves the list empty, but an explicit null
  // reaches EntryList and is refused.
  if (root.find("harness_profile_fragments") != nullptr) {
    catalog.harness_profile_fragments = TRY(EntryList(root, "harness_profile_fragments"));
    TRY(ValidateHarnessFragments(catalog.harness_profile_fragments));
  }
  EnsureMultiPhaseShape(catalog);
  return catalog;
}

Result<Catalog> LoadFile(const std::string& path) {
  // The path is the operator's own setting, so a link in its last element is followed; what it
  // leads to must still be a regular file (a pipe there must not stall a request) of bounded
  // size.
  auto body = base::ReadFile(path, kMaxCatalogBytes, /*follow_last_symlink=*/true);
  // A missing file, an oversized one and a directory all end in the same message.
  if (!body.ok()) return MakeCatalogError(kCouldNotLoad);
  return LoadBytes(body.value());
}

Result<Catalog> Load() {
  // Only the override file or the built-in copy: a catalog found by searching the file system
  // could be planted by anyone able to write a parent directory.
  const char* override_path = std::getenv(kCatalogEnv);
  if (override_path != nullptr && !IsBlank(override_path)) return LoadFile(override_path);
  return LoadBytes(BuiltinCatalogJson());
}

Result<json::Array> Catalog::List(std::string_view kind) const {
  if (kind != "" && kind != "shape" && kind != "lane_set") {
    return MakeCatalogError("template kind must be shape or lane_set", "kind",
                            "Use `workflow templates list --kind shape` or `--kind lane_set`.");
  }
  json::Array out;
  if (kind.empty() || kind == "shape") out.insert(out.end(), shapes.begin(), shapes.end());
  if (kind.empty() || kind == "lane_set") {
    out.insert(out.end(), lane_sets.begin(), lane_sets.end());
  }
  // Stability keeps entries with equal kind and id in file order, which decides the one Get finds.
  // Ids compare by bytes, so "multi_phase" precedes "multi_review_synthesis".
  std::stable_sort(out.begin(), out.end(), [](const json::Value& a, const json::Value& b) {
    std::string ka = TextOf(a, "kind"), kb = TextOf(b, "kind");
    if (ka != kb) return ka < kb;
    return TextOf(a, "template_id") < TextOf(b, "template_id");
  });
  return out;
}

Result<json::Value> Catalog::Get(std::string_view template_id) const {
  // Searching the sorted list lets a lane set win over a shape with the same id, as with "custom"
  // in the built-in catalog; that shape is reachable through List("shape").
  json::Array all = TRY(List(""));
  for (auto& entry : all) {
    const json::Value* id = entry.find("template_id");
    if (id != nullptr && id->is_string() && id->as_string() == template_id) {
      // The entry belongs to the local copy, so moving it out leaves the catalog intact.
      return std::move(entry);
    }
  }
  return MakeCatalogError(Sprintf("unknown workflow template: %s", template_id), "template_id",
                          "Run `corvanel workflow templates list` to see available templates.");
}

}  // namespace corvaneld::workflowtemplates
