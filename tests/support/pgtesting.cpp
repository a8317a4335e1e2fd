/*
 * Gives each database test a PostgreSQL database of its own by cloning a template. SetUp goes
 * through a maintenance pool shared by the whole process, makes sure the template for the
 * installed hook exists, clones it and connects the test's pool to the clone; TearDown closes that
 * pool and drops the clone through the maintenance pool. The hook, its fingerprint and the ready
 * template's name sit in one mutex-guarded object, while an advisory lock on the server keeps
 * separate processes from building a template at the same time.
 */
#include "pgtesting.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "base/format.h"
#include "testing.h"

namespace corvaneld::testing {
namespace {

// Serialises template building across every test process of the cluster.
constexpr int64_t kTemplateLockKey = 0x636f7276746d706cLL;  // "corvtmpl"

struct TemplateHook {
  std::mutex mu;
  std::function<Status(db::Runner&)> init;
  std::string fingerprint;
  std::string ready;  // the template built by this process (or found), once known
};

// Created on first use and never deleted, so an initializer running before main in another source
// file can install its hook whatever the order of static construction.
TemplateHook& Hook() {
  static TemplateHook* hook = new TemplateHook();
  return *hook;
}

// CREATE, ALTER and DROP DATABASE take no bound parameters for names, so names are spliced in
// through here; an embedded quote is doubled, a"b becoming "a""b".
std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Depends on nothing but the bytes of `s`, so processes with equal fingerprints arrive at the same
// template name without talking to each other.
std::string Fnv64Hex(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest four bits first, so the result keeps its leading zeros and is 16
  // digits long for every input.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHex[h & 15];
    h >>= 4;
  }
  return out;
}

// The maintenance pool on the cluster URL's own database, opened once per process.
Result<db::Pool*> Maintenance(Context& ctx) {
  static std::mutex mu;
  static db::Pool* pool = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (pool == nullptr) {
    auto p = db::Connect(ctx, TestClusterURL(), "test");
    // A failed connection leaves `pool` null, so the next call tries again.
    if (!p.ok()) return p.error();
    pool = new db::Pool(std::move(p).value());
  }
  return pool;
}

Status DatabaseExists(Context& ctx, db::Runner& r, const std::string& name, bool* exists) {
  std::string found =
      TRY(r.QueryScalar(ctx, "SELECT 'yes' FROM pg_database WHERE datname = $1::text", {name}));
  *exists = !found.empty();
  return OkStatus();
}

Status BuildTemplate(Context& ctx, db::Conn& conn, const std::string& tmpl,
                     const std::function<Status(db::Runner&)>& init) {
  // Built under another name and renamed when complete, so a template whose building failed
  // half-way is never cloned.
  std::string building = tmpl + "_building";
  // Clears what an interrupted or failed build left behind, which would make the CREATE fail. It
  // cannot hit a build in progress, because the caller holds the advisory lock.
  TRY(conn.Exec(ctx, "DROP DATABASE IF EXISTS " + QuoteIdent(building) + " WITH (FORCE)"));
  TRY(conn.Exec(ctx, "CREATE DATABASE " + QuoteIdent(building) + " TEMPLATE template0"));
  {
    db::Pool p = TRY(db::Connect(ctx, WithDatabase(TestClusterURL(), building), "test"));
    Status s = init(p.runner());
    // Closed before the status is looked at, since these sessions would block the renaming below.
    p.Close();
    if (!s.ok()) return Errorf("template initializer: %w", s.error());
  }
  // The renaming (and every clone later) refuses a database that still has sessions, and the
  // server gives the closed ones only a few seconds to end: wait for them here, without a
  // bound that assumes a fast machine.
  Status counted = OkStatus();
  bool gone = Eventually([&] {
    auto n = conn.QueryScalar(ctx, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1::text",
                              {building});
    // A failed count also ends the wait and is carried out in `counted`, instead of being retried
    // until the bound runs out.
    if (!n.ok()) counted = n.error();
    return !n.ok() || *n == "0";
  });
  TRY(counted);
  if (!gone) return Error::Text("template database still has sessions: " + building);
  TRY(conn.Exec(ctx, "ALTER DATABASE " + QuoteIdent(building) + " RENAME TO " + QuoteIdent(tmpl)));
  return OkStatus();
}

// The template database to clone: template0 without a hook, else the hook's own template,
// built here when no process has built it yet.
Result<std::string> EnsureTemplate(Context& ctx, db::Pool& maint) {
  TemplateHook& hook = Hook();
  std::lock_guard<std::mutex> lock(hook.mu);
  if (!hook.init) return std::string("template0");
  if (!hook.ready.empty()) return hook.ready;
  // Hashing keeps the name short however long the fingerprint is: 19 + 16 = 35 bytes, 44 with
  // "_building", within PostgreSQL's limit of 63.
  std::string tmpl = "corvaneld_template_" + Fnv64Hex(hook.fingerprint);
  std::unique_ptr<db::Conn> conn = TRY(maint.runner().Acquire(ctx));
  // The lock belongs to the session, so this one connection must be kept from here to the unlock.
  TRY(conn->Exec(ctx, "SELECT pg_advisory_lock($1::bigint)", {kTemplateLockKey}));
  bool exists = false;
  // Looked up only under the lock: another process may have finished the template while this one
  // waited.
  Status s = DatabaseExists(ctx, *conn, tmpl, &exists);
  if (s.ok() && !exists) s = BuildTemplate(ctx, *conn, tmpl, hook.init);
  // The unlock gets its own context, so it does not depend on the state the build left `ctx` in.
  Context fresh;
  Status unlock = conn->Exec(fresh, "SELECT pg_advisory_unlock($1::bigint)", {kTemplateLockKey});
  // This session may still hold the lock; back in the pool it would keep other processes waiting.
  if (!unlock.ok()) conn->Discard();
  // Checked only now, because returning earlier would skip the unlock.
  TRY(s);
  hook.ready = tmpl;
  return tmpl;
}

// The process id and counter tell apart the names of processes running on one host; the random
// tail covers reused process ids and several hosts sharing a cluster.
std::string NewDatabaseName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  uint32_t rnd = rd();
  return Sprintf("cvtest_%d_%d_", static_cast<int>(::getpid()), counter.fetch_add(1) + 1) +
         Fnv64Hex(std::to_string(rnd)).substr(0, 8);
}

}  // namespace

TemplateInitializer SetTemplateInitializer(std::function<Status(db::Runner&)> init,
                                           std::string fingerprint) {
  TemplateHook& hook = Hook();
  std::lock_guard<std::mutex> lock(hook.mu);
  TemplateInitializer previous{std::move(hook.init), std::move(hook.fingerprint)};
  hook.init = std::move(init);
  hook.fingerprint = std::move(fingerprint);
  // The cached name belongs to the old fingerprint; kept, it would make later tests clone the
  // replaced hook's template.
  hook.ready.clear();
  return previous;
}

void RestoreTemplateInitializer(TemplateInitializer previous) {
  SetTemplateInitializer(std::move(previous.init), std::move(previous.fingerprint));
}

std::string TestClusterURL() {
  const char* v = std::getenv("CORVANELD_TEST_DATABASE_URL");
  return v == nullptr ? std::string() : std::string(v);
}

std::string WithDatabase(const std::string& url, const std::string& dbname) {
  size_t scheme = url.find("://");
  // In the keyword=value form libpq lets the last setting of a key win, so appending is enough.
  if (scheme == std::string::npos) return url + " dbname='" + dbname + "'";
  size_t start = scheme + 3;
  size_t q = url.find('?', start);
  size_t slash = url.find('/', start);
  // npos is the largest size_t, so the minimum picks whichever mark is present. A "/" inside the
  // query, as in ?host=/tmp, lies after the "?" and is not taken for the path.
  size_t authority_end = std::min(slash, q);
  std::string out = url.substr(0, authority_end == std::string::npos ? url.size() : authority_end);
  out += "/" + dbname;
  if (q == std::string::npos) return out;
  // A dbname parameter would override the path.
  std::string query;
  size_t i = q + 1;
  while (i <= url.size()) {
    size_t amp = url.find('&', i);
    if (amp == std::string::npos) amp = url.size();
    std::string pair = url.substr(i, amp - i);
    if (!pair.empty() && pair.rfind("dbname=", 0) != 0 && pair.rfind("database=", 0) != 0) {
      query += (query.empty() ? "" : "&") + pair;
    }
    i = amp + 1;
  }
  return query.empty() ? out : out + "?" + query;
}

void TestDatabase::SetUp() {
  if (TestClusterURL().empty()) {
    GTEST_SKIP() << "CORVANELD_TEST_DATABASE_URL is not set";
  }
  auto maint = Maintenance(ctx_);
  ASSERT_TRUE(maint.ok()) << "connect to the test cluster: " << maint.error().text();
  auto tmpl = EnsureTemplate(ctx_, *maint.value());
  ASSERT_TRUE(tmpl.ok()) << "template database: " << tmpl.error().text();
  name_ = NewDatabaseName();
  Status created =
      maint.value()->runner().Exec(ctx_, "CREATE DATABASE " + QuoteIdent(name_) + " TEMPLATE " +
                                             QuoteIdent(tmpl.value()) + " STRATEGY = FILE_COPY");
  ASSERT_TRUE(created.ok()) << "create test database: " << created.error().text();
  // Set before connecting, so TearDown drops the database even when the connection fails.
  created_ = true;
  url_ = WithDatabase(TestClusterURL(), name_);
  auto pool = db::Connect(ctx_, url_, "test");
  ASSERT_TRUE(pool.ok()) << "connect to the test database: " << pool.error().text();
  pool_ = std::move(pool).value();
}

void TestDatabase::TearDown() {
  pool_.Close();
  // GoogleTest runs TearDown after a skipped or failed SetUp too, when there may be nothing to
  // drop.
  if (!created_) return;
  Context fresh;
  auto maint = Maintenance(fresh);
  if (!maint.ok()) return;
  Status dropped = maint.value()->runner().Exec(
      fresh, "DROP DATABASE IF EXISTS " + QuoteIdent(name_) + " WITH (FORCE)");
  EXPECT_TRUE(dropped.ok()) << "drop test database: " << dropped.error().text();
}

}  // namespace corvaneld::testing
