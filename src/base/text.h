#pragma once
// Unicode-aware text rules the daemon applies to request and file text: lower-casing by each
// character's simple case mapping and trimming Unicode white space. Pure functions, safe from any
// thread.
#include <string>
#include <string_view>
#include <vector>

namespace corvaneld::base {

// Each character replaced by its simple lower-case mapping (one character for one, so U+0130
// becomes "i" and the Kelvin sign U+212A "k"); characters without one are kept. Each byte that is
// not part of valid UTF-8 becomes U+FFFD.
std::string SimpleLower(std::string_view text);

// Whether every byte of the text belongs to a valid UTF-8 sequence.
bool ValidUTF8(std::string_view text);

// The text without leading and trailing white space: the ASCII spaces \t \n \v \f \r and " ",
// U+0085, U+00A0 and the Unicode space separators (U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view text);

// A text cut into lines at every "\n"; a "\r" before it stays part of the line. A text without
// any "\n" (the empty text included) is one line.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace corvaneld::base
