// Capability tokens, the first administrator, the lifecycle methods, the signing key and apply
// receipts, through the built daemon's real socket.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "daemon_fixture.h"
#include "daemon_harness.h"
#include "pgtesting.h"
#include "testing.h"

namespace corvaneld::e2e {
namespace {

std::string Field(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  if (f == nullptr) return "<absent>";
  if (f->is_string()) return f->as_string();
  auto text = json::Write(*f);
  return text.ok() ? text.value() : "<unwritable>";
}

// The response's data on success, else its error code.
std::string CodeOf(const json::Value& response) {
  if (Field(response, "ok") == "true") return "ok";
  return Field(Data(response), "code");
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Ed25519 signature of `message` by a 32-byte seed (what a receipt writer outside the daemon
// does).
std::string SignWithSeed(const std::string& seed, const std::string& message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  bool ok =
      key != nullptr && md != nullptr &&
      EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok ? sig : "";
}

class AdminE2E : public DaemonTest {
 protected:
  void StartDaemon() {
    ASSERT_TRUE(daemon_->Start()) << daemon_->stderr_text();
    client_ = std::make_unique<Client>(daemon_->socket_path());
    ASSERT_TRUE(client_->connected());
    ASSERT_EQ(Field(client_->Hello(), "ok"), "true");
    admin_token_ = corvaneld::testing::ReadTestFile(TokenPath());
    if (!admin_token_.empty() && admin_token_.back() == '\n') admin_token_.pop_back();
  }
  std::string TokenPath() const { return daemon_->token_path(); }
  json::Value Call(const std::string& method, const json::Value& params, const std::string& token) {
    return client_->Call(method, params, token);
  }
  json::Value Admin(const std::string& method, const json::Value& params) {
    return Call(method, params, admin_token_);
  }
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    auto v = runner().QueryScalar(ctx(), sql, args);
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? v.value() : "";
  }
  void AddRepository(const std::string& id) { DaemonTest::AddRepository(id, "/r/" + id, id, id); }

  // "valid", "invalid" or "missing": a kept index.
  std::string KeptIndexState(const std::string& name) {
    return Scalar(
        "SELECT coalesce((SELECT CASE WHEN i.indisvalid THEN 'valid' ELSE 'invalid' END FROM "
        "pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE c.relname = $1::text AND "
        "c.relnamespace = 'corvaneld'::regnamespace), 'missing')",
        {name});
  }
  // The claim's pick index, and the index of the dependency rows by upstream job.
  std::string PickIndexState() { return KeptIndexState("idx_queue_pending_work_pick"); }
  std::string UpstreamIndexState() { return KeptIndexState("idx_job_dependencies_upstream"); }
  // The daemon builds the index once it serves, on a thread of its own: a bounded wait for it.
  bool PickIndexBecomesValid() {
    return Eventually([&] { return PickIndexState() == "valid"; });
  }

  std::string admin_token_;
};

TEST_F(AdminE2E, FirstStartWritesATokenFileWhoseTokenPassesEveryMethod) {
  StartDaemon();
  ASSERT_EQ(admin_token_.size(), 65u);
  EXPECT_EQ(corvaneld::testing::ReadTestFile(TokenPath()), admin_token_ + "\n");
  EXPECT_EQ(Mode(TokenPath()), 0600u);
  EXPECT_EQ(Mode(daemon_->runtime_dir() + "/corvanel"), 0700u);
  const std::string client_id = Scalar("SELECT client_id FROM corvaneld.clients");
  const std::string log = daemon_->stderr_text();
  EXPECT_NE(log.find(" bootstrapped daemon admin client " + client_id +
                     " and wrote runtime token " + TokenPath() + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(admin_token_.substr(22)), std::string::npos) << "the secret is never logged";

  // A daemon-global method and a repository-scoped one both pass authorization.
  json::Value described = Admin("daemon.describe", json::Value::EmptyObject());
  EXPECT_EQ(CodeOf(described), "ok");
  AddRepository("repo_e2e");
  json::Value shown = Admin("apply.receipt.show",
                            json::Obj({{"repository_id", "repo_e2e"}, {"apply_receipt_id", "x"}}));
  EXPECT_EQ(CodeOf(shown), "receipt_missing");
  json::Value migrated = Admin("daemon.migrate", json::Value::EmptyObject());
  EXPECT_EQ(CodeOf(migrated), "ok");
  EXPECT_EQ(Field(Data(migrated), "substrate_schema"), "10");
  EXPECT_EQ(Field(Data(migrated), "daemon_version"), "1.57.0");

  // The audit row names the client and the decision.
  EXPECT_EQ(Scalar("SELECT client_id || ' ' || decision FROM corvaneld.audit_log WHERE audit_id "
                   "= $1::bigint",
                   {Field(described, "audit_id")}),
            client_id + " allowed");

  // A restart finds the client and leaves the file alone.
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  corvaneld::testing::WriteTestFile(TokenPath(), "kept\n");
  Daemon again(dir_.path(), url());
  ASSERT_TRUE(again.Start()) << again.stderr_text();
  EXPECT_EQ(again.stderr_text().find("bootstrapped"), std::string::npos);
  EXPECT_EQ(corvaneld::testing::ReadTestFile(TokenPath()), "kept\n");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients"), "1");
  EXPECT_EQ(again.StopWith(SIGTERM), 0);
}

TEST_F(AdminE2E, CreateRotateAndRevokeThroughTheSocket) {
  StartDaemon();
  json::Value created =
      Admin("daemon.token.create", json::Obj({{"capability", "read"}, {"display_name", "reader"}}));
  ASSERT_EQ(CodeOf(created), "ok") << Field(created, "data");
  const std::string reader = Field(Data(created), "token");
  ASSERT_EQ(reader.size(), 65u);
  EXPECT_EQ(CodeOf(Call("daemon.describe", json::Value::EmptyObject(), reader)), "ok");
  EXPECT_EQ(CodeOf(Call("daemon.token.create", json::Obj({{"capability", "read"}}), reader)),
            "capability_missing");

  json::Value rotated = Admin("daemon.token.rotate", json::Obj({{"token", reader}}));
  ASSERT_EQ(CodeOf(rotated), "ok") << Field(rotated, "data");
  const std::string successor = Field(Data(rotated), "token");
  EXPECT_EQ(Field(Data(rotated), "rotated_from_token_id"), Field(Data(created), "token_id"));
  EXPECT_EQ(Field(Data(rotated), "display_name"), "reader");
  // A token expiring within the hour keeps its expiry (as stored: to the microsecond).
  auto kept = base::ParseRFC3339(Field(Data(rotated), "expires_at"));
  auto original = base::ParseRFC3339(Field(Data(created), "expires_at"));
  ASSERT_TRUE(kept.ok() && original.ok());
  EXPECT_LT(std::chrono::abs(kept.value() - original.value()), std::chrono::microseconds(1));
  json::Value old = Call("daemon.describe", json::Value::EmptyObject(), reader);
  EXPECT_EQ(Field(Data(old), "code"), "token_revoked");
  EXPECT_EQ(Field(Data(old), "message"), "daemon RPC authorization failed");
  EXPECT_EQ(CodeOf(Call("daemon.describe", json::Value::EmptyObject(), successor)), "ok");
  EXPECT_EQ(CodeOf(Admin("daemon.token.rotate", json::Obj({{"token", reader}}))), "token_revoked");

  json::Value revoked =
      Admin("daemon.token.revoke", json::Obj({{"token_id", Field(Data(rotated), "token_id")}}));
  ASSERT_EQ(CodeOf(revoked), "ok");
  EXPECT_EQ(Field(Data(revoked), "already_revoked"), "false");
  EXPECT_EQ(Field(Data(revoked), "revoked_capabilities"), "1");
  EXPECT_EQ(CodeOf(Call("daemon.describe", json::Value::EmptyObject(), successor)),
            "token_revoked");
  json::Value again = Admin("daemon.token.revoke", json::Obj({{"token", successor}}));
  EXPECT_EQ(Field(Data(again), "already_revoked"), "true");
  EXPECT_EQ(Field(Data(again), "revoked_capabilities"), "0");

  json::Value bad =
      Admin("daemon.token.create", json::Obj({{"capability", "read"}, {"expires_in", "3600"}}));
  EXPECT_EQ(Field(Data(bad), "code"), "schema_invalid");
  EXPECT_EQ(Field(Data(bad), "message"),
            "daemon token expires_in must be whole seconds or a duration string");
}

TEST_F(AdminE2E, DenialsReachTheClientAndTheAuditLog) {
  StartDaemon();
  AddRepository("R");
  AddRepository("S");
  json::Value r_only =
      Admin("daemon.token.create", json::Obj({{"capability", "read"}, {"repository_id", "R"}}));
  ASSERT_EQ(CodeOf(r_only), "ok") << Field(r_only, "data");
  const std::string r_token = Field(Data(r_only), "token");
  const std::string r_client = Field(Data(r_only), "client_id");
  json::Value global = Admin("daemon.token.create", json::Obj({{"capability", "read"}}));
  const std::string g_token = Field(Data(global), "token");

  const json::Value show_r = json::Obj({{"repository_id", "R"}, {"apply_receipt_id", "x"}});
  const json::Value show_s = json::Obj({{"repository_id", "S"}, {"apply_receipt_id", "x"}});
  const json::Value none = json::Value::EmptyObject();
  struct Case {
    const char* name;
    std::string method;
    json::Value params;
    std::string token;
    std::string want;
  } before_changes[] = {
      {"missing", "daemon.describe", none, "", "token_missing"},
      {"malformed", "daemon.describe", none, "no-dot-here", "token_malformed"},
      {"unknown", "daemon.describe", none, "dtok_AAAAAAAAAAAAAAAA.secret", "token_invalid"},
      {"wrong secret", "daemon.describe", none, r_token.substr(0, 22) + std::string(43, 'x'),
       "token_invalid"},
      {"repository grant for it", "apply.receipt.show", show_r, r_token, "receipt_missing"},
      {"repository grant elsewhere", "apply.receipt.show", show_s, r_token,
       "capability_scope_mismatch"},
      {"repository grant, global method", "daemon.describe", none, r_token, "capability_missing"},
      {"read grant, admin method", "daemon.migrate", none, g_token, "capability_missing"},
  };
  for (const auto& c : before_changes) {
    EXPECT_EQ(CodeOf(Call(c.method, c.params, c.token)), c.want) << c.name;
  }

  // The audit row of a denial names the client (known once the token id is) and the reason.
  json::Value mismatch = Call("apply.receipt.show", show_s, r_token);
  EXPECT_EQ(Scalar("SELECT coalesce(client_id, '-') || ' ' || repository_id || ' ' || decision || "
                   "' ' || denial_reason FROM corvaneld.audit_log WHERE audit_id = $1::bigint",
                   {Field(mismatch, "audit_id")}),
            r_client + " S denied capability_scope_mismatch");

  // An expired grant, then an expired client.
  Exec(
      "UPDATE corvaneld.client_capabilities SET expires_at = now() - interval '1 minute' "
      "WHERE client_id = $1::text",
      {r_client});
  EXPECT_EQ(CodeOf(Call("apply.receipt.show", show_r, r_token)), "capability_expired");
  Exec(
      "UPDATE corvaneld.clients SET expires_at = now() - interval '1 minute' "
      "WHERE client_id = $1::text",
      {r_client});
  EXPECT_EQ(CodeOf(Call("apply.receipt.show", show_r, r_token)), "token_expired");
}

TEST_F(AdminE2E, TwoDaemonsStartingOnOneEmptyDatabaseCreateOneAdministrator) {
  TempDir second_dir;
  Daemon first(dir_.path(), url());
  Daemon second(second_dir.path(), url());
  bool started[2] = {false, false};
  std::thread a([&] { started[0] = first.Start(); });
  std::thread b([&] { started[1] = second.Start(); });
  a.join();
  b.join();
  ASSERT_TRUE(started[0]) << first.stderr_text();
  ASSERT_TRUE(started[1]) << second.stderr_text();
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.clients"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.client_capabilities"), "8");
  const bool wrote_first =
      access((first.runtime_dir() + "/corvanel/client-token").c_str(), F_OK) == 0;
  const bool wrote_second =
      access((second.runtime_dir() + "/corvanel/client-token").c_str(), F_OK) == 0;
  EXPECT_NE(wrote_first, wrote_second);
  const bool logged_first = first.stderr_text().find("bootstrapped") != std::string::npos;
  const bool logged_second = second.stderr_text().find("bootstrapped") != std::string::npos;
  EXPECT_EQ(logged_first, wrote_first);
  EXPECT_EQ(logged_second, wrote_second);
  // Both ensure the claim's pick index once they serve (one builds it, the other finds it or
  // leaves it to the first): it comes, whole.
  EXPECT_TRUE(PickIndexBecomesValid()) << PickIndexState();
  EXPECT_EQ(first.StopWith(SIGTERM), 0);
  EXPECT_EQ(second.StopWith(SIGTERM), 0);
}

// The schema is version 10 with its ten files wherever the daemon tells it: the handshake, the
// doctor and daemon.migrate; the claim's pick index sits beside it, neither counted nor recorded.
TEST_F(AdminE2E, SchemaIsVersionTenWithTenFiles) {
  StartDaemon();
  EXPECT_EQ(Field(Data(client_->Hello()), "substrate_schema"), "10");
  AddRepository("repo_e2e");
  const json::Value doctor = Admin("doctor", json::Obj({{"repository_id", "repo_e2e"}}));
  ASSERT_EQ(CodeOf(doctor), "ok") << Field(doctor, "data");
  EXPECT_EQ(Field(Data(doctor), "schema_version"), "10");
  const json::Value migrated = Admin("daemon.migrate", json::Value::EmptyObject());
  ASSERT_EQ(CodeOf(migrated), "ok") << Field(migrated, "data");
  EXPECT_EQ(Field(Data(migrated), "substrate_schema"), "10");
  EXPECT_EQ(Field(Data(migrated), "latest_schema"), "10");
  EXPECT_EQ(Field(Data(migrated), "migration_count"), "10");
  EXPECT_EQ(Scalar("SELECT string_agg(version::text, ',' ORDER BY version) FROM "
                   "corvaneld.schema_migrations"),
            "1,2,3,4,5,6,7,8,9,10");
  EXPECT_EQ(Scalar("SELECT value FROM corvaneld.schema_meta WHERE key = 'substrate_version'"),
            "10");
  EXPECT_TRUE(PickIndexBecomesValid()) << PickIndexState();

  // daemon.migrate builds the kept indexes again when they are gone.
  EXPECT_TRUE(Eventually([&] { return UpstreamIndexState() == "valid"; })) << UpstreamIndexState();
  Exec("DROP INDEX corvaneld.idx_queue_pending_work_pick");
  Exec("DROP INDEX corvaneld.idx_job_dependencies_upstream");
  ASSERT_EQ(CodeOf(Admin("daemon.migrate", json::Value::EmptyObject())), "ok");
  EXPECT_EQ(PickIndexState(), "valid");
  EXPECT_EQ(UpstreamIndexState(), "valid");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "10");
}

// An operator's repeatable-read session (or a pg_dump) holds a snapshot that a concurrent index
// build must wait for, and keeps it between statements: it is in the way however young. Neither
// daemon.migrate nor a start waits for it: both answer while the transaction stays open, build
// nothing meanwhile (no invalid index is left behind), and the daemon builds the claim's pick
// index once the transaction has ended. The second start's database sets no statement_timeout,
// so a wait at start would last for ever.
TEST_F(AdminE2E, NeitherMigrateNorAStartWaitsForAnOpenRepeatableReadTransaction) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(PickIndexBecomesValid()) << PickIndexState();
  Exec("DROP INDEX corvaneld.idx_queue_pending_work_pick");

  auto session = runner().Acquire(ctx());
  ASSERT_TRUE(session.ok());
  db::Conn& open = **session;
  ASSERT_TRUE(open.ExecScript(ctx(),
                              "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT 1 FROM "
                              "corvaneld.queue_messages LIMIT 1")
                  .ok());
  const std::string pid = *open.QueryScalar(ctx(), "SELECT pg_backend_pid()::text");
  auto transaction_state = [&] {
    return Scalar(
        "SELECT coalesce((SELECT state FROM pg_stat_activity WHERE pid = $1::int), "
        "'gone')",
        {pid});
  };
  // At once, while the transaction is younger than any age that counts.
  const json::Value migrated = Admin("daemon.migrate", json::Value::EmptyObject());
  ASSERT_EQ(CodeOf(migrated), "ok") << Field(migrated, "data");
  EXPECT_EQ(CanonicalText(Data(migrated)),
            R"({"daemon_version":"1.57.0","latest_schema":10,"migration_count":10,)"
            R"("python_dependency":false,"source_import_mode":"none","sqlite_dependency":false,)"
            R"("status":"migrated","substrate":"postgres","substrate_schema":10})");
  EXPECT_EQ(transaction_state(), "idle in transaction");
  EXPECT_EQ(PickIndexState(), "missing");

  // A start beside the same transaction, on a database URL without a statement_timeout.
  client_.reset();
  ASSERT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  daemon_ = std::make_unique<Daemon>(
      dir_.path(),
      url() + (url().find('?') == std::string::npos ? "?" : "&") + "statement_timeout=0");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Field(Data(client_->Hello()), "substrate_schema"), "10");
  EXPECT_EQ(transaction_state(), "idle in transaction");
  // The daemon's own pass, once serving, finds the transaction in the way and says so.
  EXPECT_TRUE(Eventually([&] {
    return daemon_->stderr_text().find(
               "ensure database indexes deferred: corvaneld.idx_queue_pending_work_pick: ") !=
           std::string::npos;
  })) << daemon_->stderr_text();
  EXPECT_EQ(transaction_state(), "idle in transaction");
  EXPECT_EQ(PickIndexState(), "missing");

  ASSERT_TRUE(open.ExecScript(ctx(), "ROLLBACK").ok());
  EXPECT_TRUE(PickIndexBecomesValid()) << PickIndexState() << "\n" << daemon_->stderr_text();
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
}

// The database URL's statement time-out bounds the requests, not the build of the daemon's own
// index, which takes as long as the table needs: here a queue of 300,000 pending messages, whose
// build takes well over the URL's 300 ms (a second or more). The daemon builds it all the same.
TEST_F(AdminE2E, TheKeptIndexIsBuiltThoughTheBuildOutlastsTheURLsStatementTimeout) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(PickIndexBecomesValid()) << PickIndexState();
  client_.reset();
  ASSERT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  Exec("DROP INDEX corvaneld.idx_queue_pending_work_pick");
  Exec("INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root, "
       "state_db_path, display_name, registered_at, last_schema_version, state) VALUES "
       "('repo_big', 'identity:big', '/srv/big', '', 'big', now(), 10, 'active')");
  Exec("INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id, "
       "workflow_id, content_sha256, workflow_json, loaded_at) VALUES ('repo_big', 'wfs_big', "
       "'wf', '', '{}'::jsonb, now())");
  Exec("INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, "
       "state, created_at) VALUES ('repo_big', 'run_big', 'wfs_big', '/srv/big', 'running', "
       "now())");
  Exec("INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, kind, state, "
       "target_role_id, created_at, updated_at) SELECT 'repo_big', 'msg_' || g, 'run_big', "
       "'work', 'pending', 'writer', now(), now() FROM generate_series(1, 300000) g");

  daemon_ = std::make_unique<Daemon>(
      dir_.path(),
      url() + (url().find('?') == std::string::npos ? "?" : "&") + "statement_timeout=300");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_TRUE(Eventually([&] { return PickIndexState() == "valid"; }, std::chrono::seconds(120)))
      << PickIndexState() << "\n"
      << daemon_->stderr_text();
  EXPECT_EQ(daemon_->stderr_text().find("SQLSTATE 57014"), std::string::npos)
      << daemon_->stderr_text();
  EXPECT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
}

// A database that an earlier build moved to version 11 (its eleventh file built the pick index
// and was recorded) is refused, and the README's statements bring it back: the daemon starts on
// it and keeps the index as it found it.
TEST_F(AdminE2E, ADatabaseMovedToElevenComesBackWithTheReadmeStatements) {
  const char* source = getenv("CORVANELD_SOURCE_DIR");
  if (source == nullptr || *source == '\0') GTEST_SKIP() << "CORVANELD_SOURCE_DIR not set";
  // The schema at 10 with its index, as a first start leaves it once it has served a moment;
  // then what the earlier build's eleventh file did and recorded.
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(PickIndexBecomesValid()) << PickIndexState();
  ASSERT_EQ(daemon_->StopWith(SIGTERM), 0) << daemon_->stderr_text();
  Exec("DROP INDEX corvaneld.idx_queue_pending_work_pick");
  Exec(
      "CREATE INDEX IF NOT EXISTS idx_queue_pending_work_pick ON corvaneld.queue_messages "
      "(repository_id, run_id, target_role_id, priority DESC, created_at, message_id) WHERE "
      "kind = 'work' AND state = 'pending'");
  Exec(
      "INSERT INTO corvaneld.schema_migrations (version, label, sha256, daemon_version) VALUES "
      "(11, 'queue pick order index', "
      "'d1b6b75164a93c742ca7cc8113832ee977a08c8e1c4740fab71d4f28dae507e6', '1.57.0')");
  Exec("UPDATE corvaneld.schema_meta SET value = '11' WHERE key = 'substrate_version'");
  const std::string index =
      Scalar("SELECT 'corvaneld.idx_queue_pending_work_pick'::regclass::oid::text");

  ASSERT_FALSE(daemon_->Start());
  EXPECT_NE(
      daemon_->stderr_text().find("daemon PostgreSQL schema version 11 is newer than supported 10"),
      std::string::npos)
      << daemon_->stderr_text();

  const std::string statements =
      FencedBlocks(corvaneld::testing::ReadTestFile(std::string(source) + "/README.md"), "sql");
  ASSERT_NE(statements.find("substrate_version"), std::string::npos) << statements;
  auto ran = runner().ExecScript(ctx(), statements);
  ASSERT_TRUE(ran.ok()) << ran.error().text();

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Field(Data(client_->Hello()), "substrate_schema"), "10");
  EXPECT_EQ(Scalar("SELECT count(*) FROM corvaneld.schema_migrations"), "10");
  EXPECT_EQ(PickIndexState(), "valid");
  EXPECT_EQ(Scalar("SELECT 'corvaneld.idx_queue_pending_work_pick'::regclass::oid::text"), index);
}

TEST_F(AdminE2E, KeyRotationFeedsTheHandshakeAndReceiptVerification) {
  StartDaemon();
  json::Value hello = client_->Hello();
  EXPECT_EQ(Field(Data(hello), "sealed_apply"),
            R"({"key_loaded":false,"public_key":null,"signing_key_id":null,"supported":false})");

  json::Value first = Admin("daemon.key.rotate", json::Value::EmptyObject());
  ASSERT_EQ(CodeOf(first), "ok") << Field(first, "data");
  EXPECT_EQ(Field(Data(first), "rotated_from_signing_key_id"), "null");
  EXPECT_EQ(Field(Data(first), "python_dependency"), "false");
  EXPECT_EQ(Field(Data(first), "sqlite_dependency"), "false");
  EXPECT_EQ(Field(Data(first), "source_import_mode"), "none");
  json::Value second = Admin("daemon.key.rotate", json::Value::EmptyObject());
  ASSERT_EQ(CodeOf(second), "ok");
  EXPECT_EQ(Field(Data(second), "rotated_from_signing_key_id"),
            Field(Data(first), "signing_key_id"));
  EXPECT_EQ(Field(Data(second), "rotated_from_public_key"), Field(Data(first), "public_key"));

  const std::string key_path = dir_.path() + "/state/corvanel/daemon/signing_key";
  EXPECT_EQ(Field(Data(second), "key_path"), key_path);
  EXPECT_EQ(Mode(key_path), 0600u);
  const json::Value sealed = *Data(client_->Hello()).find("sealed_apply");
  EXPECT_EQ(Field(sealed, "key_loaded"), "true");
  EXPECT_EQ(Field(sealed, "signing_key_id"), Field(Data(second), "signing_key_id"));
  EXPECT_EQ(Field(sealed, "public_key"), Field(Data(second), "public_key"));

  // A receipt written and signed outside the daemon, in the agreed form.
  auto file = json::Parse(corvaneld::testing::ReadTestFile(key_path));
  ASSERT_TRUE(file.ok());
  const std::string seed =
      base::Base64Decode(file->find("private_key")->as_string()).value().substr(0, 32);
  AddRepository("R");
  json::Value content = json::Obj({{"apply_receipt_id", "rcpt_e2e"},
                                   {"repository_id", "R"},
                                   {"run_id", "run_1"},
                                   {"job_id", "job_1"},
                                   {"patch_artifact_id", "art_1"},
                                   {"patch_digest_sha256", std::string(64, 'a')},
                                   {"base_tree_sha256", std::string(64, 'b')},
                                   {"applied_tree_sha256", std::string(64, 'c')},
                                   {"signing_key_id", Field(sealed, "signing_key_id")},
                                   {"evidence_artifact_path", "evidence/apply.md"},
                                   {"state", "applied"},
                                   {"denial_reason", json::Value()}});
  const std::string signature =
      base::Base64Encode(SignWithSeed(seed, json::Write(content).value()));
  Exec(
      "INSERT INTO corvaneld.apply_receipts (apply_receipt_id, repository_id, run_id, job_id, "
      "patch_artifact_id, patch_digest_sha256, base_tree_sha256, applied_tree_sha256, "
      "signing_key_id, signature, evidence_artifact_path, state, denial_reason, created_at) "
      "VALUES ('rcpt_e2e', 'R', 'run_1', 'job_1', 'art_1', $1::text, $2::text, $3::text, "
      "$4::text, $5::text, 'evidence/apply.md', 'applied', NULL, now())",
      {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
       Field(sealed, "signing_key_id"), signature});
  const json::Value params = json::Obj({{"repository_id", "R"}, {"apply_receipt_id", "rcpt_e2e"}});
  json::Value verified = Admin("apply.receipt.verify", params);
  ASSERT_EQ(CodeOf(verified), "ok") << Field(verified, "data");
  EXPECT_EQ(Field(Data(verified), "valid"), "true");
  EXPECT_EQ(Field(*Data(verified).find("receipt"), "signature"), signature);

  Exec("UPDATE corvaneld.apply_receipts SET base_tree_sha256 = $1::text", {std::string(64, 'e')});
  EXPECT_EQ(Field(Data(Admin("apply.receipt.verify", params)), "valid"), "false");
}

TEST_F(AdminE2E, ShutdownAnswersThenStops) {
  StartDaemon();
  json::Value stopped = Admin("daemon.shutdown", json::Value::EmptyObject());
  EXPECT_EQ(Field(stopped, "data"),
            R"({"accepted":true,"python_dependency":false,"source_import_mode":"none",)"
            R"("sqlite_dependency":false,"status":"shutting_down"})");
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->stderr_text();
  EXPECT_NE(access(daemon_->pidfile_path().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace corvaneld::e2e
