/*
 * Runs a view repeatedly over a recording runner until its queries are all answered from fetched
 * rows. Each round is Begin, the view, then Fetch, which moves the noted statements into the known
 * rows that the next pass reads.
 */
#include "views/prefetch.h"

#include <utility>

namespace corvaneld::views {
namespace {

// The separator keeps arguments "ab","c" apart from "a","bc", and the kind character keeps values
// of different kinds apart when their wire text is equal.
std::string statementKey(std::string_view sql, const db::Args& args) {
  std::string key(sql);
  for (const db::Arg& arg : args) {
    key += '\x1f';
    key += static_cast<char>('0' + static_cast<int>(arg.kind()));
    key += arg.Wire();
  }
  return key;
}

class Prefetcher final : public db::Queryer {
 public:
  explicit Prefetcher(db::Runner& inner) : inner_(inner) {}

  Result<db::Rows> Query(Context& ctx, std::string_view sql, const db::Args& args) override {
    std::string key = statementKey(sql, args);
    auto known = known_.find(key);
    if (known != known_.end()) return known->second;
    if (!noting_) return inner_.Query(ctx, sql, args);
    // A statement asked twice in a pass is noted once. Both vectors grow together, since Fetch
    // pairs keys with results by position.
    if (noted_keys_.insert(key).second) {
      noted_.push_back({std::string(sql), args});
      keys_.push_back(std::move(key));
    }
    return db::Rows();
  }
  // This and the calls below go straight to the database, once in every pass that makes them.
  Status Exec(Context& ctx, std::string_view sql, const db::Args& args) override {
    return inner_.Exec(ctx, sql, args);
  }
  Result<db::Row> QueryRow(Context& ctx, std::string_view sql, const db::Args& args) override {
    return inner_.QueryRow(ctx, sql, args);
  }
  Result<std::string> QueryScalar(Context& ctx, std::string_view sql,
                                  const db::Args& args) override {
    return inner_.QueryScalar(ctx, sql, args);
  }
  Status ExecScript(Context& ctx, std::string_view script) override {
    return inner_.ExecScript(ctx, script);
  }
  Result<std::vector<db::StatementResult>> Pipeline(
      Context& ctx, const std::vector<db::Statement>& stmts) override {
    return inner_.Pipeline(ctx, stmts);
  }

  // Starts a pass: noting (answering unknown statements with no rows) or not.
  void Begin(bool noting) {
    // Clears only the pass's notes; known_ must survive for the next pass.
    noting_ = noting;
    noted_.clear();
    noted_keys_.clear();
    keys_.clear();
  }
  bool NotedNothing() const { return noted_.empty(); }

  // Fetches what the pass noted, in one pipeline.
  Status Fetch(Context& ctx) {
    std::vector<db::StatementResult> results = TRY(inner_.Pipeline(ctx, noted_));
    for (size_t i = 0; i < results.size() && i < keys_.size(); ++i) {
      known_[keys_[i]] = std::move(results[i].rows);
    }
    return OkStatus();
  }

 private:
  db::Runner& inner_;
  bool noting_ = true;
  std::map<std::string, db::Rows> known_;
  std::vector<db::Statement> noted_;
  std::set<std::string> noted_keys_;
  std::vector<std::string> keys_;
};

}  // namespace

Result<json::Value> withPrefetch(Context& ctx, db::Runner& runner, const ReadView& view,
                                 int max_rounds) {
  Prefetcher prefetcher(runner);
  for (int round = 0; round < max_rounds; ++round) {
    prefetcher.Begin(true);
    // Not wrapped in TRY: a failure here may only come from the placeholder empty rows.
    Result<json::Value> answer = view(prefetcher);
    // A pass that asked for nothing new ran on real rows only: its answer (or failure) stands.
    if (prefetcher.NotedNothing()) return answer;
    TRY(prefetcher.Fetch(ctx));
  }
  // Also reached at once when max_rounds is 0 or less; rows already fetched are still served.
  prefetcher.Begin(false);
  return view(prefetcher);
}

}  // namespace corvaneld::views
