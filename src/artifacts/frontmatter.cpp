/*
 * Cuts the block out of a Markdown payload, parses it line by line into a JSON object and holds
 * that object to a table of checks for its kind. Validation goes through block, parse, listed
 * fields and unknown keys in that order and stops at the first of these to fail. Fixed words are
 * compared in text form, so quoted and bare spellings are equal. The repair stands apart from
 * validation: it puts a constant block before the payload and writes the result over the file that
 * was read.
 */
#include "artifacts/frontmatter.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "runs/artifact_kinds.h"

namespace corvaneld::artifacts {

using runs::isMarkdownPath;

using base::splitLines;
namespace {

// Trimming makes "  ---  " a marker as well.
bool isMarker(std::string_view line) { return base::TrimSpace(line) == "---"; }

std::function<bool(const json::Value&)> equalsValue(std::string expected) {
  return [expected = std::move(expected)](const json::Value& v) {
    return frontMatterText(v) == expected;
  };
}

// The words are copied into the closure because the initializer list's array is gone once the
// table is built, while the check lives as long as the table. A list never matches by its item:
// [accept] has the text "[accept]".
std::function<bool(const json::Value&)> oneOfValue(std::initializer_list<std::string_view> set) {
  std::vector<std::string> members(set.begin(), set.end());
  return [members = std::move(members)](const json::Value& v) {
    return std::find(members.begin(), members.end(), frontMatterText(v)) != members.end();
  };
}

frontMatterField required(std::function<bool(const json::Value&)> check) {
  return {true, std::move(check)};
}
frontMatterField optional(std::function<bool(const json::Value&)> check) {
  return {false, std::move(check)};
}

// Every schema starts with its version text and its kind.
frontMatterSchema schemaOf(const std::string& kind,
                           std::vector<std::pair<std::string, frontMatterField>> further) {
  frontMatterSchema schema;
  // For kind "finding" the text must be "corvanel.finding.v1"; a ".v2" is refused here, before the
  // fields of the kind are looked at.
  schema.fields.emplace_back("schema_version", required(equalsValue("corvanel." + kind + ".v1")));
  schema.fields.emplace_back("artifact_kind", required(equalsValue(kind)));
  for (auto& field : further) schema.fields.push_back(std::move(field));
  return schema;
}

std::map<std::string, frontMatterSchema, std::less<>> buildSchemas() {
  std::map<std::string, frontMatterSchema, std::less<>> schemas;
  auto add = [&](const std::string& kind,
                 std::vector<std::pair<std::string, frontMatterField>> further) {
    schemas.emplace(kind, schemaOf(kind, std::move(further)));
  };
  // isStringValue looks at the parsed type, so "title: 42" is an integer and refused, while a
  // quoted "42" passes. created_at need only be text; its form as a time is not checked.
  add("decision",
      {{"decision_id", required(isStringValue)},
       {"run_id", required(isStringValue)},
       {"owner", required(equalsValue("human"))},
       {"outcome", required(oneOfValue({"accepted", "rejected", "accepted_with_follow_up"}))},
       {"follow_up_required", required(isBoolValue)},
       {"title", required(isStringValue)},
       {"created_at", required(isStringValue)}});
  // Optional means the key may be absent, not that it may be empty: "severity:" parses to empty
  // text, which is not in the set and is refused.
  add("finding",
      {{"verdict_intent",
        required(oneOfValue({"accept", "accept_with_findings", "needs_revision", "reject"}))},
       {"severity", optional(oneOfValue({"info", "low", "medium", "high", "critical"}))},
       {"tags", optional(isStringListValue)}});
  add("findings_ledger", {{"summary_count", required(isNonNegativeIntValue)},
                          {"entries_path", optional(isStringValue)}});
  add("synthesis", {{"inputs", optional(isStringListValue)}});
  add("support_ledger", {{"audited_artifact", required(isStringValue)},
                         {"claim_count", optional(isNonNegativeIntValue)}});
  add("action_item_ledger", {{"source_review_artifact", required(isStringValue)},
                             {"revision_round", required(isNonNegativeIntValue)},
                             {"total_items", optional(isNonNegativeIntValue)}});
  add("harness_improvement_proposal",
      {{"target",
        required(oneOfValue({"prompt", "workflow", "spec", "defaults", "documentation"}))},
       {"expected_benefit", required(isStringValue)},
       {"risk", optional(isStringValue)},
       {"rollback", optional(isStringValue)}});
  return schemas;
}

Error frontMatterError(std::string message) {
  return rpc::NewError(rpc::codes::kArtifactError, std::move(message));
}

// The quote characters a list item loses at both ends.
bool isQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

const std::map<std::string, frontMatterSchema, std::less<>>& frontMatterSchemas() {
  // Built on the first call, which the language makes safe between threads, and never freed, so
  // the returned reference stays valid even during static destruction.
  static const auto* const schemas =
      new std::map<std::string, frontMatterSchema, std::less<>>(buildSchemas());
  return *schemas;
}

bool isStringValue(const json::Value& v) { return v.is_string(); }

bool isBoolValue(const json::Value& v) { return v.is_bool(); }

bool isNonNegativeIntValue(const json::Value& v) {
  if (!v.is_number()) return false;
  const json::Number& n = v.as_number();
  switch (n.kind) {
    case json::NumberKind::kInt:
      return n.i >= 0;
    case json::NumberKind::kDouble: {
      // 2.5 truncates to 2, which differs from 2.5, so it is refused; 2.0 passes. A value that
      // TruncateDouble gives no integer for is refused too.
      auto whole = base::TruncateDouble(n.d);
      return n.d >= 0 && whole.has_value() && static_cast<double>(*whole) == n.d;
    }
    case json::NumberKind::kText: {
      int64_t parsed = 0;
      return base::ParseInt64(n.text, &parsed) == base::IntParse::kOk && parsed >= 0;
    }
  }
  return false;
}

bool isStringListValue(const json::Value& v) {
  if (!v.is_array()) return false;
  // An empty list passes, as no item can fail.
  for (const json::Value& item : v.as_array()) {
    if (!item.is_string()) return false;
  }
  return true;
}

std::string frontMatterText(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_number() && v.as_number().kind == json::NumberKind::kInt) {
    return std::to_string(v.as_number().i);
  }
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const json::Value& item : v.as_array()) {
      // Empty items still get their separator: [a,,b] gives "[a  b]" with two spaces. The text is
      // for comparing and does not show where items end, since one item "a b" and two items "a"
      // and "b" look the same.
      if (!first) out += ' ';
      first = false;
      out += frontMatterText(item);
    }
    return out + "]";
  }
  return PlainValue(v);
}

std::pair<std::string, bool> frontMatterBlock(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  // The marker has to be the very first line; a blank line above it means there is no block.
  if (lines.empty() || !isMarker(lines[0])) return {"", false};
  for (size_t i = 1; i < lines.size(); ++i) {
    // The earliest closing marker ends the block, so a later "---" belongs to the body. Two
    // adjacent markers give an empty block that still counts as found.
    if (!isMarker(lines[i])) continue;
    std::string block;
    for (size_t j = 1; j < i; ++j) {
      if (j > 1) block += '\n';
      block.append(lines[j]);
    }
    return {std::move(block), true};
  }
  return {"", false};
}

Result<json::Value> parseFrontMatterBlock(std::string_view block) {
  json::Value parsed = json::Value::EmptyObject();
  for (std::string_view raw : splitLines(block)) {
    const std::string line = base::TrimSpace(raw);
    // A "#" counts as a comment at the start of the trimmed line only; "title: a # b" keeps the
    // text "a # b".
    if (line.empty() || line.front() == '#') continue;
    // The first colon splits the line, so a value such as 2026-05-01T10:00:00Z keeps its own
    // colons.
    const size_t colon = line.find(':');
    // An empty key stands for both a missing colon and nothing before the colon. Both return
    // below, so colon + 1 is computed from a real position.
    const std::string key =
        colon == std::string::npos ? "" : base::TrimSpace(std::string_view(line).substr(0, colon));
    if (key.empty()) {
      return Error::Text(Sprintf("artifact front matter has invalid line %q", raw));
    }
    parsed[key] = parseFrontMatterValue(base::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return parsed;
}

json::Value parseFrontMatterValue(std::string_view value) {
  const std::string v = base::TrimSpace(value);
  // The size test keeps a lone quote from matching itself as both ends. This case comes before the
  // others so that quoted "true" or "3" stays text; backslashes inside are kept as they are.
  if (v.size() >= 2 && isQuote(v.front()) && v.front() == v.back()) {
    return json::Value(v.substr(1, v.size() - 2));
  }
  if (v == "true") return json::Value(true);
  if (v == "false") return json::Value(false);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') {
    json::Value list = json::Value::EmptyArray();
    const std::string inner = base::TrimSpace(std::string_view(v).substr(1, v.size() - 2));
    if (inner.empty()) return list;
    size_t start = 0;
    for (;;) {
      // Commas split without regard to quotes: ['a,b'] becomes the two items "a" and "b". A
      // trailing comma adds an empty item, so [a,] has two.
      const size_t comma = inner.find(',', start);
      const std::string_view raw = std::string_view(inner).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      std::string item = base::TrimSpace(raw);
      // Each end loses all its quotes, matching or not. An item made of quotes alone ends with b
      // equal to e and becomes empty text.
      size_t b = 0;
      size_t e = item.size();
      while (b < e && isQuote(item[b])) ++b;
      while (e > b && isQuote(item[e - 1])) --e;
      list.push_back(json::Value(item.substr(b, e - b)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return list;
  }
  int64_t number = 0;
  // A number outside the 64-bit range is not kOk and falls through as text; "+3" becomes 3.
  if (base::ParseInt64(v, &number) == base::IntParse::kOk) {
    return json::Value(static_cast<long long>(number));
  }
  return json::Value(v);
}

Status validateArtifactFrontMatter(std::string_view kind, std::string_view path,
                                   std::string_view payload) {
  const auto& schemas = frontMatterSchemas();
  auto schema = schemas.find(kind);
  if (schema == schemas.end() || !isMarkdownPath(path)) return OkStatus();
  auto [block, found] = frontMatterBlock(payload);
  if (!found) return OkStatus();
  auto parsed = parseFrontMatterBlock(block);
  // The parser's error is plain, so it gets the artifact error code here with its text kept.
  if (!parsed.ok()) return frontMatterError(parsed.error().text());
  const json::Object& values = parsed->as_object();
  for (const auto& [key, field] : schema->second.fields) {
    // Listed fields are checked before unknown keys, in schema order, so a block with both a
    // missing field and a stray key reports the missing field.
    auto value = values.find(key);
    if (value == values.end()) {
      if (field.required) {
        return frontMatterError(
            Sprintf("%s artifact front matter missing required field %q", kind, key));
      }
      continue;
    }
    if (!field.check(value->second)) {
      return frontMatterError(Sprintf("%s artifact front matter field %q is invalid", kind, key));
    }
  }
  // Stray keys are gathered first so that one refusal names them all: zeta and alpha give "alpha,
  // zeta".
  std::string unknown;
  for (const auto& [key, value] : values) {  // the object's keys are in byte order
    const auto& fields = schema->second.fields;
    const bool listed = std::any_of(fields.begin(), fields.end(),
                                    [&key = key](const auto& field) { return field.first == key; });
    if (listed) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += key;
  }
  if (!unknown.empty()) {
    return frontMatterError(
        Sprintf("%s artifact front matter has unknown fields: %s", kind, unknown));
  }
  return OkStatus();
}

Result<std::string> ensureRequiredFrontMatter(std::string_view kind, std::string_view path,
                                              std::string_view payload,
                                              const ArtifactFile& source) {
  // These byte tests are narrower than isMarker: a payload opening with "--- " gets the new block,
  // and its old one becomes body text.
  if (kind != "synthesis" || !isMarkdownPath(path) || payload.starts_with("---\n") ||
      payload.starts_with("---\r\n")) {
    return std::string(payload);
  }
  std::string content;
  content.reserve(kSynthesisFrontMatter.size() + payload.size());
  content.append(kSynthesisFrontMatter).append(payload);
  auto root_fd = TRY(base::OpenRoot(source.root));
  // The whole file is replaced by `content`, so the payload must be the full text read from
  // `source`; anything left out of it would be lost from the file.
  Status rewritten = base::RewriteInPlaceBeneath(root_fd.get(), source.rel, content, source.info);
  // A second name of the file may lie outside the repository: the repair would write there too.
  // That is the publisher's file to fix, not a failure of the daemon.
  if (!rewritten.ok()) {
    if (rewritten.error().errnum() == EMLINK) return frontMatterError(rewritten.error().text());
    return std::move(rewritten).error();
  }
  return content;
}

}  // namespace corvaneld::artifacts
