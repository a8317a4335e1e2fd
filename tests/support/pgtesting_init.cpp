#include "pgtesting_init.h"

#include <string>

#include "base/context.h"
#include "db/migrations.h"

namespace corvaneld::testing {

TemplateInitializer UseMigratedTemplate() {
  // The template's name follows the files' sums, so a changed file never reuses a template
  // migrated by older files in a reused cluster.
  std::string fingerprint = "migrations";
  auto sums = db::MigrationSHASet();
  if (sums.ok()) {
    for (const auto& [name, sum] : *sums) fingerprint += " " + name + "=" + sum;
  }
  return SetTemplateInitializer(
      [](db::Runner& runner) -> Status {
        Context ctx;
        auto version = db::ApplyMigrations(ctx, runner, "test");
        if (!version.ok()) return std::move(version).error();
        return OkStatus();
      },
      fingerprint);
}

}  // namespace corvaneld::testing
