// The daemon's secrets against a repository hook: a post-checkout hook that branch.confirm runs
// reads the daemon's /proc environment and command line and its own environment, and finds none
// of the database password, the database URL or the object-storage keys in them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "chain_check.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

constexpr char kWorkflow[] = R"({
  "schema_version": "corvanel.workflow.v1", "workflow_id": "wf-hook", "workflow_version": "1",
  "name": "Hook", "branch": {"mode": "manual"}, "coordinator": {}, "lanes": {"main": {}},
  "roles": {"writer": {}}, "context_docs": [], "parallelism": {},
  "jobs": [{"id": "draft", "type": "draft", "role_id": "writer", "lane_id": "main"}],
  "edges": [], "cycles": []}
)";

// Each secret is a text that appears nowhere else.
constexpr char kURLPassword[] = "flagpw-4d1c9e";
constexpr char kEnvURLPassword[] = "envurlpw-7b2a61";
constexpr char kPGPassword[] = "pgpassword-93f0c2";
constexpr char kAccessKey[] = "accesskey-5e8d17";
constexpr char kSecretKey[] = "secretkey-2c6b4a";

// The URL with a password in its user information (the test cluster trusts local connections,
// so the password is never asked for).
std::string WithPassword(const std::string& url, const std::string& password) {
  const size_t start = url.find("://") + 3;
  const size_t at = url.find('@', start);
  if (at == std::string::npos)
    return url.substr(0, start) + "postgres:" + password + "@" + url.substr(start);
  return url.substr(0, at) + ":" + password + url.substr(at);
}

class SecretsE2E : public DaemonTest {};

TEST_F(SecretsE2E, AHookFindsNoSecretOfTheDaemon) {
  daemon_ = std::make_unique<Daemon>(dir_.path(), WithPassword(url(), kURLPassword));
  DaemonOptions options;
  options.env = {{"CORVANEL_DAEMON_DB_URL", WithPassword(url(), kEnvURLPassword)},
                 {"PGPASSWORD", kPGPassword},
                 {"CORVANEL_BLOB_ENDPOINT", "http://127.0.0.1:9"},
                 {"CORVANEL_BLOB_ACCESS_KEY", kAccessKey},
                 {"CORVANEL_BLOB_SECRET_KEY", kSecretKey}};
  StartWithAdminToken(options);

  const std::string proc = "/proc/" + std::to_string(daemon_->pid());

  TempDir repo;
  ASSERT_NO_FATAL_FAILURE(InitGitRepository(repo.path()));
  WriteTestFile(repo.Join("workflow.json"), kWorkflow);
  TempDir out;
  const std::string hook = repo.Join(".git/hooks/post-checkout");
  WriteTestFile(hook, Sprintf("#!/bin/sh\n"
                              "cat %s/environ > %s/daemon-environ\n"
                              "cat %s/cmdline > %s/daemon-cmdline\n"
                              "env > %s/hook-environ\n",
                              proc, out.path(), proc, out.path(), out.path()));
  ASSERT_EQ(chmod(hook.c_str(), 0755), 0);

  ASSERT_NO_FATAL_FAILURE(Connect());
  json::Value added = Ok("repo.add", json::Obj({{"path", repo.path()}, {"init", true}}));
  const json::Value* id = added.find("repository_id");
  ASSERT_TRUE(id != nullptr && id->is_string());
  json::Value prepared =
      Ok("run.prepare", json::Obj({{"repository_id", *id}, {"workflow", "workflow.json"}}));
  const json::Value* run_id = prepared.find("run_id");
  ASSERT_TRUE(run_id != nullptr && run_id->is_string());
  // Hooks stay enabled: the checkout runs the repository's post-checkout hook.
  Ok("branch.confirm",
     json::Obj(
         {{"repository_id", *id}, {"run_id", *run_id}, {"branch", "feat/hook"}, {"create", true}}));

  const std::string environ_text = ReadTestFile(out.Join("daemon-environ"));
  const std::string cmdline = ReadTestFile(out.Join("daemon-cmdline"));
  const std::string hook_env = ReadTestFile(out.Join("hook-environ"));
  ASSERT_NE(environ_text.find("CORVANEL_BLOB_ENDPOINT=http://127.0.0.1:9"), std::string::npos)
      << "the hook ran and read the daemon's environment";
  ASSERT_NE(cmdline.find("--socket"), std::string::npos) << "the hook read the command line";
  ASSERT_NE(hook_env.find("PATH="), std::string::npos) << "the hook wrote its environment";
  for (const std::string& text : {environ_text, cmdline, hook_env}) {
    for (const char* secret :
         {kURLPassword, kEnvURLPassword, kPGPassword, kAccessKey, kSecretKey}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // The URLs themselves are gone too, not only their passwords.
    EXPECT_EQ(text.find("postgres://"), std::string::npos);
  }

  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
}

}  // namespace
}  // namespace corvaneld::e2e
