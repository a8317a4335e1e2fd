#pragma once
// Shared by the repository database tests: databases cloned from the migrated template, a
// temporary directory for repositories, and request envelopes. Include from *_pgtest.cpp only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "pgtesting.h"
#include "rpc/envelope.h"
#include "testing.h"

namespace corvaneld::repositories::testing {

inline bool InstallMigratedTemplate() {
  std::string fingerprint = "migrations";
  auto sums = db::MigrationSHASet();
  if (sums.ok()) {
    for (const auto& [name, sum] : *sums) fingerprint += " " + name + "=" + sum;
  }
  corvaneld::testing::SetTemplateInitializer(
      [](db::Runner& runner) -> Status {
        Context ctx;
        auto version = db::ApplyMigrations(ctx, runner, "test");
        if (!version.ok()) return std::move(version).error();
        return OkStatus();
      },
      fingerprint);
  return true;
}

inline const bool kMigratedTemplateInstalled = InstallMigratedTemplate();

inline rpc::Envelope Request(const std::string& method, json::Value params,
                             const std::string& token = "") {
  static int counter = 0;
  rpc::Envelope e;
  e.request_id = "req_" + std::to_string(++counter);
  e.method = method;
  e.params = std::move(params);
  e.capability_token = token;
  return e;
}

// The RPC code of a failure ("" for success or a failure that is no RPC error).
template <typename T>
std::string CodeOf(const Result<T>& r) {
  if (r.ok() || r.error().AsRpc() == nullptr) return "";
  return r.error().AsRpc()->code();
}

class RepoDatabaseTest : public corvaneld::testing::TestDatabase {
 protected:
  // A new directory under the test's temporary directory (created with mode 755).
  std::string NewDir(const std::string& name) {
    std::string p = tmp_.Join(name);
    EXPECT_EQ(mkdir(p.c_str(), 0755), 0) << p;
    return p;
  }
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    auto v = runner().QueryScalar(ctx(), sql, args);
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? std::stoll(*v) : -1;
  }
  db::Row RowOf(const std::string& id) {
    auto row = runner().QueryRow(
        ctx(), "SELECT * FROM corvaneld.repositories WHERE repository_id = $1::text", {id});
    EXPECT_TRUE(row.ok()) << id;
    return row.ok() ? *row : db::Row{};
  }

  corvaneld::testing::TempDir tmp_;
};

}  // namespace corvaneld::repositories::testing
