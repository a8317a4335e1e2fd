#pragma once
// Database tests that need the daemon's schema: every test database of the binary is cloned
// from a template that ApplyMigrations filled, one template per set of migration files.
// Call once before the first test runs, for example from a namespace-scope initializer in one
// of the binary's test files:
//   const bool kMigrated = (corvaneld::testing::UseMigratedTemplate(), true);
// or from a suite's SetUpTestSuite, handing the result to RestoreTemplateInitializer in its
// TearDownTestSuite.
#include "pgtesting.h"

namespace corvaneld::testing {

// Installs the hook; returns the one it replaces.
TemplateInitializer UseMigratedTemplate();

}  // namespace corvaneld::testing
