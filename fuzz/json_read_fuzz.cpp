// The JSON reader in its four modes: numbers as exact text or as doubles, the whole document or
// only its first value, and the flat reader. Besides crashes and sanitizer reports it checks that
// the modes agree with each other, that the flat reader reads what the reader reads with numbers
// as doubles (the same acceptance, message, values and indented text), and that the integer
// readers built on the values agree too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "rpc/envelope.h"
#include "workflowauthoring/validate.h"

namespace corvaneld::fuzz {
namespace {

// The envelope's integer reader, the value's own and the workflow's positive-number test must
// see the same integers.
void CheckNumbers(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNumber: {
      int64_t mine = 0;
      bool is_int = v.AsInt64(&mine);
      std::optional<int64_t> env = rpc::intValue(v);
      Check(is_int == env.has_value() && (!is_int || mine == *env),
            "intValue and AsInt64 disagree", v.as_number().text);
      Check(workflowauthoring::PositiveWholeNumber(&v) == (is_int && mine > 0),
            "PositiveWholeNumber disagrees with AsInt64", v.as_number().text);
      return;
    }
    case json::Type::kArray:
      for (const auto& item : v.as_array()) CheckNumbers(item);
      return;
    case json::Type::kObject:
      for (const auto& [k, item] : v.as_object()) CheckNumbers(item);
      return;
    default:
      return;
  }
}

}  // namespace
}  // namespace corvaneld::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvaneld;
  using fuzz::Check;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // [exact_numbers][first_value_only]
  std::optional<Result<json::Value>> r[2][2];
  for (int exact = 0; exact < 2; exact++) {
    for (int first = 0; first < 2; first++) {
      r[exact][first].emplace(json::Parse(text, json::ParseOptions{exact == 1, first == 1}));
    }
  }
  for (int first = 0; first < 2; first++) {
    // How numbers are held never changes which texts are JSON.
    Check(r[0][first]->ok() == r[1][first]->ok(), "number modes disagree on acceptance", text);
  }
  for (int exact = 0; exact < 2; exact++) {
    const Result<json::Value>& whole = *r[exact][0];
    const Result<json::Value>& first = *r[exact][1];
    if (!whole.ok()) continue;
    // A whole document is also its own first value.
    Check(first.ok() && first.value() == whole.value(),
          "first-value mode reads a whole document differently", text);
  }
  const Result<json::Value>& doubles = *r[0][0];
  Result<json::Flat> flat = json::ParseFlat(std::string(text));
  Check(flat.ok() == doubles.ok(), "the flat reader disagrees on acceptance", text);
  if (!doubles.ok()) {
    Check(flat.error().text() == doubles.error().text(), "the flat reader's message differs", text);
  } else {
    Check(flat->root().ToValue() == doubles.value(), "the flat reader reads other values", text);
    std::string indented;
    flat->root().AppendIndented(indented, 0);
    Result<std::string> want = json::WriteIndented(doubles.value());
    Check(want.ok() && indented == want.value(), "the flat document writes other text", text);
  }
  for (int exact = 0; exact < 2; exact++) {
    for (int first = 0; first < 2; first++) {
      const Result<json::Value>& v = *r[exact][first];
      if (!v.ok()) continue;
      Check(json::Write(v.value()).ok(), "a value the reader made cannot be written", text);
      fuzz::CheckNumbers(v.value());
    }
  }
  return 0;
}
