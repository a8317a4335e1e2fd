#pragma once
// Front matter: the block between two "---" lines at the top of a Markdown artifact, its small
// value grammar (quoted text, booleans, bracketed lists of texts, 64-bit integers, bare text),
// the schema each kind that has one holds it to, and the one repair the daemon makes itself: a
// synthesis file without front matter gets a minimal block. The schema table is built once and
// only read afterwards; every function is safe from any thread.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifacts/files.h"
#include "base/error.h"
#include "base/json.h"

namespace corvaneld::artifacts {

// One key of a schema: whether it must be present, and the check a present value must pass.
struct frontMatterField {
  bool required = false;
  std::function<bool(const json::Value&)> check;
};

// The keys a kind's front matter may hold, in the order they are checked.
struct frontMatterSchema {
  std::vector<std::pair<std::string, frontMatterField>> fields;
};

// The schemas by kind: decision, finding, findings_ledger, synthesis, support_ledger,
// action_item_ledger and harness_improvement_proposal; other kinds have none.
const std::map<std::string, frontMatterSchema, std::less<>>& frontMatterSchemas();

// The checks of a field. A parsed value is text, a boolean, an integer or a list of texts.
bool isStringValue(const json::Value& v);
bool isBoolValue(const json::Value& v);
// An integer of at least 0 (also an integral double or integer number text); text is refused.
bool isNonNegativeIntValue(const json::Value& v);
bool isStringListValue(const json::Value& v);

// The default text form a value is compared in: text as it is, integers in decimal, booleans as
// true/false, a list as "[" + its items joined by single spaces + "]".
std::string frontMatterText(const json::Value& v);

// The lines strictly between a first line that trims to "---" and the next line that does,
// joined with "\n"; not found without both.
std::pair<std::string, bool> frontMatterBlock(std::string_view text);

// The block's keys and values (a later key replaces an earlier one). Blank lines and lines that
// begin with "#" are skipped; any other line without ":" or with an empty key fails with the
// plain error "artifact front matter has invalid line %q" (the line untrimmed).
Result<json::Value> parseFrontMatterBlock(std::string_view block);

// One trimmed value: text between matching quotes, true/false, a bracketed list of texts, a
// signed 64-bit decimal integer, else the text itself.
json::Value parseFrontMatterValue(std::string_view value);

// Holds the payload's front matter to its kind's schema. Passes when the kind has no schema, the
// path is not Markdown, or there is no front matter block. Refusals are artifact_error: the
// parse message, "%s artifact front matter field %q is invalid", "%s artifact front matter
// missing required field %q", "%s artifact front matter has unknown fields: %s".
Status validateArtifactFrontMatter(std::string_view kind, std::string_view path,
                                   std::string_view payload);

// The block a synthesis file without front matter receives (76 bytes).
inline constexpr std::string_view kSynthesisFrontMatter =
    "---\nschema_version: \"corvanel.synthesis.v1\"\nartifact_kind: \"synthesis\"\n---\n\n";

// The content to publish: for a synthesis Markdown file whose payload begins neither with
// "---\n" nor with "---\r\n", the block above followed by the payload, written back over the very
// file it was read from (`source`: same device and inode, no link followed, never created,
// truncated to the new length, mode kept); otherwise the payload unchanged and nothing written.
// A failed rewrite is returned unchanged.
Result<std::string> ensureRequiredFrontMatter(std::string_view kind, std::string_view path,
                                              std::string_view payload, const ArtifactFile& source);

}  // namespace corvaneld::artifacts
