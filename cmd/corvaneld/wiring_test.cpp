/*
 * Tests the method wiring without a database. The first tests compare the binders' tables with the
 * shared method table, then bind a real server over a runner with no pool and route only the
 * methods that have no built-in handler. Later ones check the parameter readers of the
 * cross-repository routes and drive the local cancel with a scripted runner. Checks that depend on
 * a handler being absent look it up first and are skipped once it is built in.
 */
#include "wiring.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "artifacts/register.h"
#include "base/format.h"
#include "db/connection.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "runs/register.h"
#include "supervisor/register.h"
#include "supervisor/status.h"
#include "views/register.h"
#include "work/register.h"

namespace corvaneld::daemon {
namespace {

// Params default to an empty object, not null, so a handler or check can look up members in it.
rpc::Envelope Request(const std::string& method, json::Value params = json::Value::EmptyObject()) {
  rpc::Envelope env;
  env.request_id = "req_" + method;
  env.method = method;
  env.params = std::move(params);
  return env;
}

TEST(Wiring, EveryTableMethodHasExactlyOneBinder) {
  // Every method of the shared table (but the two the server answers itself, plus the one the
  // wiring adds) is a row of exactly one binder's table: a room's or the services'.
  std::set<std::string> bound;
  std::vector<const toolkit::MethodTable*> binders = RoomTables();
  binders.push_back(&ServiceMethods());
  for (const toolkit::MethodTable* binder : binders) {
    for (const auto& b : *binder) {
      // insert() reports false for a name already present, so a method claimed by two tables is
      // named in the failure.
      EXPECT_TRUE(bound.insert(b.method).second) << "bound twice: " << b.method;
    }
  }
  std::set<std::string> table;
  for (const auto& e : rpc::methodEntries()) {
    if (e.method != "daemon.hello" && e.method != "daemon.describe") table.insert(e.method);
  }
  // methodEntries() does not list this name, yet a room table has a row for it; without this line
  // the two sets would differ by one.
  table.insert("doctor.blob_block");
  EXPECT_EQ(bound, table);

  // The fallback names are table methods, each once.
  const auto& fallback = FallbackMethods();
  std::set<std::string> unique(fallback.begin(), fallback.end());
  // The set drops duplicates, so equal sizes mean that no name occurs twice in the list.
  EXPECT_EQ(unique.size(), fallback.size());
  for (const auto& name : fallback) EXPECT_TRUE(table.count(name)) << name;
}

TEST(Wiring, MethodsWithoutHandlersAnswerNotImplementedOrMethodUnknown) {
  rpc::Server server;
  // A null pool is enough because the loop below routes only methods without a built-in handler,
  // and those answer before any query.
  db::PoolRunner runner(nullptr);
  // Taken before any binding, since registerBoundHandlers adds a method and the etag is compared
  // again afterwards.
  const std::string etag = rpc::MethodsETag();
  // What this build binds by itself, before the fallback fills in.
  registerBoundHandlers(server, runner);
  // Must be collected between the two halves of the registration: after registerFallback,
  // HasHandler is also true for names that only answer not_implemented.
  std::set<std::string> built;
  for (const auto& e : rpc::methodEntries()) {
    if (server.HasHandler(e.method)) built.insert(e.method);
  }
  // Asked for separately because the loop over methodEntries() never meets this name.
  if (server.HasHandler("doctor.blob_block")) built.insert("doctor.blob_block");
  registerFallback(server);
  const std::set<std::string> fallback(FallbackMethods().begin(), FallbackMethods().end());

  std::vector<std::string> methods;
  for (const auto& e : rpc::methodEntries()) methods.push_back(e.method);
  methods.push_back("doctor.blob_block");
  Context ctx;
  // Counts the names left to the fallback or to the server. With 60 names in methods, 2 answered
  // by the server itself and 50 built in, it must end at 8.
  int absent = 0;
  for (const auto& method : methods) {
    if (method == "daemon.hello" || method == "daemon.describe") continue;
    if (built.count(method)) continue;
    ++absent;
    auto got = server.route(ctx, Request(method));
    ASSERT_FALSE(got.ok()) << method;
    // Two answers are possible for an absent handler: a name on the fallback list was given a
    // handler that says not_implemented, while any other has none and the server itself answers
    // method_unknown.
    if (fallback.count(method)) {
      EXPECT_EQ(got.error().code(), "not_implemented") << method;
      EXPECT_EQ(got.error().text(),
                method + " is registered but not implemented in the Zelo daemon yet");
      EXPECT_TRUE(got.error().details().is_null());
    } else {
      EXPECT_EQ(got.error().code(), "method_unknown") << method;
      EXPECT_EQ(got.error().text(), "method has no handler: " + method);
    }
  }
  // Every table method is either built in or answered by the fallback or the server.
  EXPECT_EQ(built.size() + absent, methods.size() - 2);
  // Binding changes neither the listed methods nor their etag.
  EXPECT_EQ(rpc::MethodsETag(), etag);

  // Through the whole request path: the server's own checks, then the fallback. The agent work
  // protocol and supervision reports stand for packages not built in yet.
  if (toolkit::lookupHandler(work::Bindings(), "work.claim_next") == nullptr) {
    rpc::Envelope claim = Request("work.claim_next", json::Obj({{"repository_id", "repo_1"}}));
    rpc::Response r = server.handle(ctx, claim, "@", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(*r.data.find("code"), json::Value("not_implemented"));
    EXPECT_EQ(
        *r.data.find("message"),
        json::Value("work.claim_next is registered but not implemented in the Zelo daemon yet"));
  }
  // This name is not marked for fallback, so unlike the claim above it is expected to fail in the
  // server with method_unknown.
  if (toolkit::lookupHandler(supervisor::Bindings(), "supervise.report") == nullptr) {
    rpc::Envelope report = Request("supervise.report", json::Obj({{"repository_id", "repo_1"}}));
    rpc::Response r = server.handle(ctx, report, "@", false);
    EXPECT_EQ(*r.data.find("code"), json::Value("method_unknown"));
    EXPECT_EQ(*r.data.find("message"), json::Value("method has no handler: supervise.report"));
  }

  // doctor.blob_block is in the table now, yet neither listed nor part of the etag.
  ASSERT_TRUE(rpc::DefaultMethodRegistry().Lookup("doctor.blob_block").has_value());
  for (const auto& e : rpc::methodEntries()) EXPECT_NE(e.method, "doctor.blob_block");
}

TEST(Wiring, AddsDoctorBlobBlockToTheTableButNotToItsListing) {
  // Read before the binding so that the comparison below would show a listing changed by the added
  // method.
  const std::string etag_before = rpc::MethodsETag();
  rpc::Server server;
  db::PoolRunner runner(nullptr);
  registerBoundHandlers(server, runner);
  auto entry = rpc::DefaultMethodRegistry().Lookup("doctor.blob_block");
  ASSERT_TRUE(entry.has_value());
  // The capability and the scope are the two values the wiring passes to NewMethodEntry; the
  // fields checked after them are not given there.
  EXPECT_EQ(entry->required_capability, std::optional<std::string>("read"));
  EXPECT_EQ(entry->repository_scope_mode, "daemon_global");
  EXPECT_FALSE(entry->repository_scope);
  EXPECT_EQ(entry->params_schema_version, 1);
  EXPECT_EQ(entry->audit_class, "metadata");
  EXPECT_EQ(entry->min_envelope, 1);
  EXPECT_FALSE(entry->deprecated);
  EXPECT_EQ(rpc::MethodsETag(), etag_before);
  for (const auto& e : rpc::methodEntries()) EXPECT_NE(e.method, "doctor.blob_block");
  // The default options carry no object-storage client, and registerBoundHandlers hands that null
  // on to the artifact room.
  EXPECT_EQ(artifacts::packageBlobClient(), nullptr);
}

TEST(Wiring, LookupTables) {
  // at() throws for a missing key, so a dropped entry fails the test just as a renamed file does.
  EXPECT_EQ(views::archiveJSONFiles().at("run"), "run.json");
  EXPECT_EQ(views::archiveJSONFiles().at("workflow_snapshot"), "workflow_snapshot.json");
  // Whole sets are compared here and below, so a state added to, removed from or moved between the
  // two groups fails.
  EXPECT_EQ(supervisor::supervisorTerminalStates(),
            (std::set<std::string, std::less<>>{"lost", "stopped"}));
  EXPECT_EQ(supervisor::supervisorActiveStates(),
            (std::set<std::string, std::less<>>{"starting", "attached", "detached"}));
}

TEST(Wiring, CrossRepoParameters) {
  struct Case {
    const char* params;
    const char* id;
    const char* reason;
  };
  // Each row is read by both functions. In the second, the empty cross_repo_run_id gives way to
  // "run_9" and "stop" is kept; in the fifth, 5 is not text and "" is empty, so the id is "" and
  // the reason falls back to the default.
  const Case cases[] = {
      {R"({"cross_repo_run_id":"xr_1","run_id":"run_9"})", "xr_1",
       "operator canceled cross-repo run"},
      {R"({"cross_repo_run_id":"","run_id":"run_9","reason":"stop"})", "run_9", "stop"},
      {R"({"cross_repo_run_id":7})", "", "operator canceled cross-repo run"},
      {R"({"cross_repo_run_id":7,"run_id":""})", "", "operator canceled cross-repo run"},
      {R"({"run_id":5,"reason":""})", "", "operator canceled cross-repo run"},
      {R"({"reason":3})", "", "operator canceled cross-repo run"},
  };
  for (const Case& c : cases) {
    rpc::Envelope env = Request("cross_repo.cancel", json::Parse(c.params).value());
    EXPECT_EQ(crossRepoRunID(env), c.id) << c.params;
    EXPECT_EQ(crossRepoCancelReason(env), c.reason) << c.params;
  }
}

// A runner that answers every scalar query with one scripted value and remembers the arguments.
class ScalarRunner : public db::Runner {
 public:
  explicit ScalarRunner(Result<std::string> answer) : answer_(std::move(answer)) {}
  // Cancel itself needs only QueryScalar. Transactions and statements fail here, so code that went
  // on to write would return an error instead of seeming to succeed.
  Result<std::unique_ptr<db::TxRunner>> BeginTx(Context&) override { return Error::Text("no tx"); }
  Status Exec(Context&, std::string_view, const db::Args&) override { return Error::Text("no"); }
  Result<db::Row> QueryRow(Context&, std::string_view, const db::Args&) override {
    return Error::NoRows();
  }
  Result<std::string> QueryScalar(Context&, std::string_view, const db::Args& args) override {
    // Arguments pile up over calls and are never cleared, so args_ also shows how often a
    // one-argument query ran.
    for (const auto& a : args) args_.push_back(a.as_text());
    return answer_;
  }
  Result<db::Rows> Query(Context&, std::string_view, const db::Args&) override {
    return db::Rows{};
  }
  Status ExecScript(Context&, std::string_view) override { return Error::Text("no"); }
  Result<std::vector<db::StatementResult>> Pipeline(Context&,
                                                    const std::vector<db::Statement>&) override {
    return Error::Text("no");
  }
  // Public so that a test can read what was bound.
  std::vector<std::string> args_;

 private:
  Result<std::string> answer_;
};

TEST(Wiring, LocalWorkflowRunnerCancelsThroughTheRunCancelHandler) {
  Context ctx;
  {
    // Empty text is what Cancel takes to mean that no active repository matched.
    ScalarRunner none{std::string()};
    Status st = localWorkflowRunner(none).Cancel(ctx, "repo_x", "run_1", "why");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "active repository not found: repo_x");
    // A single entry proves that one lookup was made, with the repository id as its only argument,
    // and that nothing was queried after it failed.
    EXPECT_EQ(none.args_, std::vector<std::string>{"repo_x"});
  }
  {
    ScalarRunner broken{Error::Database("57014", "canceling statement due to statement timeout")};
    Status st = localWorkflowRunner(broken).Cancel(ctx, "repo_x", "run_1", "why");
    ASSERT_FALSE(st.ok());
    // The SQLSTATE survives because Cancel returns the query's error as it is, before it looks at
    // the path.
    EXPECT_EQ(st.error().sqlstate(), "57014");
  }
  if (toolkit::lookupHandler(runs::Bindings(), "run.cancel") == nullptr) {
    // While run.cancel is not built in, the cancel answers as that method would.
    ScalarRunner active{std::string("/srv/repo_x")};
    // Any non-empty path passes the repository check, so the call gets as far as the missing
    // handler.
    Status st = localWorkflowRunner(active).Cancel(ctx, "repo_x", "run_1", "why");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "not_implemented");
    EXPECT_EQ(st.error().text(),
              "run.cancel is registered but not implemented in the Zelo daemon yet");
  }
}

}  // namespace
}  // namespace corvaneld::daemon
