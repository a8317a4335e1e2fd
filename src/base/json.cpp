/*
 * Reads JSON text into values and writes values back as text. Two readers share one scanner for
 * tokens and syntax errors: one builds a tree of Values and can charge its memory to a budget, the
 * other fills the index-linked arrays of a Flat document. One writer serves compact, indented and
 * streamed output, and the canonical hash is that compact stream fed to SHA-256. A failing step
 * returns false up through the recursion, and the scanner keeps the message and offset of the
 * first failure. Doubles and line breaks go through shared helpers, so trees and Flat documents
 * print alike.
 */
#include "base/json.h"
#include "base/json_memory.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/error.h"
#include "base/memory.h"

namespace corvaneld::json {

// ---------------------------------------------------------------------------------------------
// Value

Value Value::NumberText(std::string text) {
  // The text is stored unchecked and later written out verbatim, so it must already be a valid
  // JSON number.
  Value v;
  Number n;
  n.kind = NumberKind::kText;
  n.text = std::move(text);
  v.v_ = std::move(n);
  return v;
}

// Returns null both for a missing key and for a value that has no members. The pointer leads into
// this value, so it is good only until the member is removed or its container moves its storage.
const Value* Value::find(std::string_view key) const {
  if (const auto* o = std::get_if<Object>(&v_)) {
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }
  if (const auto* r = std::get_if<Record>(&v_)) {
    // The last field of a name wins, as it would when the record is read back.
    const Value* found = nullptr;
    for (const auto& [k, v] : *r) {
      if (k == key) found = &v;
    }
    return found;
  }
  return nullptr;
}

// A null value turns into an object first, so nested members can be built from nothing. A missing
// key is added holding null, in a record at the end, which keeps the field order. For other kinds
// std::get throws std::bad_variant_access. A reference into a record dies when a later append
// makes its vector grow.
Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  if (auto* r = std::get_if<Record>(&v_)) {
    for (auto& [k, v] : *r) {
      if (k == key) return v;
    }
    r->emplace_back(std::string(key), Value());
    return r->back().second;
  }
  Object& o = std::get<Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

// Null becomes an empty array first; any other kind that is not an array makes std::get throw.
void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

namespace {

bool ParseInt64Text(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') return false;
  auto [p, ec] = std::from_chars(b, e, *out, 10);
  // Both checks are needed: ec reports values past the int64 range, such as 9223372036854775808,
  // and p == e refuses text that only begins with an integer, such as 1.5 or 1e3.
  return ec == std::errc() && p == e;
}

}  // namespace

// Gives the number as int64 only when nothing is lost. Do not read *out after false: for the text
// 1.5 the leading 1 has been stored by the time the rest is refused.
bool Value::AsInt64(int64_t* out) const {
  const auto* n = std::get_if<Number>(&v_);
  if (n == nullptr) return false;
  switch (n->kind) {
    case NumberKind::kText:
      return ParseInt64Text(n->text, out);
    case NumberKind::kInt:
      *out = n->i;
      return true;
    case NumberKind::kDouble: {
      double d = n->d;
      // An infinity equals its own truncation, so it needs its own test. Negative zero passes and
      // comes out as 0.
      if (!std::isfinite(d) || d != std::trunc(d)) return false;
      // The range of doubles that convert to int64 and back unchanged.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
      // The upper bound above is exclusive because 2^63 is an exact double yet one more than the
      // largest int64; casting it would be undefined.
      int64_t i = static_cast<int64_t>(d);
      if (static_cast<double>(i) != d) return false;
      *out = i;
      return true;
    }
  }
  return false;
}

// Compares representation, not just meaning. The integer 1, the double 1.0 and the number text "1"
// are three unequal values, as are the texts 1.0 and 1.00. An object never equals a record, and
// records must also agree in field order. A value holding NaN is unequal to itself.
bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return a.as_bool() == b.as_bool();
    case Type::kNumber: {
      const Number& x = a.as_number();
      const Number& y = b.as_number();
      if (x.kind != y.kind) return false;
      switch (x.kind) {
        case NumberKind::kText:
          return x.text == y.text;
        case NumberKind::kInt:
          return x.i == y.i;
        case NumberKind::kDouble:
          return x.d == y.d;
      }
      return false;
    }
    case Type::kString:
      return a.as_string() == b.as_string();
    case Type::kArray:
      return a.as_array() == b.as_array();
    case Type::kObject:
      return a.as_object() == b.as_object();
    case Type::kRecord:
      return a.as_record() == b.as_record();
  }
  return false;
}

// Of a repeated key the last member stays, as when an object is parsed. Members are copied,
// because the elements of an initializer_list are const.
Value Obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  Object o;
  for (const auto& m : members) o.insert_or_assign(m.first, m.second);
  return Value(std::move(o));
}

// Keeps the fields in the order given, repeated names included.
Value Rec(std::initializer_list<std::pair<std::string, Value>> fields) {
  return Value(Record(fields.begin(), fields.end()));
}

Value Arr(std::initializer_list<Value> items) { return Value(Array(items.begin(), items.end())); }

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t ValidUTF8At(std::string_view s, size_t i) {
  // Expects i < s.size(). C0 and C1 could only start overlong forms and F5 to FF would pass
  // U+10FFFF, so they match no range below and give 0, as does a stray continuation byte.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](size_t k) {
    return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // UTF-16 surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Splits the code point into groups of six bits under a lead byte that tells the length: U+20AC
// becomes E2 82 AC. Surrogates are not checked here; the string reader replaces lone ones before
// calling.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------------
// Reader

// What the readers share: the text, the position in it, the first error, and the tokens.
class Scanner {
 protected:
  explicit Scanner(std::string_view text) : s_(text) {}

  Error SyntaxError() const {
    return Error::Text("invalid JSON at offset " + std::to_string(err_pos_) + ": " + err_);
  }

  // Returns false so that a caller can fail and report in one statement. Later calls change
  // nothing, which keeps the offset at the innermost failure while the outer levels unwind.
  bool SetError(const char* what) {
    if (err_.empty()) {
      err_ = what;
      err_pos_ = pos_;
    }
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos_++;
    }
  }

  // substr clips at the end of the text, so a cut-off word such as "tru" compares unequal. What
  // follows the word is not looked at here.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return SetError("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Reads at `at` without moving pos_, so a possible low surrogate can be tried and left in place.
  // *out is written only when all four digits are good.
  bool Hex4(size_t at, uint32_t* out) {
    if (at + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *out = v;
    return true;
  }

  // Expects pos_ at the opening quote and appends to `out` without clearing it; the flat reader
  // relies on that to gather many strings in one buffer. After a failure `out` may hold part of
  // the string.
  bool ParseString(std::string& out) {
    pos_++;  // opening quote
    while (true) {
      // Copy the plain run in one go.
      size_t start = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        pos_++;
      }
      out.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) return SetError("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c < 0x20) return SetError("control character in string");
      if (c >= 0x80) {
        // Invalid bytes are replaced one at a time: E2 82 followed by x gives two replacement
        // characters and then the x.
        size_t n = ValidUTF8At(s_, pos_);
        if (n == 0) {
          out.append(kReplacement);
          pos_++;
        } else {
          out.append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      // Backslash escape.
      if (pos_ + 1 >= s_.size()) return SetError("unterminated escape");
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(pos_, &cp)) return SetError("invalid \\u escape");
          pos_ += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate makes a pair only with a following low one.
            uint32_t lo = 0;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                Hex4(pos_ + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
              pos_ += 6;
              AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
            } else {
              out.append(kReplacement);
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            out.append(kReplacement);
          } else {
            AppendUTF8(out, cp);
          }
          break;
        }
        default:
          return SetError("invalid escape");
      }
    }
  }

  // The object that starts here: `key` reads each key (at its quote), `value` the value after
  // the colon. `depth` is the object's own nesting depth.
  template <typename Key, typename Item>
  bool ObjectBody(int depth, Key&& key, Item&& value) {
    // Each nested container is one more round of recursion, so this limit bounds the stack.
    // Callers pass the enclosing depth plus one, which makes the outermost container depth 1.
    if (depth > kMaxDepth) return SetError("nesting too deep");
    pos_++;  // '{'
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      return true;
    }
    while (true) {
      SkipSpace();
      // This also refuses a trailing comma: after {"a":1, the loop comes back here and finds }
      // instead of a quote.
      if (pos_ >= s_.size() || s_[pos_] != '"') return SetError("expected object key");
      if (!key()) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return SetError("expected ':'");
      pos_++;
      SkipSpace();
      if (!value()) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return SetError("unexpected end of input in object");
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == '}') {
        pos_++;
        return true;
      }
      return SetError("expected ',' or '}'");
    }
  }

  // The array that starts here: `item` reads each item.
  template <typename Item>
  bool ArrayBody(int depth, Item&& item) {
    if (depth > kMaxDepth) return SetError("nesting too deep");
    pos_++;  // '['
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      return true;
    }
    while (true) {
      SkipSpace();
      // After a comma an item must follow. In [1,] the value readers take the ] for the start of a
      // number and fail with "invalid number".
      if (!item()) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return SetError("unexpected end of input in array");
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == ']') {
        pos_++;
        return true;
      }
      return SetError("expected ',' or ']'");
    }
  }

  // Moves past the number that starts here.
  bool ScanNumber() {
    auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '-') pos_++;
    if (!digit(pos_)) return SetError("invalid number");
    // A leading zero ends the integer part. In 01 the scan stops after the 0 and leaves the 1 for
    // the caller to deal with.
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (digit(pos_)) pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      // At least one digit must follow the point, and likewise the exponent mark below, so 1. and
      // 1e+ fail.
      if (!digit(pos_)) return SetError("invalid number");
      while (digit(pos_)) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (!digit(pos_)) return SetError("invalid number");
      while (digit(pos_)) pos_++;
    }
    return true;
  }

  // The double a number's text reads as, when one holds it.
  static bool ReadDouble(std::string_view text, double* d) {
    // from_chars ignores the locale, so the point is always the decimal separator. A value such as
    // 1e400 is reported through ec, and the callers then keep the text instead.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *d);
    return ec == std::errc() && p == text.data() + text.size() && std::isfinite(*d);
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
  size_t err_pos_ = 0;
};

// What the allocator takes beyond a block's own bytes, and the libstdc++ sizes the estimates of
// held memory rest on: a std::string keeps up to 15 bytes inline, a map node holds its links, key
// and value.
constexpr size_t kBlockOverhead = 16;
constexpr size_t kInlineString = 15;
constexpr size_t kMapNode = 32 + sizeof(std::string) + sizeof(Value) + kBlockOverhead;

// The heap block of a string's text, when it has one.
size_t StringBlock(const std::string& s) {
  // The 1 is the terminating NUL: a capacity of 31 counts as 31 + 1 + 16 = 48 bytes.
  return s.capacity() <= kInlineString ? 0 : s.capacity() + 1 + kBlockOverhead;
}

// The blocks `v` holds below its own slot.
size_t HeldBelow(const Value& v) {
  // A value's own slot is counted by whoever holds it: an array's capacity covers its slots,
  // unused ones too, and kMapNode includes the member's Value. The recursion therefore adds only
  // what lies further down, and nothing is counted twice.
  switch (v.type()) {
    case Type::kNumber:
      return StringBlock(v.as_number().text);
    case Type::kString:
      return StringBlock(v.as_string());
    case Type::kArray: {
      const Array& items = v.as_array();
      size_t n = items.capacity() == 0 ? 0 : items.capacity() * sizeof(Value) + kBlockOverhead;
      for (const Value& item : items) n += HeldBelow(item);
      return n;
    }
    case Type::kObject: {
      size_t n = 0;
      for (const auto& [key, member] : v.as_object()) {
        n += kMapNode + StringBlock(key) + HeldBelow(member);
      }
      return n;
    }
    case Type::kRecord: {
      const Record& fields = v.as_record();
      using Field = Record::value_type;
      size_t n = fields.capacity() == 0 ? 0 : fields.capacity() * sizeof(Field) + kBlockOverhead;
      for (const Field& field : fields) n += StringBlock(field.first) + HeldBelow(field.second);
      return n;
    }
    default:
      return 0;
  }
}

// Builds the Value tree by recursive descent. With a charge in the options it keeps used_ at or
// below charged_ by asking for more as values grow, and gives up when the charge refuses. What was
// granted is not handed back here.
class Reader : Scanner {
 public:
  Reader(std::string_view text, const ParseOptions& options) : Scanner(text), opt_(options) {}

  Result<Value> ParseDocument() {
    SkipSpace();
    Value v;
    // The root's slot is counted here; further slots are counted by the container that holds them.
    if (!Use(sizeof(Value)) || !ParseValue(v, 0)) return Fail();
    // Set before the trailing text is examined, so it points right behind the value, ahead of any
    // spaces, and is set even when that text then makes the read fail.
    if (opt_.value_end != nullptr) *opt_.value_end = pos_;
    if (!opt_.first_value_only) {
      SkipSpace();
      if (pos_ != s_.size()) {
        SetError("invalid character after top-level value");
        return Fail();
      }
    }
    return v;
  }

 private:
  static constexpr size_t kChargeStep = 64 * 1024;

  Error Fail() const {
    // Running out of budget also records a scanner error to stop the read, so the flag has to be
    // asked first or the caller would be told of a syntax error.
    if (over_budget_) return Error::Text(kErrParseBudget);
    return SyntaxError();
  }

  // Counts `bytes` more towards the values built so far, asking the charge for more in steps.
  bool Use(size_t bytes) {
    if (opt_.charge == nullptr) return true;
    used_ += bytes;
    if (used_ <= charged_) return true;
    // Asks in steps so that small values do not each call the charge: the first 100 bytes request
    // 65536, and nothing more is asked until used_ passes that. A single larger need asks for its
    // whole shortfall.
    size_t want = std::max(used_ - charged_, kChargeStep);
    if (!opt_.charge->Charge(want)) {
      over_budget_ = true;
      return SetError("memory budget exhausted");
    }
    charged_ += want;
    return true;
  }
  // Bytes given back (a block freed); what was granted stays granted, so the charge covers the
  // read's peak.
  void Unuse(size_t bytes) { used_ -= std::min(bytes, used_); }
  bool UseString(const std::string& s) {
    const size_t block = StringBlock(s);
    return block == 0 || Use(block);
  }
  // `depth` is that of the enclosing container, 0 for the root. `out` is assigned only after a
  // complete read. Any character that starts no other value goes to the number reader, so a stray
  // x is reported as an invalid number.
  bool ParseValue(Value& out, int depth) {
    if (pos_ >= s_.size()) return SetError("unexpected end of input");
    switch (s_[pos_]) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string str;
        if (!ParseString(str) || !UseString(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out = Value();
        return true;
      default:
        return ParseNumber(out);
    }
  }

  bool ParseObject(Value& out, int depth) {
    Object obj;
    std::string key;
    const bool read = ObjectBody(
        depth,
        [&] {
          std::string().swap(key);  // a fresh string, as the charge counts its capacity
          // The node is charged before its value is read. A repeated key is charged again although
          // the map keeps one node for it, so the estimate can run high but the budget still
          // holds.
          return ParseString(key) && Use(kMapNode) && UseString(key);
        },
        [&] {
          Value v;
          if (!ParseValue(v, depth)) return false;
          // A later member of the same name replaces the earlier value.
          obj.insert_or_assign(std::move(key), std::move(v));
          return true;
        });
    if (read) out = Value(std::move(obj));
    return read;
  }

  bool ParseArray(Value& out, int depth) {
    Array arr;
    const bool read = ArrayBody(depth, [&] {
      Value v;
      if (!ParseValue(v, depth)) return false;
      if (arr.size() == arr.capacity()) {
        // push_back moves the values into a block twice the size; both blocks exist until the
        // move is done, and that peak is what is charged.
        size_t old_bytes =
            arr.capacity() == 0 ? 0 : arr.capacity() * sizeof(Value) + kBlockOverhead;
        size_t grown = arr.capacity() == 0 ? 1 : arr.capacity() * 2;
        // Asked before push_back allocates, so a refusal comes before the memory is taken. Growing
        // from 4 slots charges a block of 8 and gives the block of 4 back once the values have
        // moved.
        if (!Use(grown * sizeof(Value) + kBlockOverhead)) return false;
        arr.push_back(std::move(v));
        Unuse(old_bytes);
      } else {
        arr.push_back(std::move(v));
      }
      return true;
    });
    if (read) out = Value(std::move(arr));
    return read;
  }

  bool ParseNumber(Value& out) {
    size_t start = pos_;
    if (!ScanNumber()) return false;
    std::string text(s_.substr(start, pos_ - start));
    if (!UseString(text)) return false;
    // Exact mode keeps the characters as written, so 1.50 and integers with more digits than a
    // double can hold survive being read and written again.
    if (opt_.exact_numbers) {
      out = Value::NumberText(std::move(text));
      return true;
    }
    double d = 0;
    if (ReadDouble(text, &d)) {
      out = Value(d);
    } else {
      // No double holds it (1e400): keep the exact text rather than fail the whole read.
      out = Value::NumberText(std::move(text));
    }
    return true;
  }

  ParseOptions opt_;
  size_t used_ = 0;     // estimated bytes of the values built so far
  size_t charged_ = 0;  // granted by the charge
  bool over_budget_ = false;
};

}  // namespace

// Reads into a Flat document. Containers collect their items and members on stacks shared by
// all levels, and move them into the document's arrays when they close, so each container's
// entries lie together.
class FlatReader : Scanner {
 public:
  // The scanner holds a view of doc.text_, so the text must be in place before construction and
  // must not change while reading.
  explicit FlatReader(Flat& doc) : Scanner(doc.text_), doc_(doc) {}

  bool ParseDocument() {
    // Spans store offsets into the text as uint32_t, so the text length has to stay within that
    // range.
    if (s_.size() >= (size_t{1} << 31)) return SetError("document too large");
    // About what a workflow file needs, so that the arrays rarely grow; they are filled front
    // to back once.
    doc_.nodes_.reserve(s_.size() / 20 + 1);
    // Given right after the reserve, so the hint covers the block before anything is written to
    // it.
    base::AdviseHugePages(doc_.nodes_.data(), doc_.nodes_.capacity() * sizeof(Flat::Node));
    doc_.members_.reserve(s_.size() / 28 + 1);
    base::AdviseHugePages(doc_.members_.data(), doc_.members_.capacity() * sizeof(Flat::Member));
    doc_.items_.reserve(s_.size() / 160 + 1);
    SkipSpace();
    // The first node appended is the root, so the root of a document is node 0.
    uint32_t root = 0;
    if (!ParseValue(root, 0)) return false;
    SkipSpace();
    if (pos_ != s_.size()) return SetError("invalid character after top-level value");
    return true;
  }
  Error Failure() const { return SyntaxError(); }

 private:
  // The reference is good only until the next node is appended, as nodes_ may then move. That is
  // why the parse methods pass indexes around and look a node up again after reading its children.
  Flat::Node& node(uint32_t at) { return doc_.nodes_[at]; }

  // Appends the node before reading what is inside, so a container's index is lower than those of
  // its contents. The node's flag depends on its type: the value of a bool, for a string that its
  // span lies in the decoded buffer, for a number that its text was kept because no double holds
  // it.
  bool ParseValue(uint32_t& out, int depth) {
    if (pos_ >= s_.size()) return SetError("unexpected end of input");
    out = static_cast<uint32_t>(doc_.nodes_.size());
    doc_.nodes_.emplace_back();
    switch (s_[pos_]) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        Flat::Span span;
        bool decoded = false;
        if (!ParseText(span, decoded)) return false;
        node(out).type = Type::kString;
        node(out).span = span;
        node(out).flag = decoded;
        return true;
      }
      case 't':
      case 'f': {
        const bool value = s_[pos_] == 't';
        if (!Literal(value ? "true" : "false")) return false;
        node(out).type = Type::kBool;
        node(out).flag = value;
        return true;
      }
      case 'n':
        // The new node is left as it was constructed; only the word has to be read.
        return Literal("null");
      default: {
        const size_t start = pos_;
        if (!ScanNumber()) return false;
        Flat::Node& n = node(out);
        n.type = Type::kNumber;
        double d = 0;
        if (ReadDouble(s_.substr(start, pos_ - start), &d)) {
          n.number = d;
        } else {
          n.span = Flat::Span{static_cast<uint32_t>(start), static_cast<uint32_t>(pos_ - start)};
          n.flag = true;
        }
        return true;
      }
    }
  }

  // A string that is plain ASCII without escapes is a span of the text; any other is decoded.
  bool ParseText(Flat::Span& span, bool& decoded) {
    size_t end = pos_ + 1;
    while (end < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[end]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      end++;
    }
    // Only a run that reaches its closing quote can be a span of the text. In every other case
    // pos_ is still at the opening quote, and ParseString reads the string again from there,
    // reporting any error.
    if (end < s_.size() && s_[end] == '"') {
      span = Flat::Span{static_cast<uint32_t>(pos_ + 1), static_cast<uint32_t>(end - pos_ - 1)};
      decoded = false;
      pos_ = end + 1;
      return true;
    }
    // The decoded string is found by offset rather than address, because the shared buffer moves
    // as it grows.
    const size_t at = doc_.decoded_.size();
    if (!ParseString(doc_.decoded_)) return false;
    span = Flat::Span{static_cast<uint32_t>(at), static_cast<uint32_t>(doc_.decoded_.size() - at)};
    decoded = true;
    return true;
  }

  bool ParseObject(uint32_t at, int depth) {
    // Entries from `base` up belong to this object. A nested object pushes and removes its own
    // entries before this one pushes the member holding it, so the levels never mix.
    const size_t base = members_.size();
    Flat::Member member;
    const bool read = ObjectBody(
        depth, [&] { return ParseText(member.key, member.decoded); },
        [&] {
          if (!ParseValue(member.value, depth)) return false;
          members_.push_back(member);
          return true;
        });
    if (!read) return false;
    // Sorted by key; of repeated keys the last one read stays.
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    auto key = [&](const Flat::Member& m) { return doc_.Text(m.key, m.decoded); };
    auto before = [&](const Flat::Member& a, const Flat::Member& b) { return key(a) < key(b); };
    // Keys often arrive in order, and then the sort is skipped. When it runs it must be stable,
    // since the loop below takes the last of equal keys to be the last one read.
    if (!std::is_sorted(first, members_.end(), before)) {
      std::stable_sort(first, members_.end(), before);
    }
    auto& out = doc_.members_;
    const size_t begin = out.size();
    for (auto it = first; it != members_.end(); ++it) {
      // The size test keeps the first member from being compared with the last one of another
      // object. With b:1, a:2, b:3 the sorted run is a:2, b:1, b:3, and b:3 overwrites b:1.
      if (out.size() > begin && key(out.back()) == key(*it)) {
        out.back() = *it;
      } else {
        out.push_back(*it);
      }
    }
    members_.resize(base);
    // Looked up only now, because reading the members may have moved nodes_.
    Flat::Node& n = node(at);
    n.type = Type::kObject;
    n.span = Flat::Span{static_cast<uint32_t>(begin), static_cast<uint32_t>(out.size() - begin)};
    return true;
  }

  bool ParseArray(uint32_t at, int depth) {
    const size_t base = items_.size();
    const bool read = ArrayBody(depth, [&] {
      uint32_t item = 0;
      if (!ParseValue(item, depth)) return false;
      items_.push_back(item);
      return true;
    });
    if (!read) return false;
    auto& out = doc_.items_;
    const size_t begin = out.size();
    // Inner arrays close first and are written first. For [[1,2],3] the inner items take entries 0
    // and 1 and the outer ones 2 and 3, so each array is one unbroken span.
    out.insert(out.end(), items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end());
    items_.resize(base);
    Flat::Node& n = node(at);
    n.type = Type::kArray;
    n.span = Flat::Span{static_cast<uint32_t>(begin), static_cast<uint32_t>(out.size() - begin)};
    return true;
  }

  Flat& doc_;
  std::vector<uint32_t> items_;
  std::vector<Flat::Member> members_;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Writer

constexpr char kHex[] = "0123456789abcdef";

// Bytes a string can be copied through unchanged, one table per escaping mode: everything else
// (control characters, the quote, the backslash, non-ASCII and, with HTML escaping, < > &) needs a
// look of its own.
struct PlainBytes {
  bool plain[2][256];
};
constexpr PlainBytes MakePlainBytes() {
  PlainBytes t{};
  for (int html = 0; html < 2; ++html) {
    for (int c = 0; c < 256; ++c) {
      // 0x7F counts as plain and is copied unchanged. Bytes from 0x80 up never do, since they must
      // first be checked as UTF-8.
      t.plain[html][c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
                         !(html && (c == '<' || c == '>' || c == '&'));
    }
  }
  return t;
}
constexpr PlainBytes kPlainBytes = MakePlainBytes();

// The escaped text of `s` without its quotes.
void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  // Alternates between copying a run of plain bytes whole and handling the one byte or sequence
  // that ended it. The text is only appended, so it can follow earlier output directly.
  const bool* plain = kPlainBytes.plain[escape_html ? 1 : 0];
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) i++;
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidUTF8At(s, i);
      if (n == 0) {
        // Written as an escape, once for each invalid byte, so the output is valid UTF-8 whatever
        // the input holds.
        out.append("\\ufffd");
        i++;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // U+2028 and U+2029 are escaped in both modes, because older JavaScript treats them as
        // line ends inside string literals.
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    i++;
  }
}

void WriteString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  AppendEscaped(out, s, escape_html);
  out.push_back('"');
}

// Where a number cannot be written: NaN and the infinities.
bool Encodable(const Value& v) {
  switch (v.type()) {
    case Type::kNumber:
      // Only a double can be NaN or infinite; integers and number text pass. This has to match
      // what WriteNumber refuses, because WriteTo relies on it to tell the two causes of failure
      // apart.
      return v.as_number().kind != NumberKind::kDouble || std::isfinite(v.as_number().d);
    case Type::kArray:
      for (const auto& item : v.as_array()) {
        if (!Encodable(item)) return false;
      }
      return true;
    case Type::kObject:
      for (const auto& [k, item] : v.as_object()) {
        if (!Encodable(item)) return false;
      }
      return true;
    case Type::kRecord:
      for (const auto& [k, item] : v.as_record()) {
        if (!Encodable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Walks a value once, appending to the caller's buffer. Write returns false for a number that
// cannot be encoded or a sink that refuses, without saying which: without a sink it must be the
// number, and with one WriteTo has ruled numbers out beforehand. After false the buffer holds
// partial text.
class Writer {
 public:
  Writer(const WriteOptions& options, bool indent) : opt_(options), indent_(indent) {}

  bool Write(std::string& out, const Value& v, int depth) {
    switch (v.type()) {
      case Type::kNull:
        out.append("null");
        return true;
      case Type::kBool:
        out.append(v.as_bool() ? "true" : "false");
        return true;
      case Type::kNumber:
        return WriteNumber(out, v.as_number());
      case Type::kString:
        return WriteText(out, v.as_string());
      case Type::kArray: {
        const Array& a = v.as_array();
        // Empty containers stay on one line even when indenting.
        if (a.empty()) {
          out.append("[]");
          return true;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : a) {
          if (!first) out.push_back(',');
          first = false;
          Newline(out, depth + 1);
          // Spilling after each item keeps the buffer near kSpillBytes however long the array is;
          // without a sink Spill does nothing.
          if (!Write(out, item, depth + 1) || !Spill(out)) return false;
        }
        Newline(out, depth);
        out.push_back(']');
        return true;
      }
      case Type::kObject:
        return WriteMembers(out, v.as_object(), depth);
      case Type::kRecord:
        return WriteMembers(out, v.as_record(), depth);
    }
    return false;
  }

 private:
  // Serves both member containers. An object comes out in its map's key order, a record in field
  // order with repeated names written again.
  template <typename Members>
  bool WriteMembers(std::string& out, const Members& members, int depth) {
    if (members.empty()) {
      out.append("{}");
      return true;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : members) {
      if (!first) out.push_back(',');
      first = false;
      Newline(out, depth + 1);
      WriteString(out, k, opt_.escape_html);
      out.append(indent_ ? ": " : ":");
      if (!Write(out, item, depth + 1) || !Spill(out)) return false;
    }
    Newline(out, depth);
    out.push_back('}');
    return true;
  }

  void Newline(std::string& out, int depth) {
    if (indent_) AppendNewline(out, depth);
  }

  bool WriteNumber(std::string& out, const Number& n) {
    switch (n.kind) {
      case NumberKind::kText:
        out.append(n.text);
        return true;
      case NumberKind::kInt: {
        // The longest int64, with its sign, takes 20 characters.
        char buf[24];
        auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), n.i);
        out.append(buf, p);
        return true;
      }
      case NumberKind::kDouble:
        if (!std::isfinite(n.d)) return false;
        AppendDouble(out, n.d);
        return true;
    }
    return false;
  }

  // A string; with a sink, a long one goes there in pieces, each cut where no UTF-8 sequence
  // can span it (the bytes on either side of the cut are escaped as they would be whole).
  bool WriteText(std::string& out, std::string_view s) {
    if (sink_ == nullptr || s.size() <= kSpillBytes) {
      WriteString(out, s, opt_.escape_html);
      return true;
    }
    auto continuation = [&](size_t at) {
      return (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
    };
    out.push_back('"');
    while (!s.empty()) {
      size_t cut = std::min(s.size(), kSpillBytes);
      if (cut < s.size()) {
        // Back to the first byte of the sequence the cut falls in; four continuation bytes in a
        // row belong to no sequence that could cross it.
        size_t at = cut;
        // If the bytes at 65536 and 65535 are both continuations, `at` ends on the lead byte at
        // 65534 and the character goes whole into the next piece. Stepping back at most three
        // bytes leaves the cut well above zero, so each round makes progress.
        for (int back = 0; back < 3 && continuation(at); ++back) --at;
        if (!continuation(at)) cut = at;
      }
      AppendEscaped(out, s.substr(0, cut), opt_.escape_html);
      s.remove_prefix(cut);
      if (!Spill(out)) return false;
    }
    out.push_back('"');
    return true;
  }

  // With a sink, text written so far goes there in pieces rather than piling up; false when the
  // sink refuses it.
  bool Spill(std::string& out) {
    // Text below the threshold stays in `out`, so whoever starts a write with a sink must send the
    // remainder at the end.
    if (sink_ == nullptr || out.size() < kSpillBytes) return true;
    if (!sink_->Put(out)) return false;
    out.clear();
    return true;
  }

 public:
  static constexpr size_t kSpillBytes = 64 * 1024;
  // Borrowed, not owned. While it is null all output stays in the caller's buffer.
  TextSink* sink_ = nullptr;

 private:
  WriteOptions opt_;
  bool indent_;
};

Result<std::string> WriteWith(const Value& v, const WriteOptions& options, bool indent) {
  std::string out;
  out.reserve(256);
  Writer w(options, indent);
  if (!w.Write(out, v, 0)) {
    return Error::Text("json: unsupported value: NaN or infinity cannot be encoded");
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Flat

size_t Flat::Ref::size() const {
  // A string or a kept number text also uses its span, so the type is tested first; otherwise its
  // length in bytes would pass for a count of entries.
  const Node& n = node();
  return n.type == Type::kArray || n.type == Type::kObject ? n.span.size : 0;
}

// Needs an object and i below size(). Members lie in key order, not in the order of the text, and
// the view is good only as long as the document.
std::string_view Flat::Ref::key(size_t i) const {
  const Member& m = doc_->members_[node().span.at + i];
  return doc_->Text(m.key, m.decoded);
}

Flat::Ref Flat::Ref::find(std::string_view key) const {
  if (!is_object()) return Ref();
  const Member* first = doc_->members_.data() + node().span.at;
  const Member* last = first + node().span.size;
  // The binary search depends on ParseObject having left the members sorted by this same
  // comparison, without repeated keys.
  const Member* it = std::lower_bound(first, last, key, [&](const Member& m, std::string_view k) {
    return doc_->Text(m.key, m.decoded) < k;
  });
  // lower_bound stops at the first key that is not smaller, which may be a different one: looking
  // for b among a and c lands on c.
  if (it == last || doc_->Text(it->key, it->decoded) != key) return Ref();
  return Ref(doc_, it->value);
}

// Copies everything out, so the result does not depend on the document afterwards. Null gives a
// null Value through the default case.
Value Flat::Ref::ToValue() const {
  const Node& n = node();
  switch (n.type) {
    case Type::kBool:
      return Value(n.flag);
    case Type::kNumber:
      return n.flag ? Value::NumberText(std::string(doc_->Text(n.span, false))) : Value(n.number);
    case Type::kString:
      return Value(as_string());
    case Type::kArray: {
      Array out;
      out.reserve(n.span.size);
      for (size_t i = 0; i < n.span.size; i++) out.push_back(item(i).ToValue());
      return Value(std::move(out));
    }
    case Type::kObject: {
      Object out;
      for (size_t i = 0; i < n.span.size; i++) {
        // The keys are already sorted and unique, so each one belongs at the end and the hint
        // spares a search of the map.
        out.emplace_hint(out.end(), key(i), value(i).ToValue());
      }
      return Value(std::move(out));
    }
    default:
      return Value();
  }
}

// Lays text out as the indenting Writer does with HTML escaping on, without building a tree first.
// A change to the layout in one has to be made in the other for the two to keep matching.
void Flat::Ref::AppendIndented(std::string& out, int depth) const {
  auto newline = [&](int d) { AppendNewline(out, d); };
  const Node& n = node();
  switch (n.type) {
    case Type::kNull:
      out.append("null");
      return;
    case Type::kBool:
      out.append(n.flag ? "true" : "false");
      return;
    case Type::kNumber:
      if (n.flag) {
        out.append(doc_->Text(n.span, false));
      } else {
        AppendDouble(out, n.number);
      }
      return;
    case Type::kString:
      WriteString(out, as_string(), true);
      return;
    case Type::kArray:
    case Type::kObject: {
      const bool object = n.type == Type::kObject;
      if (n.span.size == 0) {
        out.append(object ? "{}" : "[]");
        return;
      }
      out.push_back(object ? '{' : '[');
      for (size_t i = 0; i < n.span.size; i++) {
        if (i > 0) out.push_back(',');
        newline(depth + 1);
        if (object) {
          WriteString(out, key(i), true);
          out.append(": ");
          value(i).AppendIndented(out, depth + 1);
        } else {
          item(i).AppendIndented(out, depth + 1);
        }
      }
      newline(depth);
      out.push_back(object ? '}' : ']');
      return;
    }
    default:
      return;
  }
}

Result<Flat> ParseFlat(std::string text) {
  Flat doc;
  // Moved in before the reader is made, because the reader takes a view of it. Nodes refer to text
  // by offset, so they stay valid when the finished document is moved out.
  doc.text_ = std::move(text);
  FlatReader reader(doc);
  if (!reader.ParseDocument()) return reader.Failure();
  return doc;
}

// A lower bound found without parsing: each comma outside a string separates two entries, so at
// least that many values exist. [1,2,3] has two commas and counts two Values. The syntax is not
// checked.
size_t MinimumParsedBytes(std::string_view text) {
  size_t commas = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      ++commas;
    }
  }
  return commas * sizeof(Value);
}

size_t HeldBytes(const Value& v) { return sizeof(Value) + HeldBelow(v); }

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  Reader r(text, options);
  return r.ParseDocument();
}

// Writes the shortest digits that read back as the same double, in plain form from 1e-6 up to but
// not including 1e21 and with an exponent outside that range. Zero is excepted, as it would
// otherwise fall below the lower limit and get an exponent. The number must be finite; the writers
// refuse others beforehand.
void AppendDouble(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), d,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  if (exp) {
    // "1e-07" -> "1e-7": the exponent without leading zeros.
    char* e = std::find(buf, p, 'e');
    // e + 1 is the sign, so the digits start at e + 2. The loop stops at the last digit, which
    // leaves at least one even if all were zeros.
    if (e != p && e + 2 < p) {
      char* digits = e + 2;
      char* nz = digits;
      while (nz + 1 < p && *nz == '0') nz++;
      p = std::copy(nz, p, digits);
    }
  }
  out.append(buf, p);
}

std::string FormatDouble(double d) {
  std::string s;
  AppendDouble(s, d);
  return s;
}

void AppendNewline(std::string& out, int depth) {
  // A line feed and the indentation of the usual depths, appended in one go.
  static constexpr char kLine[] =
      "\n                                                                ";
  const size_t size = 1 + static_cast<size_t>(depth) * 2;
  // sizeof counts the terminating NUL, so the strict comparison keeps it out of the output. Deeper
  // levels build their spaces instead.
  if (size < sizeof(kLine)) {
    out.append(kLine, size);
  } else {
    out.push_back('\n');
    out.append(size - 1, ' ');
  }
}

void AppendString(std::string& out, std::string_view s, const WriteOptions& options) {
  WriteString(out, s, options.escape_html);
}

Result<std::string> Write(const Value& v, const WriteOptions& options) {
  return WriteWith(v, options, false);
}

Result<std::string> WriteIndented(const Value& v, const WriteOptions& options) {
  return WriteWith(v, options, true);
}

namespace {

// Accepts every piece, so hashing can fail only on a number that cannot be encoded. Where the
// pieces are cut has no effect on the digest.
class HashSink : public TextSink {
 public:
  bool Put(std::string_view text) override {
    hash.Update(text);
    return true;
  }
  base::Sha256Stream hash;
};

}  // namespace

Result<void> WriteTo(const Value& v, TextSink& sink, const WriteOptions& options) {
  // Checked whole before the first byte goes out, so a value that cannot be written leaves the
  // sink untouched.
  if (!Encodable(v)) {
    return Error::Text("json: unsupported value: NaN or infinity cannot be encoded");
  }
  std::string out;
  // The spare bytes leave room for the text that carries the buffer over the threshold, so it
  // seldom has to grow before it is emptied.
  out.reserve(Writer::kSpillBytes + 256);
  Writer w(options, false);
  w.sink_ = &sink;
  // The last Put sends what Spill left below its threshold. Numbers were checked above, so a
  // failure here means the sink refused.
  if (!w.Write(out, v, 0) || !sink.Put(out)) return Error::Text(kErrSinkRefused);
  return Result<void>();
}

// The canonical text is hashed as it is written: a request's params can be megabytes, and the
// hash never needs the whole text at once.
Result<std::string> CanonicalHash(const Value& v) {
  // Objects are written in key order, so {"b":1,"a":2} and {"a":2,"b":1} hash alike. Records hash
  // by field order and number text by its characters, so 1.0 and 1.00 kept as text differ.
  HashSink sink;
  TRY(WriteTo(v, sink));
  return sink.hash.HexDigest();
}

}  // namespace corvaneld::json
