/*
 * Decorators that pass database calls on to a real runner and record them in one shared Watch.
 * WatchedRunner takes the place of the runner a handler is given; when a transaction opens, it
 * wraps the handle in a WatchedTx with the same Watch, so trips inside and outside transactions
 * add up in one counter. The hooks are called by the transaction wrapper alone, the outer runner
 * only counting. Both wrappers keep a reference to the Watch, which must outlive them.
 */
#pragma once
// A runner for the recovery room's database tests that watches what a handler sends: it counts
// the round trips (each statement, pipeline, BEGIN with its first statements, flush of queued
// writes, COMMIT and ROLLBACK is one), and inside a transaction calls `before` with each
// statement's text before it is sent (each of a pipeline's in turn, before the pipeline) and
// `after` with its text and rows once they are back. Include from *_pgtest.cpp files only.
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"

namespace corvaneld::runtest {

// An empty hook is skipped. The counter is a plain int without a lock, so runners that share a
// Watch must not be used from several threads at once.
struct Watch {
  std::function<void(std::string_view sql)> before;
  // Called only on success, and only for Query, QueryRow and Pipeline. Exec, ExecScript and
  // QueryScalar have no rows to show and reach `before` alone.
  std::function<void(std::string_view sql, const db::Rows& rows)> after;
  // Raised before the call is passed on, so a call that fails is counted too.
  int trips = 0;
};

class WatchedTx final : public db::TxRunner {
 public:
  WatchedTx(std::unique_ptr<db::TxRunner> tx, Watch& watch) : tx_(std::move(tx)), w_(watch) {}
  Status Exec(Context& ctx, std::string_view sql, const db::Args& args) override {
    Before(sql);
    return tx_->Exec(ctx, sql, args);
  }
  Result<db::Row> QueryRow(Context& ctx, std::string_view sql, const db::Args& args) override {
    Before(sql);
    Result<db::Row> row = tx_->QueryRow(ctx, sql, args);
    // The one row is wrapped as a set of one, so the hook takes the same type as for Query.
    if (row.ok()) After(sql, {row.value()});
    return row;
  }
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const db::Args& args) override {
    Before(sql);
    return tx_->QueryScalar(ctx, sql, args);
  }
  Result<db::Rows> Query(Context& ctx, std::string_view sql, const db::Args& args) override {
    Before(sql);
    Result<db::Rows> rows = tx_->Query(ctx, sql, args);
    if (rows.ok()) After(sql, rows.value());
    return rows;
  }
  Status ExecScript(Context& ctx, std::string_view script) override {
    Before(script);
    return tx_->ExecScript(ctx, script);
  }
  Result<std::vector<db::StatementResult>> Pipeline(
      Context& ctx, const std::vector<db::Statement>& stmts) override {
    // Counted here and not through Before, which would add a trip for each statement: a pipeline
    // of three raises `trips` by 1 and calls `before` three times.
    ++w_.trips;
    if (w_.before) {
      for (const db::Statement& s : stmts) w_.before(s.sql);
    }
    Result<std::vector<db::StatementResult>> results = tx_->Pipeline(ctx, stmts);
    if (results.ok() && w_.after) {
      // Bounded by both lengths: a statement that has no result gets no `after`, and the results
      // are not read past their end.
      for (size_t i = 0; i < stmts.size() && i < results->size(); ++i) {
        w_.after(stmts[i].sql, (*results)[i].rows);
      }
    }
    return results;
  }
  Status Commit(Context& ctx) override {
    ++w_.trips;
    return tx_->Commit(ctx);
  }
  Status Rollback(Context& ctx) override {
    ++w_.trips;
    return tx_->Rollback(ctx);
  }
  // Queuing adds no trip; Flush adds one however many writes are queued. Neither shows the queued
  // text to the hooks.
  void Defer(db::Statement stmt) override { tx_->Defer(std::move(stmt)); }
  Status Flush(Context& ctx) override {
    ++w_.trips;
    return tx_->Flush(ctx);
  }

 private:
  void Before(std::string_view sql) {
    ++w_.trips;
    if (w_.before) w_.before(sql);
  }
  void After(std::string_view sql, const db::Rows& rows) {
    if (w_.after) w_.after(sql, rows);
  }
  std::unique_ptr<db::TxRunner> tx_;
  Watch& w_;
};

class WatchedRunner final : public db::Runner {
 public:
  WatchedRunner(db::Runner& runner, Watch& watch) : runner_(runner), w_(watch) {}
  Status Exec(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++w_.trips;
    return runner_.Exec(ctx, sql, args);
  }
  Result<db::Row> QueryRow(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++w_.trips;
    return runner_.QueryRow(ctx, sql, args);
  }
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const db::Args& args) override {
    ++w_.trips;
    return runner_.QueryScalar(ctx, sql, args);
  }
  Result<db::Rows> Query(Context& ctx, std::string_view sql, const db::Args& args) override {
    ++w_.trips;
    return runner_.Query(ctx, sql, args);
  }
  Status ExecScript(Context& ctx, std::string_view script) override {
    ++w_.trips;
    return runner_.ExecScript(ctx, script);
  }
  Result<std::vector<db::StatementResult>> Pipeline(
      Context& ctx, const std::vector<db::Statement>& stmts) override {
    ++w_.trips;
    return runner_.Pipeline(ctx, stmts);
  }
  Result<std::unique_ptr<db::TxRunner>> BeginTx(Context& ctx) override {
    ++w_.trips;
    return Wrap(runner_.BeginTx(ctx));
  }
  Result<std::unique_ptr<db::TxRunner>> BeginTxWith(
      Context& ctx, const std::vector<db::Statement>& first,
      std::vector<db::StatementResult>* results) override {
    // The statements in `first` add no trip of their own and reach no hook: the WatchedTx that
    // calls the hooks is made only once they are back.
    ++w_.trips;
    return Wrap(runner_.BeginTxWith(ctx, first, results));
  }

 private:
  // A failed begin is handed on as its error; otherwise the real transaction moves into a
  // WatchedTx, which owns it from then on.
  Result<std::unique_ptr<db::TxRunner>> Wrap(Result<std::unique_ptr<db::TxRunner>> tx) {
    if (!tx.ok()) return tx.error();
    return std::unique_ptr<db::TxRunner>(std::make_unique<WatchedTx>(std::move(tx.value()), w_));
  }
  // Borrowed: the real runner must outlive this one.
  db::Runner& runner_;
  Watch& w_;
};

}  // namespace corvaneld::runtest
