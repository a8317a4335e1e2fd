// The canonical round trip: whatever the reader accepts, the compact writer writes; reading that
// text back gives the same value and writing it again gives the same bytes. Checked with numbers
// as exact text and as doubles, with and without the HTML escapes, and for the indented writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "fuzz_check.h"

namespace corvaneld::fuzz {
namespace {

// The compact text is one line of printable JSON: every control character escaped, and U+2028
// and U+2029 too (line breaks to JavaScript); "<", ">" and "&" also when asked.
void CheckEscaped(std::string_view text, bool html) {
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    Check(c >= 0x20, "raw control character in compact text", text);
    if (html) Check(c != '<' && c != '>' && c != '&', "raw HTML character in compact text", text);
    if (c == 0xE2 && i + 2 < text.size()) {
      Check(!(static_cast<unsigned char>(text[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
               static_cast<unsigned char>(text[i + 2]) == 0xA9)),
            "raw U+2028 or U+2029 in compact text", text);
    }
  }
}

void RoundTrip(std::string_view input, bool exact) {
  json::ParseOptions mode{exact, false};
  Result<json::Value> v = json::Parse(input, mode);
  if (!v.ok()) return;

  for (bool html : {true, false}) {
    json::WriteOptions w{html};
    Result<std::string> t1 = json::Write(v.value(), w);
    Check(t1.ok(), "accepted value cannot be written", input);
    CheckEscaped(*t1, html);
    Result<json::Value> v2 = json::Parse(*t1, mode);
    Check(v2.ok(), "written text does not read back", *t1);
    Check(v2.value() == v.value(), "written text reads back as another value", *t1);
    Result<std::string> t2 = json::Write(v2.value(), w);
    Check(t2.ok() && *t2 == *t1, "second write differs from the first", *t1);
  }

  Result<std::string> indented = json::WriteIndented(v.value());
  Check(indented.ok(), "accepted value cannot be written indented", input);
  Result<json::Value> v3 = json::Parse(*indented, mode);
  Check(v3.ok() && v3.value() == v.value(), "indented text reads back as another value",
        *indented);

  Result<std::string> hash = json::CanonicalHash(v.value());
  Check(hash.ok() && *hash == base::Sha256Hex(*json::Write(v.value())),
        "canonical hash is not the hash of the canonical text", input);
}

}  // namespace
}  // namespace corvaneld::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvaneld::fuzz::RoundTrip(text, true);
  corvaneld::fuzz::RoundTrip(text, false);
  return 0;
}
