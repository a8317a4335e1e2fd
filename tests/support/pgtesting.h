#pragma once
// PostgreSQL test fixture: every test gets a database of its own, cloned from a template that is
// built once per cluster (by whichever test process gets there first) with the installed
// template initializer, and dropped when the test ends. The cluster comes from
// CORVANELD_TEST_DATABASE_URL (scripts/test starts one); without it the tests are skipped.
// Use from the test's own thread.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/connection.h"

namespace corvaneld::testing {

// The hook that fills the template database (for example, applying the migrations). The
// `fingerprint` names what the hook builds (say, the migration files' hashes): each fingerprint
// has a template database of its own, so test binaries with different hooks, and templates left
// by older code in a reused cluster, never mix. Without a hook, test databases start empty.
// Install it before the first test runs (in main or a global test environment).
struct TemplateInitializer {
  std::function<Status(db::Runner&)> init;
  std::string fingerprint;
};
// Installs the hook and returns the one it replaces (for RestoreTemplateInitializer).
TemplateInitializer SetTemplateInitializer(std::function<Status(db::Runner&)> init,
                                           std::string fingerprint = "default");
void RestoreTemplateInitializer(TemplateInitializer previous);

// The test cluster's URL, empty when CORVANELD_TEST_DATABASE_URL is unset.
std::string TestClusterURL();

// `url` (postgres:// or keyword=value form) naming database `dbname` instead of its own.
std::string WithDatabase(const std::string& url, const std::string& dbname);

// Fixture: derive from it (call TestDatabase::SetUp first when overriding SetUp, and return when
// IsSkipped() or HasFatalFailure()).
class TestDatabase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The URL of this test's database.
  const std::string& url() const { return url_; }
  const std::string& database_name() const { return name_; }
  // A pool connected to this test's database.
  db::Pool& pool() { return pool_; }
  db::PoolRunner& runner() { return pool_.runner(); }
  Context& ctx() { return ctx_; }

 private:
  Context ctx_;
  std::string url_;
  std::string name_;
  db::Pool pool_;
  bool created_ = false;
};

}  // namespace corvaneld::testing
