#include "work/claim.h"

#include <string>
#include <utility>
#include <vector>

#include "rpc/codes.h"
#include "toolkit/events.h"
#include "toolkit/toolkit.h"
#include "work/expiry.h"
#include "work/packet.h"

namespace corvaneld::work {

using toolkit::appendEvent;
using toolkit::errorsIsNoRows;
using toolkit::expiresAfter;
using toolkit::firstRow;
using toolkit::intParam;
using toolkit::newID;
using toolkit::nowString;
using toolkit::oneRow;
using toolkit::requireRepositoryID;
using toolkit::rowByID;
using toolkit::rowByIDStatement;
using toolkit::sha256Hex;
using toolkit::stringParam;
using toolkit::textForm;
using toolkit::withTx;
namespace {

// The pick: one pending work message of the run for the session's role and lane, the highest
// priority first, then the oldest, then the smallest message id. Creation times are whole seconds,
// and ties left to the plan could pass a job whose lease expired (its row updated) over for ones
// never taken. Messages whose job has ended or still holds an active lease are passed over (a
// canceled run leaves its queued messages pending, and a stale lease would make the claim fail on
// the one-active-lease rule), and so are fresh-session jobs for a session that was handed a packet
// in this run before. Rows other transactions hold are skipped, never waited for.
constexpr char kPickMessage[] =
    "SELECT m.message_id, m.job_id FROM corvaneld.queue_messages m JOIN corvaneld.jobs j ON "
    "j.repository_id = m.repository_id AND j.job_id = m.job_id WHERE m.repository_id = $1::text "
    "AND m.run_id = $2::text AND m.kind = 'work' AND m.state = 'pending' AND "
    "m.target_role_id = $3::text AND (m.target_lane_id IS NULL OR m.target_lane_id = $4::text) "
    "AND j.state NOT IN ('completed', 'failed', 'canceled', 'skipped') AND NOT EXISTS (SELECT 1 "
    "FROM corvaneld.leases l WHERE l.repository_id = j.repository_id AND l.resource_type = 'job' "
    "AND l.resource_id = j.job_id AND l.state = 'active') AND (NOT j.fresh_session_required OR "
    "NOT EXISTS (SELECT 1 FROM corvaneld.work_packets p WHERE p.repository_id = m.repository_id "
    "AND p.run_id = m.run_id AND p.session_id = $5::text)) ORDER BY m.priority DESC, "
    "m.created_at ASC, m.message_id ASC LIMIT 1 FOR UPDATE OF m SKIP LOCKED";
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

Result<json::Value> claimNext(Context& ctx, db::TxRunner& tx, const std::string& repository_id,
                              const std::string& session_id, int64_t lease_seconds) {
  // The session, its run and the run's overdue leases, locked in that order, in one round trip.
  const std::string expiry_now = nowString();
  std::vector<db::StatementResult> read = TRY(
      tx.Pipeline(ctx, {rowByIDStatement(repository_id, "sessions", "session_id", session_id, true),
                        {kRunOfSession, {repository_id, session_id}},
                        overdueLeasesOfSession(repository_id, session_id, expiry_now)}));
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

  auto picked = oneRow(ctx, tx, kPickMessage,
                       {repository_id, run_id, textForm(session, "role_id"),
                        textForm(session, "lane_id"), session_id});
  if (!picked.ok()) {
    if (errorsIsNoRows(picked.error())) return noWork();
    return std::move(picked).error();
  }
  const std::string message_id = textForm(*picked, "message_id");
  const std::string job_id = textForm(*picked, "job_id");
  const db::Row job = TRY(rowByID(ctx, tx, repository_id, "jobs", "job_id", job_id, true));

  const std::string now = nowString();
  const std::string lease_id = TRY(newID("lease"));
  const std::string packet_id = TRY(newID("wp"));
  const std::string expires_at = expiresAfter(lease_seconds);
  // The writes need no answer: they travel with the packet's first read (a failure of theirs is
  // that read's failure).
  tx.Defer({kInsertLease, {repository_id, lease_id, run_id, job_id, session_id, now, expires_at}});
  tx.Defer({kClaimMessage, {repository_id, message_id, now, lease_id}});
  tx.Defer({kClaimJob, {repository_id, job_id, lease_id, now}});

  json::Value packet = TRY(buildPacket(ctx, tx, repository_id, run, session, job, message_id,
                                       lease_id, expires_at, packet_id));
  // The stored text, its hash and the answer are one serialisation: the client receives exactly
  // the bytes that were hashed.
  const std::string packet_json = TRY(json::Write(packet));
  const std::string packet_sha256 = sha256Hex(packet_json);
  // The packet row goes in the event's first round trip.
  TRY(appendEvent(ctx, tx, repository_id,
                  {.run_id = run_id,
                   .job_id = job_id,
                   .message_id = message_id,
                   .lease_id = lease_id,
                   .actor_session_id = session_id,
                   .type = "queue.claimed",
                   .payload = json::Value::EmptyObject()},
                  {{kInsertPacket,
                    {repository_id, packet_id, run_id, job_id, message_id, lease_id, session_id,
                     packet_json, packet_sha256, now}}}));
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
  return withTx(ctx, runner, repository_id, [&](db::TxRunner& tx) {
    return claimNext(ctx, tx, repository_id, session_id, lease_seconds);
  });
}

}  // namespace corvaneld::work
