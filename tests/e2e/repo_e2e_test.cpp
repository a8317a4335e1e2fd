// Repository registration over the daemon's socket: repo.init against a real object store
// (moto_server on 127.0.0.1; skipped when it is missing) through every outcome of bucket
// provisioning, the path rules with real directories and links, and the registry methods.
// Requests carry the administrator token the daemon writes at its first start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "blob/client.h"
#include "blob/names.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "store_fixture.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

// A missing or non-string field comes back as a placeholder such as "<code absent>" instead of
// crashing the test, so the failed comparison names the field at fault.
std::string Str(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : "<" + std::string(key) + " absent>";
}

// Adds no SetUp of its own, so each test decides how the daemon starts: through Start with or
// without a store, or directly on daemon_ when the start itself is expected to fail.
class RepoE2E : public DaemonTest {
 protected:
  // Starts the daemon (with object storage when `store` is set), says hello and reads the
  // administrator token. Skips when the daemon writes no token file.
  void Start(blob::testing::MotoServer* store) {
    DaemonOptions options;
    // With a null store the environment keeps the defaults of DaemonOptions, which is how the path
    // and registry tests run without object storage.
    if (store != nullptr) options.env = StoreEnv(*store);
    StartWithAdminToken(options);
    ASSERT_NO_FATAL_FAILURE(Connect());
  }

  // repo.init of a new directory under the test's directory.
  json::Value InitNew(const std::string& name, json::Value params) {
    const std::string root = NewDir(name);
    // Replaces any "path" already in params, which is a by-value copy, so the caller's object is
    // untouched.
    params["path"] = root;
    return Raw("repo.init", params);
  }

  // A name can be used once per test, because mkdir fails on an existing directory. A second
  // request for the same directory has to go through Raw with the path, as the retry on "a" does.
  std::string NewDir(const std::string& name) {
    const std::string p = dir_.Join(name);
    EXPECT_EQ(mkdir(p.c_str(), 0755), 0) << p;
    return p;
  }

  void ExpectError(const json::Value& response, const std::string& code,
                   const std::string& message) {
    EXPECT_FALSE(IsOk(response)) << Text(response);
    // Code and message of a refusal are both read from Data(response). The message is compared
    // whole, so a changed wording in the daemon fails here.
    EXPECT_EQ(Str(Data(response), "code"), code) << Text(response);
    EXPECT_EQ(Str(Data(response), "message"), message);
  }
};

class RepoBlobE2E : public RepoE2E {
 protected:
  void SetUp() override {
    RepoE2E::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store and the daemon are touched.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    store_ = blob::testing::SharedMotoServer(&why);
    if (store_ == nullptr) GTEST_SKIP() << why;
    blob::Config cfg = store_->config();
    // The test keeps its own client to the same store, so that it can prepare buckets and inspect
    // them without going through the daemon.
    store_client_ = *blob::Client::New(&cfg);
    Start(store_);
  }

  // Ids (and so default buckets) unique to this process.
  std::string RepoID(const std::string& tag) {
    static int counter = 0;
    // The counter is shared by all tags, so even a repeated tag gives a new id: in process 4242
    // the first call with "a" yields "repo_e2ea4242_1" and a next one with "b" yields
    // "repo_e2eb4242_2".
    return Sprintf("repo_e2e%s%d_%d", tag, getpid(), ++counter);
  }

  std::string Marker(const std::string& bucket) {
    const std::string key(blob::kClaimMarkerKey);
    auto remote = store_client_->RemoteSha256(ctx(), bucket, key);
    if (!remote.ok() || !remote->Exists) return "<none>";
    auto body = store_client_->GetBytes(ctx(), bucket, key, remote->Sha256);
    return body.ok() ? *body : "<unreadable>";
  }

  // The new bucket carries no claim marker; a scenario that needs one calls Provision on it
  // afterwards.
  std::string MakeBucket() {
    static int counter = 0;
    const std::string b = Sprintf("e2e-%d-%d", getpid(), ++counter);
    EXPECT_TRUE(store_client_->CreateBucket(ctx(), b).ok());
    return b;
  }

  blob::testing::MotoServer* store_ = nullptr;
  std::shared_ptr<blob::Client> store_client_;
};

TEST_F(RepoBlobE2E, EveryProvisioningOutcomeThroughRepoInit) {
  EXPECT_NE(daemon_->stderr_text().find("blob storage configured"), std::string::npos);

  // No bucket, creation not allowed.
  {
    const std::string id = RepoID("a");
    // The request below names no bucket, so the expected name is derived from the id with the
    // daemon's own naming function.
    const std::string bucket = blob::DefaultBucketName("", id);
    json::Value r = InitNew("a", json::Obj({{"repository_id", id}}));
    ExpectError(r, "blob_apply_required",
                Sprintf("bucket %q does not exist; re-run adopt with --apply-blob-creation to "
                        "create it",
                        bucket));
    EXPECT_EQ(Text(*Data(r).find("details")), Text(json::Obj({{"bucket", bucket}})));
    // The refusal must come without side effects in the store; otherwise the retry below would
    // meet an existing bucket instead of creating one.
    EXPECT_FALSE(*store_client_->BucketExists(ctx(), bucket));
    // The state directory and the ignore line came first and stay.
    EXPECT_EQ(ReadTestFile(dir_.Join("a/.gitignore")), ".corvanel/\n");

    // No bucket, creation allowed: created and marked.
    json::Value created = Raw("repo.init", json::Obj({{"path", dir_.Join("a")},
                                                      {"repository_id", id},
                                                      {"apply_blob_creation", true}}));
    // This retry uses the same path and id, so it also shows that the directory and ignore line
    // left by the refused attempt do not get in its way.
    ASSERT_TRUE(IsOk(created)) << Text(created);
    EXPECT_EQ(Str(Data(created), "blob_bucket"), bucket);
    // Only the length is checked, since the time differs from run to run. An absent field cannot
    // pass, because its placeholder "<blob_created_at absent>" has 24 characters.
    EXPECT_EQ(Str(Data(created), "blob_created_at").size(), 20u);
    EXPECT_EQ(Marker(bucket), id);
  }
  // An existing bucket whose marker is this repository's id: claimed, nothing written.
  {
    const std::string id = RepoID("b");
    const std::string bucket = MakeBucket();
    // Places the marker from the test's client, so the daemon meets a bucket that is already
    // claimed under this id.
    ASSERT_TRUE(store_client_->Provision(ctx(), bucket, {false, id}).ok());
    const auto before =
        store_client_->RemoteSha256(ctx(), bucket, std::string(blob::kClaimMarkerKey));
    json::Value r = InitNew("b", json::Obj({{"repository_id", id}, {"blob_bucket", bucket}}));
    ASSERT_TRUE(IsOk(r)) << Text(r);
    EXPECT_EQ(Str(Data(r), "blob_bucket"), bucket);
    EXPECT_EQ(Marker(bucket), id);
    // The digest taken before the request must still match, so the daemon has not changed the
    // marker's content.
    EXPECT_EQ(
        store_client_->RemoteSha256(ctx(), bucket, std::string(blob::kClaimMarkerKey))->Sha256,
        before->Sha256);
  }
  // Claimed by another repository.
  {
    const std::string owner = RepoID("owner");
    const std::string bucket = MakeBucket();
    ASSERT_TRUE(store_client_->Provision(ctx(), bucket, {false, owner}).ok());
    const std::string id = RepoID("c");
    // Creation is allowed here on purpose: that permission must not override another repository's
    // claim.
    json::Value r = InitNew(
        "c",
        json::Obj({{"repository_id", id}, {"blob_bucket", bucket}, {"apply_blob_creation", true}}));
    ExpectError(r, "repo_blob_conflict",
                Sprintf("bucket %q is claimed by repository %q; refuse to share storage with %q",
                        bucket, owner, id));
    EXPECT_EQ(Text(*Data(r).find("details")),
              Text(json::Obj({{"bucket", bucket}, {"repository_id", id}})));
    EXPECT_EQ(Marker(bucket), owner);
  }
  // Unmarked, with keys of the daemon's shape.
  {
    const std::string bucket = MakeBucket();
    ASSERT_TRUE(
        store_client_->PutBytes(ctx(), bucket, "runs/r/jobs/j/artifacts/a.md", "", "x").ok());
    json::Value r =
        InitNew("d", json::Obj({{"repository_id", RepoID("d")}, {"blob_bucket", bucket}}));
    ExpectError(r, "repo_blob_conflict",
                Sprintf("bucket %q contains corvanel-shaped keys but no claim marker; refuse to "
                        "overwrite (rename or empty the bucket first)",
                        bucket));
    // A marker left behind by the refusal would turn a retry with the same id into the already
    // claimed case above, which succeeds.
    EXPECT_EQ(Marker(bucket), "<none>");
  }
  // Unmarked, only unrelated objects: claimed.
  {
    const std::string bucket = MakeBucket();
    ASSERT_TRUE(store_client_->PutBytes(ctx(), bucket, "doctor-probe", "", "x").ok());
    const std::string id = RepoID("e");
    json::Value r = InitNew("e", json::Obj({{"repository_id", id}, {"blob_bucket", bucket}}));
    ASSERT_TRUE(IsOk(r)) << Text(r);
    EXPECT_EQ(Marker(bucket), id);
  }
  // Every outcome that failed wrote no registration.
  json::Value listed = Raw("repo.list", json::Obj({}));
  ASSERT_TRUE(IsOk(listed)) << Text(listed);
  // The three are "a" (on its second attempt), "b" and "e"; "c" and "d" were refused.
  EXPECT_EQ(Data(listed).find("repositories")->as_array().size(), 3u);
}

TEST_F(RepoE2E, PathRulesAndRegistryMethods) {
  Start(nullptr);
  EXPECT_EQ(daemon_->stderr_text().find("blob storage configured"), std::string::npos);

  // Paths: ".." refused, a linked parent refused, a missing path reported with its path.
  const std::string root = NewDir("main");
  // The subdirectory has to exist, so that "main/sub/.." would resolve to a real directory and the
  // refusal can only come from the "..".
  ASSERT_EQ(mkdir(dir_.Join("main/sub").c_str(), 0755), 0);
  ExpectError(
      Raw("repo.init", json::Obj({{"path", root + "/sub/.."}, {"repository_id", "repo_m"}})),
      "path_traversal", "repo path traversal is not allowed");
  // The link points at the test's own directory, so "link/main" leads to the existing "main" and
  // only the linked parent can cause the refusal.
  ASSERT_EQ(symlink(dir_.path().c_str(), dir_.Join("link").c_str()), 0);
  ExpectError(
      Raw("repo.init", json::Obj({{"path", dir_.Join("link/main")}, {"repository_id", "repo_m"}})),
      "symlink_refused", "repo registration refuses symlink paths");
  json::Value missing =
      Raw("repo.init", json::Obj({{"path", dir_.Join("nope")}, {"repository_id", "repo_m"}}));
  ExpectError(missing, "repo_not_found", "repo path does not exist");
  EXPECT_EQ(Text(*Data(missing).find("details")), Text(json::Obj({{"path", dir_.Join("nope")}})));

  // "~" is the daemon's home directory.
  ASSERT_EQ(mkdir(dir_.Join("home").c_str(), 0755), 0);
  json::Value home = Raw("repo.init", json::Obj({{"path", "~"}, {"repository_id", "repo_home"}}));
  ASSERT_TRUE(IsOk(home)) << Text(home);
  EXPECT_EQ(Str(Data(home), "repo_root"), dir_.Join("home"));
  // Without object storage the field is left out of the answer altogether.
  EXPECT_EQ(Data(home).find("blob_bucket"), nullptr);

  json::Value init = Raw("repo.init", json::Obj({{"path", root}, {"repository_id", "repo_main"}}));
  ASSERT_TRUE(IsOk(init)) << Text(init);
  // The refused attempts on this directory under "repo_m" left no registration, so it is still
  // free for "repo_main".
  EXPECT_EQ(Text(*Data(init).find("already_registered")), "false");
  EXPECT_EQ(Str(Data(init), "substrate"), "postgres");

  // Gives neither an id nor init: the path alone must find the registration made just before.
  json::Value added = Raw("repo.add", json::Obj({{"path", root}}));
  ASSERT_TRUE(IsOk(added)) << Text(added);
  EXPECT_EQ(Str(Data(added), "repository_id"), "repo_main");
  EXPECT_EQ(Text(*Data(added).find("already_registered")), "true");

  const std::string other = NewDir("other");
  json::Value fresh = Raw("repo.add", json::Obj({{"path", other}, {"init", true}}));
  ASSERT_TRUE(IsOk(fresh)) << Text(fresh);
  const std::string other_id = Str(Data(fresh), "repository_id");

  // The trailing slash must not matter; the path still resolves to the registration made without
  // it.
  json::Value resolved = Raw("repo.resolve", json::Obj({{"path", other + "/"}}));
  ASSERT_TRUE(IsOk(resolved)) << Text(resolved);
  EXPECT_EQ(Str(Data(resolved), "repository_id"), other_id);

  // The "id" parameter accepts a path too. The second removal passes the real id and must report
  // the earlier one instead of failing.
  json::Value removed = Raw("repo.remove", json::Obj({{"id", other}}));
  ASSERT_TRUE(IsOk(removed)) << Text(removed);
  EXPECT_EQ(Str(Data(removed), "state"), "removed");
  EXPECT_NE(Data(removed).find("revoked_capabilities"), nullptr);
  json::Value again = Raw("repo.remove", json::Obj({{"id", other_id}}));
  EXPECT_EQ(Text(*Data(again).find("already_removed")), "true");
  ExpectError(Raw("repo.resolve", json::Obj({{"path", other}})), "repo_not_registered",
              "active repository path is not registered: " + other);

  json::Value listed = Raw("repo.list", json::Obj({}));
  ASSERT_TRUE(IsOk(listed)) << Text(listed);
  const json::Array& repos = Data(listed).find("repositories")->as_array();
  ASSERT_EQ(repos.size(), 3u);
  // Removal keeps the row: the list still holds home, main and other, with other last as the
  // latest registered.
  EXPECT_EQ(Str(repos[2], "state"), "removed");
}

// Several administrators adding the same new repository at the same instant: one registers
// it, every other one is answered as if it had come after.
TEST_F(RepoE2E, ConcurrentAddsOfOnePathAgreeOnOneRegistration) {
  Start(nullptr);
  constexpr int kClients = 8;
  constexpr int kRounds = 12;
  std::vector<std::unique_ptr<Client>> clients;
  // Connecting and greeting happen before the rounds, so the threads compete on repo.add alone.
  for (int i = 0; i < kClients; i++) {
    clients.push_back(std::make_unique<Client>(daemon_->socket_path()));
    ASSERT_TRUE(IsOk(clients.back()->Hello()));
  }
  for (int round = 0; round < kRounds; round++) {
    const std::string root = NewDir("race" + std::to_string(round));
    // The state directory is made beforehand because these adds do not pass init, unlike the add
    // of "other" in the previous test.
    ASSERT_EQ(mkdir((root + "/.corvanel").c_str(), 0700), 0);
    // Sized up front so that each thread writes only its own element through its own client; no
    // lock is needed, and the answers are read after the joins.
    std::vector<json::Value> answers(kClients);
    std::barrier start(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++) {
      threads.emplace_back([&, i] {
        // Holds each thread until all eight have arrived, so that the requests overlap instead of
        // following thread creation.
        start.arrive_and_wait();
        answers[i] = clients[i]->Call("repo.add", json::Obj({{"path", root}}), token_);
      });
    }
    for (auto& t : threads) t.join();
    int fresh = 0;
    std::string id;
    for (const json::Value& a : answers) {
      ASSERT_TRUE(IsOk(a)) << "round " << round << ": " << Text(a);
      const json::Value& d = Data(a);
      // The winner is recognised by the missing field, not by a "false" value as in the answer of
      // repo.init; the other seven must say "true".
      if (d.find("already_registered") == nullptr) {
        fresh++;
      } else {
        EXPECT_EQ(Text(*d.find("already_registered")), "true");
      }
      // The first answer supplies the reference id, and the later ones must agree with it
      // whichever client won.
      if (id.empty()) id = Str(d, "repository_id");
      EXPECT_EQ(Str(d, "repository_id"), id) << "round " << round;
      EXPECT_EQ(Str(d, "repo_root"), root);
    }
    EXPECT_EQ(fresh, 1) << "round " << round;
  }
  json::Value listed = Raw("repo.list", json::Obj({}));
  ASSERT_TRUE(IsOk(listed)) << Text(listed);
  // 12 rounds of 8 clients make 96 adds but only 12 registrations, one for each directory.
  EXPECT_EQ(Data(listed).find("repositories")->as_array().size(), size_t{kRounds});
}

TEST_F(RepoE2E, BadObjectStorageSettingsStopTheStart) {
  DaemonOptions options;
  // An endpoint and a secret key without the access key make the settings incomplete. The secret
  // is a recognisable text, so the captured output can be searched for it.
  options.env = {{"CORVANEL_BLOB_ENDPOINT", "http://127.0.0.1:9"},
                 {"CORVANEL_BLOB_SECRET_KEY", "never-logged-secret"}};
  EXPECT_FALSE(daemon_->Start(options));
  // Waiting for the exit comes before reading stderr, so the search below covers what the daemon
  // wrote up to its end.
  EXPECT_EQ(daemon_->Wait(), 1);
  const std::string err = daemon_->stderr_text();
  EXPECT_NE(err.find("blob client setup: blob config CORVANEL_BLOB_ACCESS_KEY: required when "
                     "CORVANEL_BLOB_ENDPOINT is set"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("never-logged-secret"), std::string::npos);
}

}  // namespace
}  // namespace corvaneld::e2e
