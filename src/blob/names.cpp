/*
 * Builds and checks bucket names and object keys. Free text becomes bucket-safe by being decoded
 * one UTF-8 character at a time, optionally lower-cased, and reduced to letters, digits and single
 * hyphens. DefaultBucketName puts a prefix before such text and trims the result to the bucket
 * limit, while the Validate functions report a violation as an error Status. The key builders end
 * the process on an empty part instead, and they run neither key check, so a caller who needs
 * those applies them to the finished key.
 */
#include "blob/names.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace corvaneld::blob {
namespace {

// Plain range comparisons keep the locale out, and a byte from 0x80 up matches neither range
// whether char is signed or not.
bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

[[noreturn]] void FatalAssertion(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // std::abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// Length of the UTF-8 sequence at s[i], or 1 for a byte that begins none (taken alone, as a
// decoder replaces it), and the code point it encodes (0xFFFD for a bad byte).
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass the
  // ASCII test below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  *rune = 0xFFFD;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 and above would pass 0x10FFFF, so they
  // are refused along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 1;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800) and surrogates. Only the lead byte is
  // consumed, so the bytes after it are decoded again on their own.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  *rune = cp;
  return n;
}

// The lower-case form of one character as far as it matters here: ASCII capitals, and the two
// characters outside ASCII whose lower-case form is an ASCII letter (capital I with dot above
// and the Kelvin sign). Every other character outside ASCII becomes "-" either way.
char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x0130) return 'i';
  if (r == 0x212A) return 'k';
  return r;
}

// A hyphen is written only after a letter or digit, which prevents leading and doubled ones. "--A
// b--" gives "a-b" when lowering and "b" when not, as the capital then counts as a separator.
std::string SanitizeRunes(std::string_view s, bool lower) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    i += DecodeRune(s, i, &r);
    if (lower) r = LowerRune(r);
    // The range test has to come before the narrowing: U+0161 cut to one byte would look like "a".
    if (r < 0x80 && LowerAlnum(static_cast<char>(r))) {
      out += static_cast<char>(r);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace

Status ValidateBucketName(std::string_view name) {
  // Checking the length first also ensures that front() below has a character to read.
  if (name.size() < MinBucketNameLength || name.size() > MaxBucketNameLength) {
    return Errorf("bucket name length %d must be %d-%d chars", name.size(), MinBucketNameLength,
                  MaxBucketNameLength);
  }
  // ^[a-z0-9](?:[a-z0-9]|-(?:[a-z0-9]))*$
  bool ok = LowerAlnum(name.front());
  for (size_t i = 1; ok && i < name.size(); ++i) {
    if (name[i] == '-') {
      // Looking one character ahead catches both a trailing and a doubled hyphen: in "a--b" the
      // hyphen at 1 is followed by another.
      ok = i + 1 < name.size() && LowerAlnum(name[i + 1]);
    } else {
      ok = LowerAlnum(name[i]);
    }
  }
  if (!ok) {
    return Errorf(
        "bucket name %q is not valid (lowercase, digits, hyphens; no leading/trailing/double "
        "hyphens)",
        name);
  }
  return OkStatus();
}

std::string sanitizeForBucket(std::string_view s) { return SanitizeRunes(s, false); }

std::string DefaultBucketName(std::string_view prefix, std::string_view repository_id) {
  std::string id = SanitizeRunes(repository_id, true);
  if (id.empty()) id = "repo";
  std::string name = (prefix.empty() ? std::string("corvanel-") : std::string(prefix)) + id;
  // The cut can expose a hyphen, so trimming comes after it: "corvanel-" plus 53 letters is 62
  // bytes, and a hyphen in place 63 is then dropped.
  if (name.size() > MaxBucketNameLength) name.resize(MaxBucketNameLength);
  size_t start = 0;
  while (start < name.size() && name[start] == '-') ++start;
  size_t end = name.size();
  while (end > start && name[end - 1] == '-') --end;
  return name.substr(start, end - start);
}

Status ValidateObjectKey(std::string_view key) {
  if (key.size() > kMaxObjectKeyBytes) {
    return Errorf("object key is longer than %d bytes", kMaxObjectKeyBytes);
  }
  // Read as unsigned, since UTF-8 bytes held in a signed char would compare below 0x20 and be
  // refused.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return Error::Text("object key holds a control character");
  }
  return OkStatus();
}

Status ValidateKeySegments(std::string_view key) {
  size_t start = 0;
  // The text after the last slash is checked before returning, so "a/" fails on its empty final
  // segment, and so does an empty key.
  for (;;) {
    const size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return Errorf("object key %q has an empty, \".\" or \"..\" path segment", key);
    }
    if (slash == std::string_view::npos) return OkStatus();
    start = slash + 1;
  }
}

std::string ArtifactKey(std::string_view run_id, std::string_view job_id,
                        std::string_view logical_name) {
  if (run_id.empty() || job_id.empty() || logical_name.empty()) {
    FatalAssertion(Sprintf("blob.ArtifactKey requires non-empty parts (run=%q job=%q name=%q)",
                           run_id, job_id, logical_name));
  }
  return Sprintf("runs/%s/jobs/%s/artifacts/%s", run_id, job_id, logical_name);
}

std::string HistoricalDogfoodKey(std::string_view corpus_id, std::string_view rel_path) {
  if (corpus_id.empty() || rel_path.empty()) {
    FatalAssertion(Sprintf("blob.HistoricalDogfoodKey requires non-empty parts (id=%q rel=%q)",
                           corpus_id, rel_path));
  }
  // Each prefix comes off once, in this order: "/./notes/a.md" becomes "notes/a.md", but "././a"
  // keeps "./a", which ValidateKeySegments refuses.
  if (rel_path.starts_with("/")) rel_path.remove_prefix(1);
  if (rel_path.starts_with("./")) rel_path.remove_prefix(2);
  return Sprintf("dogfood-historical/%s/%s", corpus_id, rel_path);
}

}  // namespace corvaneld::blob
