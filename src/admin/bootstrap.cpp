/*
 * Gives an empty clients table its one administrator and leaves the token in a file. A count
 * outside the transaction settles the usual case; only when it finds no row does the code open a
 * transaction, lock the table, count again and insert. The token file is written between insert
 * and commit, so a failed write returns with the commit never reached. The path helpers only
 * compute a location, and the bootstrap takes its path as an argument.
 */
#include "admin/bootstrap.h"

#include <stdlib.h>

#include <memory>

#include "admin/tokens.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "db/connection.h"

namespace corvaneld::admin {
namespace {

// The first administrator's grants, in the order they are created.
constexpr const char* kBootstrapCapabilities[] = {
    "admin", "read", "write", "claim", "review", "apply", "recovery", "surgical_recovery"};

// An unset variable and one set to nothing both read as "", so either way the next source in
// RuntimeDir is tried.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Takes the Queryer interface so that one check serves both the runner and, under the lock, the
// transaction. The count arrives as text, hence the comparison with "0".
Result<bool> ClientsExist(Context& ctx, db::Queryer& q) {
  auto count = q.QueryScalar(ctx, "SELECT count(*) FROM corvaneld.clients");
  if (!count.ok()) return count.error();
  return count.value() != "0";
}

}  // namespace

Result<std::string> RuntimeDir() {
  std::string configured = Env("CORVANEL_DAEMON_RUNTIME_DIR");
  if (!configured.empty()) {
    // Only a bare "~" or a leading "~/" is expanded: with home /home/a, "~/run" drops two
    // characters and joins to /home/a/run. A form such as "~bob/run" goes on to Abs as it stands.
    if (configured == "~" || configured.rfind("~/", 0) == 0) {
      auto home = base::HomeDir();
      if (!home.ok()) return Errorf("expand runtime directory %q: %w", configured, home.error());
      configured =
          configured == "~" ? home.value() : base::Join(home.value(), configured.substr(2));
    }
    return base::Abs(configured);
  }
  auto home = base::HomeDir();
  if (!home.ok()) return Errorf("resolve home directory for daemon runtime: %w", home.error());
  std::string xdg = Env("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return base::Join(xdg, "corvanel");
  return base::Join(home.value(), ".cache", "corvanel", "runtime");
}

Result<std::string> RuntimeTokenPath() {
  auto dir = RuntimeDir();
  if (!dir.ok()) return dir.error();
  return base::Join(dir.value(), "client-token");
}

Status writeRuntimeToken(const std::string& path, const std::string& token) {
  if (path.empty()) return Error::Text("daemon runtime token path is empty");
  const std::string dir = base::Dir(path);
  TRY(base::MkdirAll(dir, 0700));
  // A separate step, so that a directory that already existed with a wider mode is narrowed as
  // well.
  TRY(base::Chmod(dir, 0700));
  auto random = base::RandomBytes(8);
  if (!random.ok()) return random.error();
  // Created at mode 600 from its first instant, synced, then renamed over the target; the
  // temporary name is removed on every failure.
  const std::string tmp = base::Join(dir, ".client-token-" + base::HexEncode(*random));
  return base::WriteFileAtomic(path, token + "\n", 0600, tmp);
}

Result<json::Value> BootstrapRuntimeTokenIfNeeded(Context& ctx, db::Runner& runner,
                                                  const std::string& token_path,
                                                  const base::Clock* clock) {
  auto exist = ClientsExist(ctx, runner);
  if (!exist.ok()) return exist.error();
  if (exist.value()) return json::Value();

  auto begun = runner.BeginTx(ctx);
  if (!begun.ok()) return begun.error();
  std::unique_ptr<db::TxRunner> tx = std::move(begun).value();
  // Conflicts with itself and with every write to clients: of two daemons starting at once, the
  // second waits here and then finds the first one's client.
  TRY(tx->Exec(ctx, "LOCK TABLE corvaneld.clients IN SHARE ROW EXCLUSIVE MODE"));
  auto again = ClientsExist(ctx, *tx);
  if (!again.ok()) return again.error();
  if (again.value()) {
    // Nothing was written on this path; the commit just ends the transaction and with it the table
    // lock.
    TRY(tx->Commit(ctx));
    return json::Value();
  }

  const base::TimePoint now = (clock != nullptr ? *clock : base::DefaultClock()).Now();
  std::vector<tokenGrant> grants;
  for (const char* capability : kBootstrapCapabilities) grants.push_back({capability, {}, {}});
  auto created = insertTokenClient(ctx, *tx, now, "cli", "bootstrap-admin", grants, std::nullopt);
  if (!created.ok()) return created.error();
  const std::string token = created->find("token")->as_string();

  // Must come before the commit. Were the client committed first and the write then failed, the
  // next start would find a row, return null and never deliver a token.
  TRY(writeRuntimeToken(token_path, token));
  if (auto st = tx->Commit(ctx); !st.ok()) {
    // The file must never name a client that was not committed.
    (void)base::RemoveFile(token_path);
    return st.error();
  }
  return json::Obj({{"client_id", *created->find("client_id")},
                    {"token_id", *created->find("token_id")},
                    {"token", token}});
}

}  // namespace corvaneld::admin
