#pragma once
// The fixture of database tests that need object storage: the run engine's fixture plus a
// moto_server store (the test skips without it), a bucket of the test's own recorded as the
// repository's, the client handed to the handler packages, a bent client for the answers no
// real store gives, and objects stored the way another tool would (without the integrity
// metadata). Include from *_pgtest.cpp files only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "artifacts/register.h"
#include "base/format.h"
#include "blob/client.h"
#include "blob/moto_testing.h"
#include "runs/run_fixture_pgtest.h"

namespace corvaneld::runtest {

inline const bool kArtifactsTable = addFixtureTable(artifacts::Bindings());

class StoreTest : public RunEngineTest {
 protected:
  void SetUp() override {
    RunEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    server_ = blob::testing::SharedMotoServer(&why);
    if (server_ == nullptr) GTEST_SKIP() << why;
    config_ = server_->config();
    client_ = *blob::Client::New(&config_);
    static int counter = 0;
    bucket_ = Sprintf("corvanel-store-%d-%d", getpid(), ++counter);
    ASSERT_TRUE(client_->CreateBucket(ctx(), bucket_).ok());
    SetBucket(bucket_);
    UseClient(client_);
  }
  void TearDown() override {
    UseClient(nullptr);
    RunEngineTest::TearDown();
  }

  // The client the artifact room's handlers use (null: the daemon without object storage).
  void UseClient(std::shared_ptr<blob::Client> client) {
    artifacts::setPackageBlobClient(std::move(client));
  }
  // A client of the same store whose answers the test bends, in use from now on.
  std::shared_ptr<blob::testing::BentClient> UseBentClient() {
    auto bent = std::make_shared<blob::testing::BentClient>(config_);
    UseClient(bent);
    return bent;
  }
  void SetBucket(const std::string& bucket) {
    Exec(
        "UPDATE corvaneld.repositories SET blob_bucket = NULLIF($2::text, '') WHERE "
        "repository_id = $1::text",
        {kRepo, bucket});
  }

  // Every key of the bucket, in the store's order, joined by blanks.
  std::string Keys() {
    std::string out;
    auto listed = client_->ListByPrefix(ctx(), bucket_, "");
    EXPECT_TRUE(listed.ok()) << listed.error().text();
    if (!listed.ok()) return "<unlisted>";
    for (const auto& e : *listed) {
      out += (out.empty() ? "" : " ") + e.Key;
    }
    return out;
  }

  // Stores an object without the integrity metadata, as another tool would.
  void PutForeign(const std::string& key, const std::string& body) {
    ASSERT_TRUE(server_->PutObject(bucket_, key, body));
  }

  // The secret key of the store's client: no answer may carry it.
  const std::string& Secret() const { return config_.SecretKey; }

  blob::testing::MotoServer* server_ = nullptr;
  blob::Config config_;
  std::shared_ptr<blob::Client> client_;
  std::string bucket_;
};

}  // namespace corvaneld::runtest
