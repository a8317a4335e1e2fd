#include "work/claim.h"

#include <string>
#include <utility>
#include <vector>

#include "rpc/codes.h"
#include "runs/claim_workflow.h"
#include "runs/run.h"
#include "runs/transitions.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/expiry.h"
#include "work/packet.h"

namespace corvaneld::work {

using toolkit::appendEvent;
using toolkit::expiresAfter;
using toolkit::firstRow;
using toolkit::intParam;
using toolkit::newID;
using toolkit::nowString;
using toolkit::requireRepositoryID;
using toolkit::rowByIDStatement;
using toolkit::sha256Hex;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;
namespace {

// The pick and its job: one pending work message of the run for the session's role and lane, the
// highest priority first, then the oldest, then the smallest message id. Creation times are whole
// seconds, and ties left to the plan could pass a job whose lease expired (its row updated) over
// for ones never taken. Messages whose job has ended or still holds an active lease are passed
// over (a canceled run leaves its queued messages pending, and a stale lease would make the claim
// fail on the one-active-lease rule), and so are fresh-session jobs for a session that was handed
// a packet in this run before. Rows other transactions hold are skipped, never waited for. The
// message is locked first, then its job, whose row comes back with the message's id.
//
// The messages are read in that order from the pick index the daemon keeps beside the versioned
// schema (db::EnsuredIndexes; without it the pick is slower, not different), and the checks of
// each message's job are one subquery per message (a join would let the planner read and sort
// every pending message of the run first), so the pick stops at the first message that
// qualifies. It picks only what the claim would go on to pick: while the run is running and not
// paused, and while no lease of the run is overdue (those are expired first, and their jobs may
// then be picked: the claim sends the pick again after expiring them). Those two conditions are
// read once per pick, of the run row the claim locked before it in the same round trip.
//
// A message's job and leases are matched on the message's own repository id, not the parameter:
// for a repository whose rows the table statistics have not seen yet, the parameter makes the
// planner expect a single row of the repository and read its jobs through whichever index comes
// first (every job of the repository, for each message), where the message's column leaves only
// the primary key.
constexpr char kPickMessageAndJob[] =
    "WITH pick AS (SELECT m.repository_id, m.message_id, m.job_id FROM corvaneld.queue_messages m "
    "WHERE "
    "m.repository_id = $1::text AND m.run_id = $2::text AND m.kind = 'work' AND "
    "m.state = 'pending' AND m.target_role_id = $3::text AND (m.target_lane_id IS NULL OR "
    "m.target_lane_id = $4::text) AND EXISTS (SELECT 1 FROM corvaneld.runs r WHERE "
    "r.repository_id = $1::text AND r.run_id = $2::text AND r.state = 'running' AND "
    "r.paused_at IS NULL) AND NOT EXISTS (SELECT 1 FROM corvaneld.leases o WHERE "
    "o.repository_id = $1::text AND o.run_id = $2::text AND o.state = 'active' AND "
    "o.expires_at < $6::timestamptz) AND (SELECT j.state NOT IN ('completed', 'failed', "
    "'canceled', 'skipped') AND NOT EXISTS (SELECT 1 FROM corvaneld.leases l WHERE "
    "l.repository_id = m.repository_id AND l.resource_type = 'job' AND l.resource_id = j.job_id AND "
    "l.state = 'active') AND (NOT j.fresh_session_required OR NOT EXISTS (SELECT 1 FROM "
    "corvaneld.work_packets p WHERE p.repository_id = $1::text AND p.run_id = $2::text AND "
    "p.session_id = $5::text)) FROM corvaneld.jobs j WHERE j.repository_id = m.repository_id AND "
    "j.job_id = m.job_id) ORDER BY m.priority DESC, m.created_at ASC, m.message_id ASC LIMIT 1 "
    "FOR UPDATE OF m SKIP LOCKED) "
    "SELECT pick.message_id AS picked_message_id, j.* FROM pick JOIN corvaneld.jobs j ON "
    "j.repository_id = pick.repository_id AND j.job_id = pick.job_id FOR UPDATE OF j";
// What the claim reads before it takes the repository's lock, none of which changes under it:
// the session's run, role and lane (fixed when it registered) and the claim's form of the run's
// workflow (a run's snapshot never changes; kept by this daemon once read). The session's lane
// attestation does change (a supervisor attaches or ends): it is read with the first statements
// under the lock, so the packet never carries one older than the claim.
constexpr char kSessionPlacement[] =
    "SELECT run_id, role_id, lane_id FROM corvaneld.sessions WHERE repository_id = $1::text AND "
    "session_id = $2::text";
// The run of a session, read by the session's id so that it can travel in the same round trip.
constexpr char kRunOfSession[] =
    "SELECT * FROM corvaneld.runs WHERE repository_id = $1::text AND run_id = (SELECT run_id "
    "FROM corvaneld.sessions WHERE repository_id = $1::text AND session_id = $2::text) "
    "FOR UPDATE";
constexpr char kInsertLease[] =
    "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id, "
    "owner_session_id, state, acquired_at, expires_at, last_heartbeat_at) VALUES ($1::text, "
    "$2::text, $3::text, 'job', $4::text, $5::text, 'active', $6::timestamptz, $7::timestamptz, "
    "$6::timestamptz)";
constexpr char kClaimMessage[] =
    "UPDATE corvaneld.queue_messages SET state = 'claimed', claimed_at = $3::timestamptz, "
    "updated_at = $3::timestamptz, current_lease_id = $4::text, claim_count = claim_count + 1 "
    "WHERE repository_id = $1::text AND message_id = $2::text";
constexpr char kClaimJob[] =
    "UPDATE corvaneld.jobs SET state = 'claimed', current_lease_id = $3::text, "
    "started_at = $4::timestamptz WHERE repository_id = $1::text AND job_id = $2::text";
constexpr char kInsertPacket[] =
    "INSERT INTO corvaneld.work_packets (repository_id, packet_id, run_id, job_id, message_id, "
    "lease_id, session_id, packet_json, packet_sha256, created_at) VALUES ($1::text, $2::text, "
    "$3::text, $4::text, $5::text, $6::text, $7::text, $8::jsonb, $9::text, $10::timestamptz)";

bool setText(const db::Value& v) {
  return !v.is_null() && !(v.kind() == db::Value::Kind::kText && v.as_text().empty());
}

json::Value noWork() { return json::Obj({{"status", "no_work"}}); }

// The claim's reads made before the lock. `found` is false when the session (or its run's
// workflow) was not there or the read failed: the transaction then reads them itself, and a
// missing session fails there as it always did.
struct Prelude {
  bool found = false;
  std::string run_id, role_id, lane_id;
  runs::ClaimWorkflowPtr workflow;
};

Prelude readPrelude(Context& ctx, db::Runner& runner, const std::string& repository_id,
                    const std::string& session_id) {
  Prelude prelude;
  auto read =
      runner.Pipeline(ctx, {{kSessionPlacement, {repository_id, session_id}},
                            runs::sessionWorkflowVersionStatement(repository_id, session_id)});
  if (!read.ok() || read->size() != 2 || read->at(0).rows.empty() || read->at(1).rows.empty()) {
    return prelude;
  }
  auto workflow =
      runs::claimWorkflowOfVersion(ctx, runner, repository_id, read->at(1).rows.front());
  if (!workflow.ok() || *workflow == nullptr) return prelude;
  prelude.workflow = std::move(workflow).value();
  const db::Row& session = read->at(0).rows.front();
  prelude.run_id = textForm(session, "run_id");
  prelude.role_id = textForm(session, "role_id");
  prelude.lane_id = textForm(session, "lane_id");
  prelude.found = true;
  return prelude;
}

db::Statement pickStatement(const std::string& repository_id, const std::string& session_id,
                            const Prelude& prelude, const std::string& now) {
  return {kPickMessageAndJob,
          {repository_id, prelude.run_id, prelude.role_id, prelude.lane_id, session_id, now}};
}

// Round trip 1 (with BEGIN and the lock): the session, its run and the run's overdue leases,
// locked in that order, the session's lane attestation, the pick with its job, and the chain's
// head. The lease, message and job writes, the packet and the event row go with the COMMIT.
// Where overdue leases were expired first (their events moved the head) or the prelude found
// nothing to pick with, the pick and the head take a round trip each.
Result<json::Value> claimNext(Context& ctx, db::TxRunner& tx,
                              std::vector<db::StatementResult>& read,
                              const std::string& repository_id, const std::string& session_id,
                              int64_t lease_seconds, Prelude& prelude,
                              const std::string& expiry_now) {
  const db::Row session = TRY(firstRow(read[0]));
  const std::string run_id = textForm(session, "run_id");
  const db::Row run = TRY(firstRow(read[1]));
  TRY(expireOverdueLeases(ctx, tx, repository_id, run_id, expiry_now, read[2].rows));

  const std::string run_state = textForm(run, "state");
  if (run_state == "needs_branch_confirmation" || run_state == "ready") {
    return rpc::NewError(rpc::codes::kBranchConfirmationRequired,
                         "branch confirmation and run start are required before claims");
  }
  if (run_state != "running") return noWork();
  if (setText(run.at("paused_at"))) return json::Obj({{"status", "no_work"}, {"paused", true}});

  if (!prelude.found) {
    // The reads the prelude could not make, made here, after the session was found locked.
    prelude.run_id = run_id;
    prelude.role_id = textForm(session, "role_id");
    prelude.lane_id = textForm(session, "lane_id");
    prelude.workflow = TRY(runs::claimWorkflowForRun(ctx, tx, repository_id, run));
  }
  // The pick went with the first round trip unless overdue leases were expired since, or the
  // prelude had nothing to pick with.
  db::Rows picked_rows;
  const bool picked_in_first = prelude.found && read[2].rows.empty();
  if (picked_in_first) {
    picked_rows = std::move(read[4].rows);
  } else {
    const db::Statement pick = pickStatement(repository_id, session_id, prelude, expiry_now);
    picked_rows = TRY(toolkit::queryRows(ctx, tx, pick.sql, pick.args));
  }
  if (picked_rows.empty()) return noWork();
  const db::Row job = std::move(picked_rows.front());
  const std::string message_id = textForm(job, "picked_message_id");
  const std::string job_id = textForm(job, "job_id");

  const std::string now = nowString();
  const std::string lease_id = TRY(newID("lease"));
  const std::string packet_id = TRY(newID("wp"));
  const std::string expires_at = expiresAfter(lease_seconds);
  // The writes need no answer: they travel ahead of the packet and the event, in the round trip
  // that reads the chain's head or with the COMMIT (a failure of theirs is that round trip's).
  tx.Defer({kInsertLease, {repository_id, lease_id, run_id, job_id, session_id, now, expires_at}});
  tx.Defer({kClaimMessage, {repository_id, message_id, now, lease_id}});
  tx.Defer({kClaimJob, {repository_id, job_id, lease_id, now}});

  json::Value packet =
      TRY(buildPacket(*prelude.workflow, runs::laneAttestationFrom(read[3].rows), run, session, job,
                      message_id, lease_id, expires_at, packet_id));
  // The stored text, its hash and the answer are one serialisation: the client receives exactly
  // the bytes that were hashed.
  const std::string packet_json = TRY(json::Write(packet));
  const std::string packet_sha256 = sha256Hex(packet_json);
  const toolkit::Event event{.run_id = run_id,
                             .job_id = job_id,
                             .message_id = message_id,
                             .lease_id = lease_id,
                             .actor_session_id = session_id,
                             .type = "queue.claimed",
                             .payload = json::Value::EmptyObject()};
  std::vector<db::Statement> packet_row = {
      {kInsertPacket,
       {repository_id, packet_id, run_id, job_id, message_id, lease_id, session_id, packet_json,
        packet_sha256, now}}};
  if (picked_in_first) {
    // The chain's head came with the pick, and nothing was appended since: the writes, the
    // packet and the event go with the COMMIT.
    toolkit::ChainPosition position = TRY(toolkit::chainPositionFrom(read[5], read[6]));
    TRY(toolkit::appendEventAt(tx, repository_id, event, position, std::move(packet_row)));
  } else {
    TRY(appendEvent(ctx, tx, repository_id, event, std::move(packet_row)));
  }
  return json::Obj(
      {{"status", "claimed"},
       {"packet_id", packet_id},
       {"packet", std::move(packet)},
       {"next_steps", json::Obj({{"supervise_send", "corvanel supervise send --session-id " +
                                                        commandWord(session_id) + " --packet-id " +
                                                        commandWord(packet_id)}})}});
}

}  // namespace

Result<json::Value> HandleClaimNext(Context& ctx, db::Runner& runner,
                                    const rpc::Envelope& envelope) {
  const std::string repository_id = TRY(requireRepositoryID(envelope));
  const std::string session_id = stringParam(envelope, "session_id");
  if (session_id.empty()) {
    return rpc::NewError(rpc::codes::kSchemaInvalid, "work.claim_next requires session_id");
  }
  int64_t lease_seconds = intParam(envelope, "lease_seconds", kDefaultLeaseSeconds);
  if (lease_seconds <= 0) lease_seconds = kDefaultLeaseSeconds;
  // Read before the lock: nothing of it changes under the lock, and a request waiting for the
  // repository holds no connection for it.
  Prelude prelude = readPrelude(ctx, runner, repository_id, session_id);
  const std::string expiry_now = nowString();
  std::vector<db::Statement> first = {
      rowByIDStatement(repository_id, "sessions", "session_id", session_id, true),
      {kRunOfSession, {repository_id, session_id}},
      overdueLeasesOfSession(repository_id, session_id, expiry_now),
      runs::laneAttestationStatement(repository_id, session_id)};
  if (prelude.found) {
    first.push_back(pickStatement(repository_id, session_id, prelude, expiry_now));
    for (db::Statement& stmt : toolkit::chainHeadStatements(repository_id)) {
      first.push_back(std::move(stmt));
    }
  }
  return withTx(ctx, runner, repository_id, std::move(first),
                [&](db::TxRunner& tx, std::vector<db::StatementResult>& read) {
                  return claimNext(ctx, tx, read, repository_id, session_id, lease_seconds, prelude,
                                   expiry_now);
                });
}

}  // namespace corvaneld::work
