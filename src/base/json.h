#pragma once
// The JSON value used for requests, responses, hashes, jsonb arguments and files. A number keeps
// how it came: exact decimal text (requests, files), int64 (made by the daemon) or double (read
// back from jsonb). Objects sort their keys by bytes; records keep their fields in declared order.
// Values are plain data: safe to share read-only between threads.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvaneld {
class Error;
template <typename T>
class Result;
}  // namespace corvaneld

namespace corvaneld::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;
// Fields written in the order given (the response envelope, method entries, key files...).
using Record = std::vector<std::pair<std::string, Value>>;

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject, kRecord };
enum class NumberKind { kText, kInt, kDouble };

// Requests hold millions of these: the integer and the double share their storage.
struct Number {
  NumberKind kind = NumberKind::kInt;
  std::string text;  // kText: the exact decimal text
  union {
    int64_t i = 0;  // kInt
    double d;       // kDouble
  };
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  Value(int i) : v_(IntNumber(i)) {}  // NOLINT
  Value(long i) : v_(IntNumber(i)) {}  // NOLINT
  Value(long long i) : v_(IntNumber(i)) {}  // NOLINT
  Value(unsigned u) : v_(IntNumber(u)) {}  // NOLINT
  Value(double d) : v_(DoubleNumber(d)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}  // NOLINT
  Value(Object o) : v_(std::move(o)) {}  // NOLINT
  Value(Record r) : v_(std::move(r)) {}  // NOLINT

  // A number written as exact decimal text (the caller vouches it is valid JSON number text).
  static Value NumberText(std::string text);
  static Value EmptyArray() { return Value(Array{}); }
  static Value EmptyObject() { return Value(Object{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  bool is_record() const { return type() == Type::kRecord; }
  // Object or record: something with keys.
  bool is_map() const { return is_object() || is_record(); }

  // Accessors; each requires the matching type.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Record& as_record() const { return std::get<Record>(v_); }
  Record& as_record() { return std::get<Record>(v_); }

  // Member lookup on an object or record; nullptr when absent or not a map.
  const Value* find(std::string_view key) const;
  // Member of an object (the value becomes an empty object first when it is null).
  Value& operator[](std::string_view key);
  // Appends to an array (a null value becomes an empty array first).
  void push_back(Value v);

  // Integer view: exact decimal text that parses as int64, an int64, or a double without
  // fraction that converts back to itself. Mirrors the envelope's integer reader.
  bool AsInt64(int64_t* out) const;

  // Deep equality; numbers compare by kind and content, records by their fields in order.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  static Number IntNumber(int64_t i) {
    Number n;
    n.kind = NumberKind::kInt;
    n.i = i;
    return n;
  }
  static Number DoubleNumber(double d) {
    Number n;
    n.kind = NumberKind::kDouble;
    n.d = d;
    return n;
  }
  std::variant<std::monostate, bool, Number, std::string, Array, Object, Record> v_;
};

// Builds an object from key/value pairs: json::Obj({{"a", 1}, {"b", "x"}}).
Value Obj(std::initializer_list<std::pair<const std::string, Value>> members);
// Builds a record (fields kept in the given order).
Value Rec(std::initializer_list<std::pair<std::string, Value>> fields);
Value Arr(std::initializer_list<Value> items);

// Asked for memory while a read builds its values, in steps of some KiB; refusing makes the read
// fail with kErrParseBudget. The asker keeps what it granted until the values are gone.
class MemoryCharge {
 public:
  virtual ~MemoryCharge() = default;
  virtual bool Charge(size_t bytes) = 0;
};
inline constexpr char kErrParseBudget[] = "json: value exceeds the memory budget";

// A floor under what reading `text` with a charge will ask for: every comma outside strings
// separates two values, each of which takes at least one value's room. A quick scan, so a read
// that cannot fit can be refused before any work is spent on it.
size_t MinimumParsedBytes(std::string_view text);

struct ParseOptions {
  // Keep numbers as exact decimal text (requests, files); otherwise read them as doubles
  // (jsonb read back from the database), falling back to exact text when no double holds them.
  bool exact_numbers = true;
  // Read only the first value and ignore whatever follows it.
  bool first_value_only = false;
  // When set, every value the read builds is charged to it before (or, for strings, right after)
  // it is allocated.
  MemoryCharge* charge = nullptr;
  // When set, receives the offset just past the value read (white space after it not included).
  size_t* value_end = nullptr;
};

// Strict RFC 8259 reader. Invalid UTF-8 and lone surrogate escapes become U+FFFD (one per bad
// byte); the last of repeated keys wins; nesting deeper than kMaxDepth is refused.
inline constexpr int kMaxDepth = 512;
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

struct WriteOptions {
  // Write "<", ">" and "&" as \u escapes (everywhere but run archive files).
  bool escape_html = true;
};

// Compact writer: object keys sorted by bytes, records in declared order, the escapes of the
// canonical text. Fails only for NaN and the infinities.
Result<std::string> Write(const Value& v, const WriteOptions& options = {});
// Two-space indented writer for files (no trailing line feed).
Result<std::string> WriteIndented(const Value& v, const WriteOptions& options = {});
// Shortest text of a double that reads back to the same value, plain from 1e-6 to below 1e21.
std::string FormatDouble(double d);

// Takes written text in pieces; false stops the writing.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual bool Put(std::string_view text) = 0;
};
inline constexpr char kErrSinkRefused[] = "json: the writer's sink refused the text";

// Write's compact text given to `sink` in pieces of about 64 KiB (a long string among them), so
// that the whole text never exists at once. A value holding NaN or an infinity fails before
// anything reaches the sink; a refusal of the sink fails with kErrSinkRefused.
Result<void> WriteTo(const Value& v, TextSink& sink, const WriteOptions& options = {});

// SHA-256 (64 lowercase hex digits) of the compact canonical text.
Result<std::string> CanonicalHash(const Value& v);

// Appends `s` as a quoted JSON string with the writers' escapes.
void AppendString(std::string& out, std::string_view s, const WriteOptions& options = {});
// Appends a line feed and the indentation WriteIndented gives a value nested `depth` levels deep.
void AppendNewline(std::string& out, int depth);
// Appends the text FormatDouble gives.
void AppendDouble(std::string& out, double d);

// A document read for one pass over a large file, which it owns: its values lie in a few flat
// arrays, and its strings are spans of the text read (or, when they held escapes or bytes to
// replace, of one buffer of decoded text), so reading and writing it back allocates little. Read
// only. It holds what Parse with exact_numbers false builds: numbers as doubles (exact text when no
// double holds them), object keys sorted by bytes with the last of repeated keys kept, invalid
// UTF-8 replaced. A Ref points at the document object: it is valid while that object lives and
// has not been moved from.
class Flat {
 public:
  class Ref;
  Flat() = default;
  Ref root() const;
  // Bytes of the text read.
  size_t text_size() const { return text_.size(); }

 private:
  friend class FlatReader;
  friend Result<Flat> ParseFlat(std::string text);
  struct Span {
    uint32_t at;
    uint32_t size;
  };
  struct Node {
    union {
      Span span;          // string, text number: the text; array, object: its items or members
      double number = 0;  // a number read as a double
    };
    Type type = Type::kNull;
    // string: decoded (in decoded_ rather than text_); number: kept as text; bool: the value.
    bool flag = false;
  };
  struct Member {
    Span key{};
    bool decoded = false;
    uint32_t value = 0;
  };
  std::string_view Text(Span span, bool decoded) const {
    return std::string_view(decoded ? decoded_ : text_).substr(span.at, span.size);
  }

  std::string text_;
  std::string decoded_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> items_;
  std::vector<Member> members_;
};

// A value of a Flat document, or none (a member that is absent). Cheap to copy; valid while the
// document lives.
class Flat::Ref {
 public:
  Ref() = default;
  explicit operator bool() const { return doc_ != nullptr; }
  // Absent counts as none of these.
  bool is(Type t) const { return doc_ != nullptr && node().type == t; }
  bool is_null() const { return is(Type::kNull); }
  bool is_string() const { return is(Type::kString); }
  bool is_array() const { return is(Type::kArray); }
  bool is_object() const { return is(Type::kObject); }
  // The text of a string (requires one).
  std::string_view as_string() const { return doc_->Text(node().span, node().flag); }
  // Items of an array, members of an object; 0 for anything else.
  size_t size() const;
  Ref item(size_t i) const { return Ref(doc_, doc_->items_[node().span.at + i]); }
  std::string_view key(size_t i) const;
  Ref value(size_t i) const { return Ref(doc_, doc_->members_[node().span.at + i].value); }
  // The member of an object; none when absent or when this is no object.
  Ref find(std::string_view key) const;
  // The value as Parse with exact_numbers false gives it (requires a value).
  Value ToValue() const;
  // Appends the text WriteIndented gives (with HTML escaping) for the value nested `depth` levels
  // deep: its inner lines are indented as at that depth, its first line not at all.
  void AppendIndented(std::string& out, int depth) const;

 private:
  friend class Flat;
  Ref(const Flat* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Node& node() const { return doc_->nodes_[index_]; }
  const Flat* doc_ = nullptr;
  uint32_t index_ = 0;
};

inline Flat::Ref Flat::root() const { return nodes_.empty() ? Ref() : Ref(this, 0); }

// Reads a whole document as Parse with exact_numbers false does, failing where it fails with the
// same message. A text of 2 GiB or more is refused.
Result<Flat> ParseFlat(std::string text);

}  // namespace corvaneld::json
