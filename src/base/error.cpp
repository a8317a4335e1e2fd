/*
 * Builds Error values and searches their cause chains. Factories fill a fresh Rep and then share
 * it as const, so copies are cheap and IsValue can tell two errors apart by their Rep, even when
 * the texts match.
 */
#include "base/error.h"

#include <cerrno>

namespace corvaneld {


Error Error::Text(std::string text) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::kText;
  r->text = std::move(text);
  return Error(std::move(r));
}

Error Error::Rpc(std::string code, std::string message, json::Value details) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::kRpc;
  r->text = std::move(message);
  r->code = std::move(code);
  r->details = std::move(details);
  return Error(std::move(r));
}

Error Error::NoRows() {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::kNoRows;
  r->text = "no rows in result set";
  return Error(std::move(r));
}

Error Error::Cancelled() {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::kCancelled;
  r->text = "context canceled";
  return Error(std::move(r));
}

Error Error::Database(std::string sqlstate, std::string text) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::kDatabase;
  r->text = std::move(text);
  // The SQLSTATE shares the field that holds an RPC code, so kind() decides how to read it.
  r->code = std::move(sqlstate);
  return Error(std::move(r));
}

Error Error::System(int errnum, std::string text) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::kSystem;
  r->text = std::move(text);
  r->errnum = errnum;
  return Error(std::move(r));
}

// Only here is a cause set, and the new error is kText; any other kind therefore stands at the end
// of its chain.
Error Error::Wrap(std::string text, Error cause) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::kText;
  r->text = std::move(text);
  r->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(r));
}

// The result points into this chain and must not outlive it.
const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

bool Error::IsNotExist() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kSystem && e->errnum() == ENOENT) return true;
  }
  return false;
}

}  // namespace corvaneld
