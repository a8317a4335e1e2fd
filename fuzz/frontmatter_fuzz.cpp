// A Markdown artifact's bytes through the front-matter reader, the way publishing reads them: the
// block is cut out, parsed line by line, and held to the schema of a kind (the one the input's
// first byte picks; the text is the rest). A
// parse failure must be the plain "invalid line" error, a schema refusal an artifact_error, the
// parsed keys must write as JSON, and each value must have a text form.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "artifacts/frontmatter.h"
#include "base/error.h"
#include "base/json.h"
#include "fuzz_check.h"

namespace corvaneld::fuzz {
namespace {

constexpr std::string_view kInvalidLine = "artifact front matter has invalid line ";

void CheckParsed(std::string_view block, std::string_view input) {
  Result<json::Value> parsed = artifacts::parseFrontMatterBlock(block);
  if (!parsed.ok()) {
    Check(parsed.error().kind() == ErrorKind::kText &&
              std::string_view(parsed.error().text()).starts_with(kInvalidLine),
          "a parse failure is not the invalid-line error", input);
    return;
  }
  Check(parsed->is_map(), "parsed front matter is not an object", input);
  Check(json::Write(*parsed).ok(), "parsed front matter cannot be written", input);
  for (const auto& [key, value] : parsed->as_object()) {
    Check(!key.empty(), "parsed front matter has an empty key", input);
    (void)artifacts::frontMatterText(value);
    (void)artifacts::isNonNegativeIntValue(value);
  }
}

// The kind the text is held to: the schema chosen by the input's first byte.
std::string_view KindFor(uint8_t selector) {
  const auto& schemas = artifacts::frontMatterSchemas();
  auto it = schemas.begin();
  std::advance(it, selector % schemas.size());
  return it->first;
}

void CheckValidated(std::string_view kind, std::string_view text, std::string_view input) {
  Status checked = artifacts::validateArtifactFrontMatter(kind, "notes/file.md", text);
  if (!checked.ok()) {
    const Error* rpc = checked.error().AsRpc();
    Check(rpc != nullptr && rpc->code() == "artifact_error",
          "a front matter refusal is not an artifact_error", input);
  }
}

}  // namespace
}  // namespace corvaneld::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvaneld;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(1);
  auto [block, found] = artifacts::frontMatterBlock(text);
  // Without the fences the whole text is read as a block, so the line grammar is reached either
  // way.
  fuzz::CheckParsed(found ? std::string_view(block) : text, input);
  fuzz::CheckValidated(fuzz::KindFor(data[0]), text, input);
  return 0;
}
