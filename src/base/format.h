#pragma once
// Message formatting with the verbs the daemon's messages use:
//   %s  plain text (a json::Value in its plain form, an Error as its text)
//   %d  decimal integer
//   %q  double-quoted text with backslash escapes for the quote, the backslash, control and
//       non-printable characters
//   %v  a value in its plain form: "<nil>" for an absent value, whole numbers as digits
//   %w  the wrapped failure's text; Errorf keeps that failure as the new error's cause
//   %%  a percent sign
// Safe to call from any thread.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace corvaneld {

class FmtArg {
 public:
  enum class Kind { kText, kInt, kUint, kDouble, kBool, kJson, kError, kNil };
  FmtArg(const char* s) : kind_(s ? Kind::kText : Kind::kNil), text_(s ? s : "") {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), i_(b) {}  // NOLINT
  FmtArg(int i) : kind_(Kind::kInt), i_(i) {}  // NOLINT
  FmtArg(long i) : kind_(Kind::kInt), i_(i) {}  // NOLINT
  FmtArg(long long i) : kind_(Kind::kInt), i_(i) {}  // NOLINT
  FmtArg(unsigned u) : kind_(Kind::kUint), u_(u) {}  // NOLINT
  FmtArg(unsigned long u) : kind_(Kind::kUint), u_(u) {}  // NOLINT
  FmtArg(unsigned long long u) : kind_(Kind::kUint), u_(u) {}  // NOLINT
  FmtArg(double d) : kind_(Kind::kDouble), d_(d) {}  // NOLINT
  FmtArg(const json::Value& v) : kind_(Kind::kJson), json_(&v) {}  // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}  // NOLINT
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const json::Value* json() const { return json_; }
  const Error* error() const { return err_; }

 private:
  Kind kind_;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const json::Value* json_ = nullptr;
  const Error* err_ = nullptr;
};

// Formats `fmt` with `args`; the first Error consumed by %w is stored in *wrapped when non-null.
std::string FormatArgs(std::string_view fmt, std::initializer_list<FmtArg> args,
                       const Error** wrapped = nullptr);

template <typename... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, {FmtArg(args)...});
}

// A plain failure with the formatted text; when %w consumed an Error, it becomes the cause.
template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const Error* wrapped = nullptr;
  std::string text = FormatArgs(fmt, {FmtArg(args)...}, &wrapped);
  if (wrapped != nullptr) return Error::Wrap(std::move(text), *wrapped);
  return Error::Text(std::move(text));
}

// %q of one text.
std::string Quote(std::string_view s);
// %v of a JSON value: "<nil>" for null, numbers as written, texts as they are, lists and objects
// in bracketed plain form.
std::string PlainValue(const json::Value& v);

}  // namespace corvaneld
