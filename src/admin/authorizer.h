#pragma once
// The database authorizer: decides each request from the presented capability token, the
// method's required capability and the request's repository, reading the clients and
// client_capabilities rows and writing nothing. It keeps no state of its own, so the server's
// connection threads call it concurrently; its queries run outside any request's context and
// transaction, so a revocation is seen from the moment it commits.
#include <optional>
#include <string>

#include "base/clock.h"
#include "rpc/server.h"

namespace corvaneld::db {
class Queryer;
}  // namespace corvaneld::db

namespace corvaneld::admin {

class PostgresAuthorizer : public rpc::Authorizer {
 public:
  // `runner` must outlive the authorizer; `clock` null means the system clock.
  explicit PostgresAuthorizer(db::Queryer& runner, const base::Clock* clock = nullptr)
      : runner_(runner), clock_(clock) {}

  // Denial reasons in the order they are decided: schema_invalid (unknown capability),
  // token_missing, token_malformed, token_invalid, internal_error, token_revoked, token_expired,
  // capability_scope_mismatch / capability_missing, internal_error, capability_expired.
  rpc::AuthContext Authorize(const std::optional<std::string>& required_capability,
                             const std::string& repository_id, const std::string& token) override;

 private:
  base::TimePoint now() const;
  db::Queryer& runner_;
  const base::Clock* clock_;
};

}  // namespace corvaneld::admin
