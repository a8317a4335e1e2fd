#pragma once
// A test with a database of its own and a daemon built for it (not yet started). Skips when no
// daemon binary was built. Include from test files only.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {

class DaemonTest : public corvaneld::testing::TestDatabase {
 protected:
  void SetUp() override {
    if (BinaryPath().empty()) GTEST_SKIP() << "CORVANELD_BINARY not set";
    TestDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    daemon_ = std::make_unique<Daemon>(dir_.path(), url());
  }

  // Starts the daemon and reads the administrator token its first start writes.
  void StartWithAdminToken(const DaemonOptions& options = {}) {
    ASSERT_TRUE(daemon_->Start(options)) << daemon_->stderr_text();
    token_ = daemon_->AdminToken();
    ASSERT_EQ(token_.size(), 65u) << "the first start writes the administrator token";
  }

  corvaneld::testing::TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string token_;
};

}  // namespace corvaneld::e2e
