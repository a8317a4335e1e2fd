#pragma once
// Database tests of the handler packages run against the daemon's schema: their test databases
// are cloned from a template that the migrations filled, one template per set of migration files.
// Include from *_pgtest.cpp files only; the initializer installs itself before main runs.
#include <string>

#include "base/context.h"
#include "db/migrations.h"
#include "pgtesting.h"

namespace corvaneld::testing {

inline bool InstallMigratedTemplate() {
  std::string fingerprint = "migrations";
  auto sums = db::MigrationSHASet();
  if (sums.ok()) {
    for (const auto& [name, sum] : *sums) fingerprint += " " + name + "=" + sum;
  }
  SetTemplateInitializer(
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

}  // namespace corvaneld::testing
