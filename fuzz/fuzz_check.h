#pragma once
// The one way a fuzz target reports a broken property: say what broke and on which text, then
// abort so libFuzzer records the input as a finding.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvaneld::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  if (!detail.empty()) {
    // The detail may be long and hold any bytes; a bounded, escaped excerpt is enough.
    std::fputs("  on: ", stderr);
    size_t n = detail.size() < 2000 ? detail.size() : 2000;
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(detail[i]);
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputs(n < detail.size() ? "...\n" : "\n", stderr);
  }
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

}  // namespace corvaneld::fuzz
