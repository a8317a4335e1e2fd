// An artifact's bytes through the byline readers that publishing and the author check use: the
// candidate bylines of the text, the canonical form of each line and of the first candidate. A
// canonical form is "" or "author: " and the rest, always valid UTF-8; every candidate is a line
// of the text that has a canonical form, and the first author line is the first candidate's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "work/bylines.h"

namespace corvaneld::fuzz {
namespace {

// Text survives a JSON round trip unchanged exactly when it is valid UTF-8: the writer turns each
// bad byte into an escape of U+FFFD.
bool ValidUTF8(const std::string& text) {
  Result<std::string> written = json::Write(json::Value(text));
  if (!written.ok()) return false;
  Result<json::Value> back = json::Parse(*written);
  return back.ok() && back->is_string() && back->as_string() == text;
}

void CheckCanonical(const std::string& form, std::string_view input) {
  if (form.empty()) return;
  Check(std::string_view(form).starts_with("author: "),
        "a canonical byline does not start with \"author: \"", input);
  Check(ValidUTF8(form), "a canonical byline is not valid UTF-8", input);
  Check(work::canonicalBylineForm(form) == form, "a canonical byline changes again", input);
}

}  // namespace
}  // namespace corvaneld::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvaneld;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = base::splitLines(input);
  // Each line alone, up to the 48 first (the readers never look further than the title block).
  for (size_t i = 0; i < lines.size() && i < 48; ++i) {
    fuzz::CheckCanonical(work::canonicalBylineForm(lines[i]), input);
  }
  const std::vector<std::string> candidates = work::markdownTitleBlockAuthorLines(input);
  for (const std::string& candidate : candidates) {
    fuzz::Check(candidate.find('\n') == std::string::npos, "a candidate spans lines", input);
    fuzz::Check(input.find(candidate) != std::string_view::npos,
                "a candidate is not a line of the text", input);
    fuzz::Check(!work::canonicalBylineForm(candidate).empty(), "a candidate is no byline", input);
  }
  const std::string first = work::firstAuthorLine(input);
  fuzz::Check(
      candidates.empty() ? first.empty() : first == work::canonicalBylineForm(candidates.front()),
      "the first author line is not the first candidate's", input);
  return 0;
}
