/*
 * Answers the list, describe, explain and cancel calls for runs that span repositories, reading
 * and writing two tables through the caller's runner. The read calls load the run row and its
 * participants and turn them into JSON; the explanation is cut out of the description. A cancel
 * marks the run as canceling, walks the participants, records an outcome on the rows it handles,
 * and derives the run's final state from whether any participant was blocked. Nothing is kept in
 * memory between calls, so a repeated cancel starts from what the rows say.
 */
#include "crossrepo/crossrepo.h"

#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "db/connection.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "toolkit/toolkit.h"

namespace corvaneld::crossrepo {
namespace {

struct RunRow {
  json::Value workflow_id;
  json::Value workflow_version;
  json::Value primary_repository_id;
  std::string state;
};

// The daemon's clock in UTC with its fraction of a second: cancel bookkeeping keeps it whole.
std::string nowPrecise() { return base::RFC3339Nano(toolkit::clock().Now()); }

// A missing column and an SQL NULL both become an empty string, so a caller that must tell them
// from empty text checks the row itself, as participants does for local_run_id.
std::string text(const db::Row& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() || it->second.is_null() ? std::string() : it->second.as_text();
}

// Unlike text, this keeps NULL as JSON null, so a run without a workflow_version is answered with
// null and not with "".
json::Value column(const db::Row& row, std::string_view name) {
  auto it = row.find(name);
  return it == row.end() ? json::Value() : it->second.ToJson();
}

Result<RunRow> crossRepoRun(Context& ctx, db::Runner& runner, std::string_view id) {
  auto row = runner.QueryRow(ctx,
                             "SELECT workflow_id, workflow_version, primary_repository_id, state "
                             "FROM corvaneld.cross_repo_runs WHERE cross_repo_run_id = $1::text",
                             {id});
  if (!row.ok()) {
    // Only the no-rows error becomes not_found; other failures pass through unchanged, so a
    // database error is not reported as a missing run.
    if (row.error().Is(ErrorKind::kNoRows)) {
      return rpc::NewError(rpc::codes::kNotFound, Sprintf("cross-repo run not found: %s", id));
    }
    return std::move(row).error();
  }
  return RunRow{column(*row, "workflow_id"), column(*row, "workflow_version"),
                column(*row, "primary_repository_id"), text(*row, "state")};
}

Result<std::vector<Participant>> participants(Context& ctx, db::Runner& runner,
                                              std::string_view id) {
  // The "C" collation sorts by bytes whatever the database's locale, which matches the key order
  // of the std::map in CancelRun. An unknown id gives an empty list and no error, so callers look
  // up the run first.
  const db::Rows rows = TRY(
      runner.Query(ctx,
                   "SELECT repository_alias, repository_id, local_run_id, state "
                   "FROM corvaneld.cross_repo_run_repositories WHERE cross_repo_run_id = $1::text "
                   "ORDER BY repository_alias COLLATE \"C\"",
                   {id}));
  std::vector<Participant> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    Participant p;
    p.RepositoryAlias = text(row, "repository_alias");
    p.RepositoryID = text(row, "repository_id");
    if (auto it = row.find("local_run_id"); it != row.end() && !it->second.is_null()) {
      p.LocalRunID = it->second.as_text();
    }
    p.State = text(row, "state");
    out.push_back(std::move(p));
  }
  return out;
}

json::Value participantsJSON(const std::vector<Participant>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const Participant& p : list) out.push_back(p.ToJson());
  return json::Value(std::move(out));
}

json::Value aliases(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& alias : list) out.emplace_back(alias);
  return json::Value(std::move(out));
}

Status setParticipantState(Context& ctx, db::Runner& runner, std::string_view id,
                           std::string_view alias, std::string_view state) {
  return runner.Exec(ctx,
                     "UPDATE corvaneld.cross_repo_run_repositories SET state = $3::text, "
                     "last_observed_at = $4::timestamptz "
                     "WHERE cross_repo_run_id = $1::text AND repository_alias = $2::text",
                     {id, alias, state, nowPrecise()});
}

}  // namespace

// Rec keeps the fields in the order written here, while answers built with Obj come out sorted by
// key.
json::Value Participant::ToJson() const {
  return json::Rec({{"repository_alias", RepositoryAlias},
                    {"repository_id", RepositoryID},
                    {"local_run_id", LocalRunID ? json::Value(*LocalRunID) : json::Value()},
                    {"state", State}});
}

// The match is exact. "blocked" and "canceling" are not terminal, and that is what lets CancelRun
// be called again on such a run.
bool isTerminalState(std::string_view state) {
  return state == "canceled" || state == "completed" || state == "failed" || state == "aborted";
}

std::string joinBlockedErrors(const std::map<std::string, std::string>& blocked_errors) {
  // std::map keeps its keys in byte order.
  std::string out;
  for (const auto& [alias, message] : blocked_errors) {
    // Each entry adds at least ": ", so a non-empty out proves that an entry came before, even one
    // with an empty alias and message.
    if (!out.empty()) out += "; ";
    out += alias + ": " + message;
  }
  return out;
}

Result<json::Value> ListRuns(Context& ctx, db::Runner& runner) {
  // Runs with the same created_at are ordered by id, so the answer's order does not vary between
  // calls.
  const db::Rows rows = TRY(runner.Query(
      ctx,
      "SELECT cross_repo_run_id, workflow_id, workflow_version, primary_repository_id, state "
      "FROM corvaneld.cross_repo_runs ORDER BY created_at DESC, cross_repo_run_id COLLATE \"C\""));
  json::Array runs;
  runs.reserve(rows.size());
  for (const db::Row& row : rows) {
    runs.push_back(json::Obj({{"cross_repo_run_id", column(row, "cross_repo_run_id")},
                              {"workflow_id", column(row, "workflow_id")},
                              {"workflow_version", column(row, "workflow_version")},
                              {"primary_repository_id", column(row, "primary_repository_id")},
                              {"state", column(row, "state")}}));
  }
  return json::Obj({{"cross_repo_runs", json::Value(std::move(runs))}});
}

Result<json::Value> DescribeRun(Context& ctx, db::Runner& runner, std::string_view id) {
  const RunRow run = TRY(crossRepoRun(ctx, runner, id));
  const std::vector<Participant> list = TRY(participants(ctx, runner, id));
  return json::Obj({{"cross_repo_run_id", id},
                    {"workflow_id", run.workflow_id},
                    {"workflow_version", run.workflow_version},
                    {"primary_repository_id", run.primary_repository_id},
                    {"state", run.state},
                    {"participants", participantsJSON(list)}});
}

Result<json::Value> Why(Context& ctx, db::Runner& runner, std::string_view id) {
  const json::Value described = TRY(DescribeRun(ctx, runner, id));
  // The finds are dereferenced unchecked because DescribeRun puts these three keys in each
  // successful answer; a key renamed there must be renamed here too.
  return json::Obj({{"cross_repo_run_id", *described.find("cross_repo_run_id")},
                    {"state", *described.find("state")},
                    {"participants", *described.find("participants")}});
}

Result<json::Value> CancelRun(Context& ctx, db::Runner& runner, std::string_view id,
                              std::string_view reason, CancelRunner& cancel_runner) {
  const RunRow run = TRY(crossRepoRun(ctx, runner, id));
  // A finished run is answered before any write or local cancel, with an empty canceled list and
  // no blocked key. A completed run therefore stays completed.
  if (isTerminalState(run.state)) {
    return json::Obj(
        {{"cross_repo_run_id", id}, {"state", run.state}, {"canceled", json::Value::EmptyArray()}});
  }
  // Since "canceling" is not terminal, a call that fails in a later step leaves a run that the
  // next call still walks.
  TRY(runner.Exec(ctx,
                  "UPDATE corvaneld.cross_repo_runs SET state = 'canceling' "
                  "WHERE cross_repo_run_id = $1::text",
                  {id}));
  const std::vector<Participant> list = TRY(participants(ctx, runner, id));

  std::vector<std::string> canceled, blocked, skipped_terminal, skipped_no_local_run;
  std::map<std::string, std::string> blocked_errors;
  // A participant whose step succeeds lands in exactly one of the four lists. A refused local
  // cancel does not stop the walk.
  for (const Participant& p : list) {
    const std::string& alias = p.RepositoryAlias;
    // Participants canceled by an earlier call are skipped here and keep their first
    // last_observed_at.
    if (isTerminalState(p.State)) {
      skipped_terminal.push_back(alias);
      continue;
    }
    // This test comes before the one for "preparing", so a preparing participant that already has
    // a local run gets that run canceled.
    if (p.LocalRunID) {
      Status st = cancel_runner.Cancel(ctx, p.RepositoryID, *p.LocalRunID, reason);
      if (st.ok()) {
        canceled.push_back(alias);
        TRY(setParticipantState(ctx, runner, id, alias, "canceled"));
      } else {
        blocked.push_back(alias);
        blocked_errors[alias] = st.error().text();
        (void)setParticipantState(ctx, runner, id, alias, "blocked");
      }
      continue;
    }
    if (p.State == "preparing") {
      // Nothing was started for it yet: there is nothing to stop.
      skipped_no_local_run.push_back(alias);
      TRY(setParticipantState(ctx, runner, id, alias, "canceled"));
      continue;
    }
    // The participant is past preparing but names no local run, so there is nothing to pass to the
    // cancel runner and the run cannot count as canceled.
    blocked.push_back(alias);
    blocked_errors[alias] = Sprintf("participant %s has no local_run_id", alias);
    (void)setParticipantState(ctx, runner, id, alias, "blocked");
  }

  // Only blocked participants matter here: a run with no participants, or with terminal ones only,
  // ends as canceled.
  const std::string final_state = blocked.empty() ? "canceled" : "blocked";
  // With no errors this is NULL, which clears the last_reconcile_error left by an earlier blocked
  // attempt.
  const db::Arg joined =
      blocked_errors.empty() ? db::Arg() : db::Arg(joinBlockedErrors(blocked_errors));
  TRY(runner.Exec(ctx,
                  "UPDATE corvaneld.cross_repo_runs SET state = $2::text, "
                  "canceled_at = CASE WHEN $2::text = 'canceled' THEN $3::timestamptz "
                  "ELSE canceled_at END, last_reconcile_error = $4::text "
                  "WHERE cross_repo_run_id = $1::text",
                  {id, final_state, nowPrecise(), joined}));

  json::Value out = json::Obj({{"cross_repo_run_id", id},
                               {"state", final_state},
                               {"canceled", aliases(canceled)},
                               {"blocked", aliases(blocked)}});
  // The canceled and blocked lists are present even when empty, while the keys added from here on
  // appear only when they have content.
  if (!blocked_errors.empty()) {
    json::Value errors = json::Value::EmptyObject();
    for (const auto& [alias, message] : blocked_errors) errors[alias] = message;
    out["blocked_errors"] = std::move(errors);
  }
  if (!skipped_terminal.empty()) out["skipped_terminal"] = aliases(skipped_terminal);
  if (!skipped_no_local_run.empty()) out["skipped_no_local_run"] = aliases(skipped_no_local_run);
  return out;
}

}  // namespace corvaneld::crossrepo
