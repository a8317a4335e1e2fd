#pragma once
// Failures as values. An Error has a kind (plain text, RPC error, no rows, cancelled, database,
// operating system) and may wrap the failure it was built from, so "is, or wraps" questions walk
// the chain. Result<T> carries either a value or an Error. Safe to copy between threads.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/json.h"

namespace corvaneld {

enum class ErrorKind { kText, kRpc, kNoRows, kCancelled, kDatabase, kSystem };

class Error {
 public:
  // A plain failure whose text is `text`.
  static Error Text(std::string text);
  // A client-visible RPC error; its text is the message alone. Details are null when absent.
  // Handlers make it through rpc::NewError, which takes only the named codes of rpc/codes.h.
  static Error Rpc(std::string code, std::string message, json::Value details = json::Value());
  // The single-row read that found nothing: "no rows in result set".
  static Error NoRows();
  // The context ended.
  static Error Cancelled();
  // A database failure with its SQLSTATE (may be empty for connection-level failures).
  static Error Database(std::string sqlstate, std::string text);
  // An operating-system failure; errno is kept so "does not exist" can be asked.
  static Error System(int errnum, std::string text);
  // `text` is the full text of the new failure (usually "what: " + cause.text()); `cause` is kept.
  static Error Wrap(std::string text, Error cause);

  ErrorKind kind() const { return rep_->kind; }
  const std::string& text() const { return rep_->text; }
  const Error* cause() const { return rep_->cause.get(); }

  // RPC fields; meaningful for kind() == kRpc.
  const std::string& code() const { return rep_->code; }
  const json::Value& details() const { return rep_->details; }
  // Exit code of an RPC error: always 10, never sent.
  int exit_code() const { return 10; }
  const std::string& sqlstate() const { return rep_->code; }
  int errnum() const { return rep_->errnum; }

  // The first error in the chain (this one first) of the given kind, or nullptr.
  const Error* Find(ErrorKind kind) const;
  bool Is(ErrorKind kind) const { return Find(kind) != nullptr; }
  // The RPC error this is or wraps, or nullptr.
  const Error* AsRpc() const { return Find(ErrorKind::kRpc); }
  // True when this is, or wraps, an operating-system "no such file or directory".
  bool IsNotExist() const;
  // True when this is, or wraps, `target` itself (a copy of that very value, not merely an error
  // with the same text): how distinguished error values are recognised.
  bool IsValue(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->rep_ == target.rep_) return true;
    }
    return false;
  }

 private:
  struct Rep {
    ErrorKind kind = ErrorKind::kText;
    std::string text;
    std::string code;  // RPC code or SQLSTATE
    json::Value details;
    int errnum = 0;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status OkStatus() { return Status(); }

}  // namespace corvaneld

// TRY(expr): evaluates a Result; on failure returns its Error from the enclosing function,
// otherwise yields the value (nothing for Result<void>).
#define CV_CONCAT_INNER(a, b) a##b
#define CV_CONCAT(a, b) CV_CONCAT_INNER(a, b)
#define TRY(expr)                                              \
  ({                                                           \
    auto&& CV_CONCAT(_cv_try_, __LINE__) = (expr);             \
    if (!CV_CONCAT(_cv_try_, __LINE__).ok())                   \
      return std::move(CV_CONCAT(_cv_try_, __LINE__)).error(); \
    std::move(CV_CONCAT(_cv_try_, __LINE__)).value();          \
  })
