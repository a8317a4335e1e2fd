#pragma once
// A daemon test against the test binary's moto_server (skipped when it cannot run), with a
// client of the store of its own to look at what the daemon stored. Include from test files only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "blob/client.h"
#include "blob/moto_testing.h"
#include "daemon_fixture.h"

namespace corvaneld::e2e {

// The daemon's object-storage settings for `store`.
inline std::map<std::string, std::string> StoreEnv(const blob::testing::MotoServer& store) {
  const blob::Config cfg = store.config();
  return {{"CORVANEL_BLOB_ENDPOINT", store.endpoint()},
          {"CORVANEL_BLOB_ACCESS_KEY", cfg.AccessKey},
          {"CORVANEL_BLOB_SECRET_KEY", cfg.SecretKey}};
}

class StoreDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    store_ = blob::testing::SharedMotoServer(&why);
    if (store_ == nullptr) GTEST_SKIP() << why;
    config_ = store_->config();
    store_client_ = *blob::Client::New(&config_);
  }

  // Daemon options that point it at the store.
  DaemonOptions WithStore() const {
    DaemonOptions options;
    options.env = StoreEnv(*store_);
    return options;
  }

  // Starts the daemon with the store, connects, and initialises the repository at `root` (made
  // here) with a bucket of its own as the one requests name; returns the bucket ("" and a
  // failure of the test when any step fails).
  std::string StartWithStoreRepository(const std::string& repository_id, const std::string& root) {
    StartWithAdminToken(WithStore());
    if (HasFatalFailure()) return "";
    Connect();
    if (HasFatalFailure()) return "";
    repo_id_ = repository_id;
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    json::Value init = Raw("repo.init", json::Obj({{"path", root}, {"apply_blob_creation", true}}));
    EXPECT_TRUE(IsOk(init)) << CanonicalText(init);
    const std::string bucket = Str(init, {"data", "blob_bucket"});
    EXPECT_FALSE(bucket.empty());
    return bucket;
  }

  blob::testing::MotoServer* store_ = nullptr;
  blob::Config config_;
  std::shared_ptr<blob::Client> store_client_;
};

}  // namespace corvaneld::e2e
