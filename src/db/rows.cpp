/*
 * Converts between libpq's text results, the database layer's Value and Arg types, and JSON.
 * DecodeRows walks a result and has DecodeValue pick a Value kind from each column's type oid.
 * Numerics and time stamps keep the server's text, and are interpreted when TextForm, RFC3339 or
 * ToJson is asked for them. In the other direction, Arg records the kind of a statement argument
 * and Wire renders it for sending. RowToJson and RowsToJson build on ToJson to export whole
 * results.
 */
#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "base/format.h"
#include "db/connection.h"
#include "db/pg_internal.h"

// Statement arguments, row values and the decoding of result columns into them.

namespace corvaneld::db {
namespace internal {
namespace {

// ---- decoding rows ----

constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kJsonOid = 114, kFloat4Oid = 700, kFloat8Oid = 701, kTimestampOid = 1114,
              kTimestamptzOid = 1184, kNumericOid = 1700, kJsonbOid = 3802;

}  // namespace

Result<Value> DecodeValue(const PGresult* r, int row, int col) {
  // Has to come first: PQgetvalue gives an empty string for NULL, which would otherwise look like
  // empty text.
  if (PQgetisnull(r, row, col)) return Value();
  const char* raw = PQgetvalue(r, row, col);
  int len = PQgetlength(r, row, col);
  // The view points into the result's own memory, so whatever a Value keeps is copied out of it.
  std::string_view text(raw, static_cast<size_t>(len));
  switch (PQftype(r, col)) {
    case kBoolOid:
      return Value::Bool(text == "t");
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be consumed: "12x" parses as 12 but stops early, and is refused.
      if (ec != std::errc() || p != text.data() + text.size()) {
        return Error::Text(Sprintf("decode integer column %q", PQfname(r, col)));
      }
      return Value::Int(v);
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      double d = 0;
      // The server writes the special values with these exact spellings; they are matched before
      // the number parser runs.
      if (text == "NaN") {
        d = std::nan("");
      } else if (text == "Infinity") {
        d = HUGE_VAL;
      } else if (text == "-Infinity") {
        d = -HUGE_VAL;
      } else {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec != std::errc() || p != text.data() + text.size()) {
          return Error::Text(Sprintf("decode float column %q", PQfname(r, col)));
        }
      }
      return Value::Double(d);
    }
    case kNumericOid:
      // Kept as text, since a double would round a value with more than about 17 significant
      // digits.
      return Value::Numeric(std::string(text));
    case kByteaOid: {
      size_t n = 0;
      // The text form is escaped, so its length is not the data's: \x6869 is six characters but
      // two bytes, "hi". The buffer belongs to libpq and is released with PQfreemem after the
      // copy.
      unsigned char* b = PQunescapeBytea(reinterpret_cast<const unsigned char*>(raw), &n);
      if (b == nullptr) return Error::Text(Sprintf("decode bytea column %q", PQfname(r, col)));
      std::string bytes(reinterpret_cast<const char*>(b), n);
      PQfreemem(b);
      return Value::Bytes(std::move(bytes));
    }
    case kTimestampOid:
      return Value::Time(std::string(text), false);
    case kTimestamptzOid:
      return Value::Time(std::string(text), true);
    case kJsonOid:
    case kJsonbOid: {
      json::ParseOptions opts;
      opts.exact_numbers = false;
      auto v = json::Parse(text, opts);
      if (!v.ok()) return Errorf("decode json column %q: %w", PQfname(r, col), v.error());
      return Value::Json(std::move(v).value());
    }
    default:
      // A type without a case of its own comes back as the server's text instead of failing.
      return Value::Text(std::string(text));
  }
}

Result<Rows> DecodeRows(const PGresult* r) {
  Rows rows;
  int nrows = PQntuples(r);
  int ncols = PQnfields(r);
  rows.reserve(static_cast<size_t>(nrows));
  for (int i = 0; i < nrows; ++i) {
    Row row;
    for (int j = 0; j < ncols; ++j) {
      // One cell that cannot be decoded fails the whole result. When two columns share a name the
      // later one wins: SELECT 1 AS a, 2 AS a leaves a = 2.
      row.insert_or_assign(PQfname(r, j), TRY(DecodeValue(r, i, j)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Arg.

Arg::Arg(unsigned long u) {
  if (u <= static_cast<unsigned long>(INT64_MAX)) {
    kind_ = Kind::kInt;
    i_ = static_cast<int64_t>(u);
  } else {
    // Values above INT64_MAX, from 9223372036854775808 up, travel as decimal text because i_ is
    // signed and could not hold them.
    kind_ = Kind::kText;
    s_ = std::to_string(u);
  }
}

// Relies on unsigned long being 64 bits wide, as on 64-bit Linux; a narrower one would cut the
// value.
Arg::Arg(unsigned long long u) : Arg(static_cast<unsigned long>(u)) {}

Arg::Arg(const char* s) {
  // A null pointer leaves the argument as default-constructed, while "" becomes a text argument of
  // length zero.
  if (s != nullptr) {
    kind_ = Kind::kText;
    s_ = s;
  }
}

Arg::Arg(const std::optional<std::string>& s) {
  if (s.has_value()) {
    kind_ = Kind::kText;
    s_ = *s;
  }
}

Arg Arg::Bytes(std::string bytes) {
  Arg a;
  a.kind_ = Kind::kBytes;
  a.s_ = std::move(bytes);
  return a;
}

Arg Arg::NullIfEmpty(std::string s) {
  if (s.empty()) return Arg();
  return Arg(std::move(s));
}

namespace {
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Writes the shortest digits that read back as the same double, such as 0.1, well within the 64
  // bytes. No terminating NUL is written, hence the string built from the range.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  return std::string(buf, p);
}
}  // namespace

// NULL and empty text both give "", so a caller must look at the kind to tell them apart. Bytes
// are returned raw, without bytea escaping.
std::string Arg::Wire() const {
  switch (kind_) {
    case Kind::kNull:
      return "";
    case Kind::kBool:
      return i_ != 0 ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kDouble:
      return DoubleText(d_);
    case Kind::kText:
    case Kind::kBytes:
      return s_;
  }
  return s_;
}

// ---------------------------------------------------------------------------------------------
// Value.

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  // Booleans share i_ with integers, which lets operator== treat both in one branch.
  v.i_ = b ? 1 : 0;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  return v;
}
Value Value::Numeric(std::string text) {
  Value v;
  v.kind_ = Kind::kNumeric;
  v.s_ = std::move(text);
  return v;
}
Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.s_ = std::move(s);
  return v;
}
Value Value::Bytes(std::string b) {
  Value v;
  v.kind_ = Kind::kBytes;
  v.s_ = std::move(b);
  return v;
}
Value Value::Time(std::string iso_text, bool with_zone) {
  Value v;
  v.kind_ = Kind::kTime;
  v.s_ = std::move(iso_text);
  // Used here for comparison; RFC3339 reads the offset from the text itself.
  v.with_zone_ = with_zone;
  return v;
}
Value Value::Json(json::Value j) {
  Value v;
  v.kind_ = Kind::kJson;
  v.json_ = std::move(j);
  return v;
}

namespace {
bool Digits(std::string_view s, size_t pos, size_t n) {
  // A string that is too short answers false, so callers may probe before checking the length.
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
}  // namespace

// Rewrites the server's time stamp: "2024-05-01 12:30:00.120000+02" becomes
// "2024-05-01T12:30:00.12+02:00". Text that does not fit the pattern is returned unchanged, not
// reported as an error.
std::string Value::RFC3339() const {
  // ISO text: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM]]".
  const std::string& s = s_;
  // TextForm calls back here for kTime alone, so the two cannot recurse without end.
  if (kind_ != Kind::kTime) return TextForm();
  // The size test precedes the fixed indexes that it protects. "infinity" and years of five digits
  // fail the pattern and keep the server's text.
  if (!(Digits(s, 0, 4) && s.size() >= 19 && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' &&
        Digits(s, 8, 2) && s[10] == ' ' && Digits(s, 11, 2) && s[13] == ':' && Digits(s, 14, 2) &&
        s[16] == ':' && Digits(s, 17, 2))) {
    return s;
  }
  std::string out = s.substr(0, 10) + "T" + s.substr(11, 8);
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // Trailing zeros go: "120000" becomes "12", and "000000" disappears together with its dot.
    std::string frac = s.substr(i + 1, j - i - 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    i = j;
  }
  if (i == s.size()) return out + "Z";  // timestamp without zone: UTC
  if (s[i] != '+' && s[i] != '-') return s;
  std::string_view off = std::string_view(s).substr(i);
  std::string hh, mm = "00";
  // The server leaves out zero minutes, so "+02" takes the default "00", while "+05:30" supplies
  // its own.
  if (off.size() == 3 && Digits(off, 1, 2)) {
    hh = std::string(off.substr(1, 2));
  } else if (off.size() == 6 && Digits(off, 1, 2) && off[3] == ':' && Digits(off, 4, 2)) {
    hh = std::string(off.substr(1, 2));
    mm = std::string(off.substr(4, 2));
  } else {
    return s;  // seconds in the offset, BC dates: no RFC 3339 form
  }
  if (hh == "00" && mm == "00") return out + "Z";
  return out + off[0] + hh + ":" + mm;
}

Result<base::TimePoint> Value::AsTimePoint() const {
  if (kind_ != Kind::kTime) return Error::Text("value is not a time stamp");
  // Text that RFC3339 left unchanged, such as "infinity", goes to the parser as it is.
  return base::ParseRFC3339(RFC3339());
}

std::string Value::TextForm() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return i_ != 0 ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kDouble:
      // The infinities and NaN take the server's spellings instead of going through the JSON
      // formatter.
      return std::isfinite(d_) ? json::FormatDouble(d_) : DoubleText(d_);
    case Kind::kNumeric:
    case Kind::kText:
    case Kind::kBytes:
      return s_;
    case Kind::kTime:
      return RFC3339();
    case Kind::kJson: {
      auto w = json::Write(json_);
      // A document that cannot be written gives an empty string, as the return type carries no
      // error.
      return w.ok() ? w.value() : std::string();
    }
  }
  return s_;
}

json::Value Value::ToJson() const {
  switch (kind_) {
    case Kind::kNull:
      return json::Value();
    case Kind::kBool:
      return json::Value(i_ != 0);
    case Kind::kInt:
      return json::Value(static_cast<long long>(i_));
    case Kind::kDouble:
      return json::Value(d_);
    case Kind::kNumeric:
      // NaN and the infinities are no JSON numbers.
      if (!s_.empty() && (std::isdigit(static_cast<unsigned char>(s_[0])) || s_[0] == '-') &&
          s_.find_first_not_of("0123456789.-e+E") == std::string::npos) {
        // Passing the text on keeps all the digits, as in 12345678901234567890.5; NaN fails the
        // test above and becomes a string.
        return json::Value::NumberText(s_);
      }
      return json::Value(s_);
    case Kind::kText:
      return json::Value(s_);
    case Kind::kBytes:
      // Raw bytes need not be valid UTF-8, which a JSON string requires, so "hi" is exported as
      // "aGk=".
      return json::Value(base::Base64Encode(s_));
    case Kind::kTime:
      return json::Value(RFC3339());
    case Kind::kJson:
      return json_;
  }
  return json::Value();
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are not converted: integer 1 differs from numeric "1" and from true.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
    case Value::Kind::kInt:
      return a.i_ == b.i_;
    case Value::Kind::kDouble:
      // Ordinary floating-point equality, so a NaN value is unequal even to itself.
      return a.d_ == b.d_;
    case Value::Kind::kTime:
      // Compares the text, not the instant: the same moment written with two offsets is unequal.
      return a.s_ == b.s_ && a.with_zone_ == b.with_zone_;
    case Value::Kind::kJson:
      return a.json_ == b.json_;
    default:
      // Numerics land here too and are compared as text, so "1.0" and "1.00" differ.
      return a.s_ == b.s_;
  }
}

json::Value RowToJson(const Row& row) {
  json::Object obj;
  for (const auto& [k, v] : row) obj.emplace(k, v.ToJson());
  return json::Value(std::move(obj));
}

json::Value RowsToJson(const Rows& rows) {
  // With no rows the result is an empty array, not null.
  json::Array arr;
  arr.reserve(rows.size());
  for (const auto& r : rows) arr.push_back(RowToJson(r));
  return json::Value(std::move(arr));
}

}  // namespace corvaneld::db
