// repo.init against a real database, real directories and, where object storage is involved, a
// real S3-compatible store (moto_server; those tests skip without it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "blob/client.h"
#include "blob/moto_testing.h"
#include "blob/names.h"
#include "fixture_pgtest.h"
#include "repositories/init.h"
#include "repositories/paths.h"
#include "rpc/server.h"

namespace corvaneld::repositories {
namespace {

using corvaneld::testing::ReadTestFile;
using corvaneld::testing::WriteTestFile;
using testing::CodeOf;
using testing::Request;

// Allows admin for the repositories it is given when the token is "tok"; records every call.
class FakeAuthorizer : public rpc::Authorizer {
 public:
  explicit FakeAuthorizer(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  // An absent capability is recorded as an empty word and denied, because an empty optional does
  // not compare equal to "admin". The call is recorded before the decision, so a denied attempt
  // shows up in calls() as well.
  rpc::AuthContext Authorize(const std::optional<std::string>& capability,
                             const std::string& repository_id, const std::string& token) override {
    std::lock_guard<std::mutex> lock(mu_);
    // An entry reads capability, id and token with single blanks between, for example "admin
    // repo_gamma tok"; a test below compares that text literally.
    calls_.push_back(capability.value_or("") + " " + repository_id + " " + token);
    rpc::AuthContext a;
    a.repository_id = repository_id;
    const bool ok = token == "tok" && capability == "admin" &&
                    std::find(allowed_.begin(), allowed_.end(), repository_id) != allowed_.end();
    a.decision = ok ? "allowed" : "denied";
    // RepoInit passes this reason on as its error code: the tests that are denied by this class
    // expect capability_scope_mismatch.
    a.denial_reason = ok ? "" : "capability_scope_mismatch";
    return a;
  }
  // Returns a copy made under the lock, so the caller's comparison does not touch the guarded
  // vector.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::vector<std::string> allowed_;
  // Guards calls_. allowed_ is set in the constructor and only read afterwards.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Fixture for repo.init without object storage. Init() calls RepoInit directly, so the server's
// own check of the caller against the request's repository_id does not take place here; what the
// tests see of authorization is the second check inside RepoInit.
class RepoInitTest : public testing::RepoDatabaseTest {
 protected:
  Result<json::Value> Init(json::Value params, std::shared_ptr<blob::Client> client = nullptr,
                           std::shared_ptr<rpc::Authorizer> authorizer = nullptr,
                           const std::string& token = "tok") {
    InitOptions options;
    options.runner = &runner();
    options.blob_client = std::move(client);
    options.authorizer =
        authorizer ? authorizer : std::make_shared<FakeAuthorizer>(std::vector<std::string>{});
    return RepoInit(ctx(), options, Request("repo.init", std::move(params), token));
  }
};

TEST_F(RepoInitTest, RegistersAndAnswersAgain) {
  const std::string root = NewDir("alpha");
  // The missing newline at the end matters: ensureGitignore has to add one before its own line, or
  // the file would read "node_modules.corvanel/" and ignore neither directory.
  WriteTestFile(root + "/.gitignore", "node_modules");
  const std::string id = "repo_00112233445566778899aabbccddeeff";
  // Both blob parameters are sent without a client. They must have no effect: the expected answer
  // has no bucket members and the blob columns of the row stay null.
  auto r = Init(json::Obj({{"path", root},
                           {"repository_id", id},
                           {"blob_bucket", "ignored-here"},
                           {"apply_blob_creation", true}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Computing the identity after the call is sound, since it is built from the root's device,
  // inode and path, and creating entries inside the directory changes none of them.
  const std::string identity = *repoIdentity(root);
  // The whole answer is compared as written JSON, so an unexpected extra member fails the test
  // just as a missing one does. The 16 must follow latestRepoLocalSchemaVersion when that changes.
  const json::Value want = json::Obj({{"repository_id", id},
                                      {"repo_root", root},
                                      {"repo_identity", identity},
                                      {"state_db_path", root + "/.corvanel"},
                                      {"schema_version", 16},
                                      {"state", "active"},
                                      {"already_registered", false},
                                      {"substrate", "postgres"},
                                      {"sqlite_dependency", false},
                                      {"python_dependency", false},
                                      {"source_import_mode", "none"}});
  EXPECT_EQ(json::Write(*r).value(), json::Write(want).value());
  EXPECT_EQ(ReadTestFile(root + "/.gitignore"), "node_modules\n.corvanel/\n");
  EXPECT_TRUE(base::IsDir(root + "/.corvanel/scratch"));

  db::Row row = RowOf(id);
  // The request had no display_name, so the row is expected to carry the directory's own name.
  EXPECT_EQ(row["display_name"].as_text(), "alpha");
  EXPECT_EQ(row["repo_identity"].as_text(), identity);
  EXPECT_EQ(row["state_db_path"].as_text(), root + "/.corvanel");
  EXPECT_EQ(row["last_schema_version"].as_int(), 16);
  EXPECT_EQ(row["state"].as_text(), "active");
  EXPECT_EQ(row["settings_json"].as_json(), json::Value::EmptyObject());
  EXPECT_FALSE(row["registered_at"].is_null());
  EXPECT_FALSE(row["last_seen_at"].is_null());
  EXPECT_TRUE(row["removed_at"].is_null());
  EXPECT_TRUE(row["blob_bucket"].is_null());
  EXPECT_TRUE(row["blob_created_at"].is_null());

  // Again, by path (display name and id of the request unused) and by id alone.
  for (json::Value params :
       {json::Obj({{"path", root + "/"}, {"repository_id", id}, {"display_name", "other"}}),
        json::Obj({{"repository_id", id}})}) {
    // The first request adds a slash at the end of the path, which must still lead to the same
    // canonical root, and a display name that must not replace the recorded "alpha". The second
    // has no path, so the root in its answer has to come from the row.
    auto again = Init(params);
    ASSERT_TRUE(again.ok()) << again.error().text();
    json::Value w = want;
    w["already_registered"] = true;
    EXPECT_EQ(json::Write(*again).value(), json::Write(w).value());
  }
  // Three successful calls have been made by now, and the ignore line still stands there once.
  EXPECT_EQ(ReadTestFile(root + "/.gitignore"), "node_modules\n.corvanel/\n");
  EXPECT_EQ(RowOf(id)["display_name"].as_text(), "alpha");
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.repositories"), 1);
}

// The table covers requests that fail on their parameters or path. The traversal path is put
// together as plain text, because cleaning it would remove the ".." that the case is about. The
// last case sends repo_root instead of path: if that name were not accepted, the answer would be
// repo_not_registered rather than repo_not_found.
TEST_F(RepoInitTest, Refusals) {
  struct Case {
    const char* name;
    json::Value params;
    std::string code;
    std::string message;
  } cases[] = {
      {"nothing", json::Obj({{"display_name", "x"}}), "schema_invalid",
       "repo.init requires path or repository_id"},
      {"unknown id", json::Obj({{"repository_id", "repo_unknown"}}), "repo_not_registered",
       "repo.init repository_id is not registered"},
      {"empty path counts as absent", json::Obj({{"path", ""}, {"repository_id", "repo_x"}}),
       "repo_not_registered", "repo.init repository_id is not registered"},
      {"traversal", json::Obj({{"path", tmp_.path() + "/../x"}, {"repository_id", "repo_x"}}),
       "path_traversal", "repo path traversal is not allowed"},
      {"missing", json::Obj({{"repo_root", tmp_.Join("missing")}, {"repository_id", "repo_x"}}),
       "repo_not_found", "repo path does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Init(c.params);
    EXPECT_EQ(CodeOf(r), c.code);
    // A call that wrongly succeeds has already failed the code check; the guard keeps error() from
    // being read on a result that holds a value.
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.message);
    }
  }

  // The retired local state: refused before anything is written.
  const std::string old = NewDir("old");
  ASSERT_EQ(mkdir((old + "/.corvanel").c_str(), 0755), 0);
  // This is the path that repoLocalSQLitePath builds, and the refusal must report it in its
  // details.
  WriteTestFile(old + "/.corvanel/state.sqlite3", "SQLite format 3");
  auto r = Init(json::Obj({{"path", old}, {"repository_id", "repo_old"}}));
  EXPECT_EQ(CodeOf(r), "sqlite_retired");
  EXPECT_EQ(r.error().text(),
            "repo.init refuses repo-local SQLite state; register PostgreSQL-backed daemon state "
            "instead");
  EXPECT_EQ(r.error().AsRpc()->details(), json::Obj({{"path", old + "/.corvanel/state.sqlite3"},
                                                     {"sqlite_dependency", false},
                                                     {"python_dependency", false}}));
  // The test itself made .corvanel, so its presence proves nothing. The missing ignore file and
  // scratch directory are what show that initOperationalScratch was not reached.
  EXPECT_FALSE(base::Exists(old + "/.gitignore"));
  EXPECT_FALSE(base::Exists(old + "/.corvanel/scratch"));
  // The count also covers the table above: none of those requests may leave a row.
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.repositories"), 0);
}

// An identity contains the inode number, so a new directory at an old path has the same root but
// another identity. repo.init must not take it for the registered one.
TEST_F(RepoInitTest, ReplacedDirectoryConflictsWithTheLiveRegistration) {
  const std::string root = NewDir("beta");
  ASSERT_TRUE(Init(json::Obj({{"path", root}, {"repository_id", "repo_beta"}})).ok());
  // The old directory lives on elsewhere, so the new one cannot get its inode number.
  ASSERT_EQ(rename(root.c_str(), tmp_.Join("beta-moved").c_str()), 0);
  // The result is not needed: the new directory has the same path as root.
  NewDir("beta");
  auto r = Init(json::Obj({{"path", root}, {"repository_id", "repo_beta2"}}));
  EXPECT_EQ(CodeOf(r), "path_conflict");
  EXPECT_EQ(r.error().text(), "active repository path is occupied by a different repo identity");
  // Refused before anything was written.
  EXPECT_FALSE(base::Exists(root + "/.gitignore"));
  EXPECT_FALSE(base::Exists(root + "/.corvanel"));

  // An id already taken, by a removed registration too, is refused before anything is written.
  ASSERT_TRUE(runner()
                  .Exec(ctx(),
                        "UPDATE corvaneld.repositories SET state = 'removed' WHERE "
                        "repository_id = 'repo_beta'")
                  .ok());
  // With repo_beta marked removed, no live registration holds the path, so the request gets past
  // the check that stopped the previous one. It now fails on the id, which the removed row still
  // occupies; hence the same code with another message.
  auto taken = Init(json::Obj({{"path", root}, {"repository_id", "repo_beta"}}));
  EXPECT_EQ(CodeOf(taken), "path_conflict");
  EXPECT_EQ(taken.error().text(),
            "repository id \"repo_beta\" is already taken by another "
            "registration");
  EXPECT_FALSE(base::Exists(root + "/.gitignore"));
  EXPECT_FALSE(base::Exists(root + "/.corvanel"));
}

// A caller who is admin for one registration names its id with a path of its choosing: every
// refusal comes before the directory is touched.
TEST_F(RepoInitTest, RefusalsLeaveTheDirectoryUntouched) {
  const std::string owned = NewDir("owned");
  const std::string other = NewDir("other");
  ASSERT_TRUE(Init(json::Obj({{"path", owned}, {"repository_id", "repo_owned"}})).ok());
  // Registered by someone else; its directory has no state directory of its own yet.
  ASSERT_TRUE(runner()
                  .Exec(ctx(),
                        "INSERT INTO corvaneld.repositories (repository_id, repo_identity, "
                        "repo_root, state_db_path, display_name, registered_at, "
                        "last_schema_version, state) VALUES ('repo_theirs', $1::text, $2::text, "
                        "'', 'theirs', now(), 16, 'active')",
                        {*repoIdentity(other), other})
                  .ok());
  const std::string victim = NewDir("victim");
  // The file has content, so both an added line and a rewrite would show in the comparison below.
  WriteTestFile(victim + "/.gitignore", "build/");
  // Both cases send repo_owned, the one id this caller administers, so the refusals cannot be put
  // down to the id in the request.
  auto admin = std::make_shared<FakeAuthorizer>(std::vector<std::string>{"repo_owned"});

  struct Case {
    const char* name;
    std::string path;
    std::string code;
    std::string message;
  } cases[] = {
      {"an id registered for another path", victim, "path_conflict",
       "repository id \"repo_owned\" is already taken by another registration"},
      {"a path registered under an id the caller does not administer", other,
       "capability_scope_mismatch", "daemon RPC authorization failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadTestFile(c.path + "/.gitignore");
    // In the first case no registration has the path, and the request fails because its id belongs
    // to `owned`. In the second the path leads to repo_theirs, and the second authorization is
    // made for that id and denied.
    auto r = Init(json::Obj({{"path", c.path}, {"repository_id", "repo_owned"}}), nullptr, admin);
    EXPECT_EQ(CodeOf(r), c.code);
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.message);
    }
    EXPECT_EQ(ReadTestFile(c.path + "/.gitignore"), before);
    EXPECT_FALSE(base::Exists(c.path + "/.corvanel"));
  }
  // The two rows are repo_owned and the inserted repo_theirs; neither refusal added one.
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.repositories"), 2);
}

TEST_F(RepoInitTest, AnotherRegistrationIsAnsweredOnlyToItsAdmins) {
  const std::string root = NewDir("gamma");
  ASSERT_TRUE(Init(json::Obj({{"path", root}, {"repository_id", "repo_gamma"}})).ok());

  // Authorized for repo_other, the caller names gamma's path: gamma is not disclosed.
  auto deny = std::make_shared<FakeAuthorizer>(std::vector<std::string>{"repo_other"});
  auto r = Init(json::Obj({{"path", root}, {"repository_id", "repo_other"}}), nullptr, deny);
  EXPECT_EQ(CodeOf(r), "capability_scope_mismatch");
  EXPECT_EQ(r.error().text(), "daemon RPC authorization failed");
  // There is exactly one check, and it names the id found through the path, not the repo_other
  // that was sent. Checking the request's id again would have allowed this caller.
  EXPECT_EQ(deny->calls(), std::vector<std::string>{"admin repo_gamma tok"});

  // Without an authorizer such a request is denied too.
  InitOptions bare;
  // The options are built by hand because Init() replaces a null authorizer with a fake one.
  bare.runner = &runner();
  auto none = RepoInit(
      ctx(), bare, Request("repo.init", json::Obj({{"path", root}, {"repository_id", "repo_x"}})));
  EXPECT_EQ(CodeOf(none), "capability_missing");

  // A token that holds admin for gamma as well gets the answer.
  auto allow = std::make_shared<FakeAuthorizer>(std::vector<std::string>{"repo_gamma"});
  // The list holds repo_gamma but not repo_other, so the second check depends on the
  // registration's id alone. The answer must name that id too, not the one in the request.
  auto ok = Init(json::Obj({{"path", root}, {"repository_id", "repo_other"}}), nullptr, allow);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok->find("repository_id"), json::Value("repo_gamma"));
  EXPECT_EQ(*ok->find("already_registered"), json::Value(true));
  // The request's own registration needs no second check.
  auto own = Init(json::Obj({{"path", root}, {"repository_id", "repo_gamma"}}), nullptr, deny);
  EXPECT_TRUE(own.ok());
}

// ---- With object storage -------------------------------------------------------------------

class RepoInitBlobTest : public RepoInitTest {
 protected:
  void SetUp() override {
    RepoInitTest::SetUp();
    // GTEST_SKIP and the ASSERT macros return only from the function they stand in. After a skip
    // or fatal failure in the base SetUp, control still comes back here, and without this line the
    // store would be fetched for a test that is not going to run.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    server_ = blob::testing::SharedMotoServer(&why);
    if (server_ == nullptr) GTEST_SKIP() << why;
    blob::Config cfg = server_->config();
    client_ = *blob::Client::New(&cfg);
  }
  // Repository ids unique to this process, so buckets never collide between test runs.
  std::string RepoID(const std::string& tag) {
    // The process id separates runs and the counter separates calls within one: with process id
    // 4242, a first call with "delta" gives "repo_delta4242_1".
    static int counter = 0;
    return Sprintf("repo_%s%d_%d", tag, getpid(), ++counter);
  }
  // Shared between tests and not released here; client_ is made anew for each test.
  blob::testing::MotoServer* server_ = nullptr;
  std::shared_ptr<blob::Client> client_;
};

// Takes one directory and id through three calls: refused for lack of permission to create the
// bucket, then registered with a new bucket, then answered from the row.
TEST_F(RepoInitBlobTest, DefaultBucketCreatedOnlyWhenAllowed) {
  const std::string root = NewDir("delta");
  const std::string id = RepoID("delta");
  const std::string bucket = blob::DefaultBucketName("", id);
  ASSERT_EQ(bucket, "corvanel-" + blob::sanitizeForBucket(id));

  auto refused = Init(json::Obj({{"path", root}, {"repository_id", id}}), client_);
  EXPECT_EQ(CodeOf(refused), "blob_apply_required");
  EXPECT_EQ(refused.error().text(),
            Sprintf("bucket %q does not exist; re-run adopt with --apply-blob-creation to create "
                    "it",
                    bucket));
  EXPECT_EQ(refused.error().AsRpc()->details(), json::Obj({{"bucket", bucket}}));
  // Unlike the path_conflict refusals, this one comes after the directory has been prepared.
  // Scratch and the ignore line stay behind without a row, and the next call must succeed from
  // that state.
  EXPECT_TRUE(base::IsDir(root + "/.corvanel/scratch"));
  EXPECT_EQ(ReadTestFile(root + "/.gitignore"), ".corvanel/\n");
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.repositories"), 0);

  const auto before = base::DefaultClock().Now();
  // The flag is the text "Yes" here, not a JSON true; such a value must count as permission as
  // well.
  auto r = Init(json::Obj({{"path", root}, {"repository_id", id}, {"apply_blob_creation", "Yes"}}),
                client_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r->find("blob_bucket"), json::Value(bucket));
  const std::string created = r->find("blob_created_at")->as_string();
  // Twenty characters are a UTC time in whole seconds: 10 for the date, 1 for "T", 8 for the time
  // of day and 1 for "Z".
  ASSERT_EQ(created.size(), 20u) << created;
  // The answer carries no fraction, so the lower bound has to lose its own. A call begun at 12.7 s
  // and stamped at 12.9 s reports 12, which is below 12.7 but not below 12.
  EXPECT_GE(*base::ParseRFC3339(created), std::chrono::floor<std::chrono::seconds>(before));
  db::Row row = RowOf(id);
  EXPECT_EQ(row["blob_bucket"].as_text(), bucket);
  EXPECT_FALSE(row["blob_created_at"].is_null());
  // The claim marker is an object in the bucket whose content is the id of the repository that
  // owns it. Its digest is read first because GetBytes takes it as an argument.
  auto marker = client_->RemoteSha256(ctx(), bucket, std::string(blob::kClaimMarkerKey));
  ASSERT_TRUE(marker.ok() && marker->Exists);
  EXPECT_EQ(*client_->GetBytes(ctx(), bucket, std::string(blob::kClaimMarkerKey), marker->Sha256),
            id);

  // Answered again with the recorded bucket, nothing provisioned.
  auto again = Init(json::Obj({{"repository_id", id}}), client_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->find("blob_bucket"), json::Value(bucket));
  // The same time as before, although this call sent no apply_blob_creation: the recorded values
  // are answered and no new claim is stamped.
  EXPECT_EQ(*again->find("blob_created_at"), json::Value(created));
}

TEST_F(RepoInitBlobTest, BucketErrors) {
  const std::string other = RepoID("owner");
  const std::string claimed = blob::DefaultBucketName("", other);
  // The bucket is claimed through the client for an id that has no row in the database, so the
  // conflict below can only come from the claim kept in the store.
  ASSERT_TRUE(client_->Provision(ctx(), claimed, {true, other}).ok());

  const std::string root = NewDir("eps");
  const std::string id = RepoID("eps");
  auto conflict =
      Init(json::Obj({{"path", root}, {"repository_id", id}, {"blob_bucket", claimed}}), client_);
  // The request did not allow creation, yet the code is not blob_apply_required: the bucket
  // exists, so its owner is what decides.
  EXPECT_EQ(CodeOf(conflict), "repo_blob_conflict");
  EXPECT_EQ(conflict.error().text(),
            Sprintf("bucket %q is claimed by repository %q; refuse to share storage with %q",
                    claimed, other, id));
  EXPECT_EQ(conflict.error().AsRpc()->details(),
            json::Obj({{"bucket", claimed}, {"repository_id", id}}));

  // The capitals and the underscore break the naming rule. A name given in the request is refused
  // as it stands, not turned into a valid one in the way a default name is derived from an id.
  auto bad = Init(json::Obj({{"path", root}, {"repository_id", id}, {"blob_bucket", "Bad_Name"}}),
                  client_);
  EXPECT_EQ(CodeOf(bad), "blob_provision_failed");
  EXPECT_EQ(bad.error().text(),
            "blob.Provision: bucket name \"Bad_Name\" is not valid (lowercase, digits, hyphens; no "
            "leading/trailing/double hyphens)");
  EXPECT_EQ(bad.error().AsRpc()->details(), json::Obj({{"bucket", "Bad_Name"}}));
  EXPECT_EQ(Count("SELECT count(*) FROM corvaneld.repositories"), 0);
}

TEST_F(RepoInitBlobTest, ARefusedInitClaimsNoBucket) {
  const std::string owned = NewDir("owned");
  const std::string id = RepoID("owned");
  // Registered without a client, so this step leaves no bucket behind.
  ASSERT_TRUE(Init(json::Obj({{"path", owned}, {"repository_id", id}})).ok());
  ASSERT_TRUE(runner()
                  .Exec(ctx(),
                        "UPDATE corvaneld.repositories SET state = 'removed' WHERE "
                        "repository_id = $1::text",
                        {id})
                  .ok());
  // The removed registration's id with a new path and a bucket of the caller's naming.
  const std::string victim = NewDir("victim");
  // The process id keeps a bucket of the same name from another run from upsetting the check that
  // it does not exist.
  const std::string bucket = Sprintf("claim-%d-victim", getpid());
  auto r = Init(json::Obj({{"path", victim},
                           {"repository_id", id},
                           {"blob_bucket", bucket},
                           {"apply_blob_creation", true}}),
                client_);
  EXPECT_EQ(CodeOf(r), "path_conflict");
  // The request named the bucket and allowed its creation, so it stays absent only if the id is
  // checked before anything is provisioned. A claim made first would outlive the refusal.
  EXPECT_FALSE(*client_->BucketExists(ctx(), bucket));
  EXPECT_FALSE(base::Exists(victim + "/.corvanel"));
  EXPECT_FALSE(base::Exists(victim + "/.gitignore"));
}

TEST_F(RepoInitBlobTest, ExistingRegistrationGetsItsBucketLater) {
  const std::string root = NewDir("zeta");
  const std::string id = RepoID("zeta");
  // Registered while object storage was off.
  auto plain = Init(json::Obj({{"path", root}, {"repository_id", id}}));
  ASSERT_TRUE(plain.ok());
  // A null pointer from find means that the member is left out of the answer, not that it is
  // present with a JSON null.
  EXPECT_EQ(plain->find("blob_bucket"), nullptr);

  // Another registration's admin-less caller gets neither the answer nor a bucket for it.
  auto deny = std::make_shared<FakeAuthorizer>(std::vector<std::string>{});
  // Creation is allowed and a client is present, so the denied second check is all that keeps a
  // bucket from being made.
  auto denied =
      Init(json::Obj(
               {{"path", root}, {"repository_id", "repo_intruder"}, {"apply_blob_creation", true}}),
           client_, deny);
  EXPECT_EQ(CodeOf(denied), "capability_scope_mismatch");
  // Both default names are tried, since a bucket could have been made for the registration's id or
  // for the id in the request.
  EXPECT_FALSE(*client_->BucketExists(ctx(), blob::DefaultBucketName("", id)));
  EXPECT_FALSE(*client_->BucketExists(ctx(), blob::DefaultBucketName("", "repo_intruder")));
  EXPECT_TRUE(RowOf(id)["blob_bucket"].is_null());

  auto r = Init(json::Obj({{"path", root}, {"repository_id", id}, {"apply_blob_creation", true}}),
                client_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The flag stays true although a bucket was just created: the existing row is completed, not
  // replaced by a new registration.
  EXPECT_EQ(*r->find("already_registered"), json::Value(true));
  EXPECT_EQ(*r->find("blob_bucket"), json::Value(blob::DefaultBucketName("", id)));
  EXPECT_NE(r->find("blob_created_at"), nullptr);
  EXPECT_EQ(RowOf(id)["blob_bucket"].as_text(), blob::DefaultBucketName("", id));

  // Without object storage the recorded bucket is still shown.
  auto later = Init(json::Obj({{"path", root}, {"repository_id", id}}));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later->find("blob_bucket"), json::Value(blob::DefaultBucketName("", id)));
}

}  // namespace
}  // namespace corvaneld::repositories
