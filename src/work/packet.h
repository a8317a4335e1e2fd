#pragma once
// The work packet: the one document an agent receives for a claimed job. It says who the agent is
// (run, session, lane attestation, lease), what to do (job, role, context, prompt, inputs, write
// scope), under which rules (adapter constraints, expected artifacts with the author line,
// worktree, artifact and review policy, harness profile) and the command lines of every further
// step. All of them are pure rules, safe from any thread.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "runs/claim_workflow.h"

namespace corvaneld::work {

inline constexpr char kPacketVersion[] = "corvanel.work-packet.v1";
// The heartbeat interval the packet offers the agent, whatever the lease runs.
inline constexpr int kHeartbeatAfterSeconds = 300;

// The packet of `job` for `session` under the claim's message, lease, expiry text and packet id,
// from the claim's form of the run's workflow (read before the repository's lock) and the
// session's lane attestation; invalid_transition "session author line could not be derived" when
// the session's ordinal is below 1.
Result<json::Value> buildPacket(const runs::ClaimWorkflow& workflow, json::Value attestation,
                                const db::Row& run, const db::Row& session, const db::Row& job,
                                std::string_view message_id, std::string_view lease_id,
                                std::string_view lease_expires_at, std::string_view packet_id);

// "per_job" when the lane is non-empty and its `worktree_isolation` is the text "per_job", else
// "off".
std::string laneWorktreeIsolation(const json::Value& workflow, std::string_view lane_id);

// The command lines of the packet's `commands` block; `worktree_create` only when required. Each
// value is written as it is when it holds only [A-Za-z0-9_./:@%+=,-], else single-quoted for a
// POSIX shell, so a workflow job id from a repository file cannot add words to a command.
json::Value buildPacketCommands(std::string_view session_id, std::string_view job_id,
                                std::string_view message_id, std::string_view lease_id,
                                bool worktree_required);

// One value of a command line, quoted as buildPacketCommands quotes it.
std::string commandWord(std::string_view value);

// {requested, required_enforcement, enforcement: [...], satisfied} from a lane's `adapter`,
// `constraints` and `required_enforcement`; entries in constraint-name order.
json::Value buildAdapterConstraints(const json::Value& lane_settings);

// The expected artifacts with `author_line` set on each non-empty object; other entries as they
// are; an empty list when the value is no list.
json::Value expectedArtifactsWithAuthor(const json::Value& expected,
                                        const json::Value& author_line);

// The review policy of a review job from its workflow entry's review keys
// (ClaimWorkflow::reviewEntry; null for a job that is no review job of the workflow), or null when
// it has none.
json::Value buildReviewPolicy(const json::Value& review_entry);

// The lane's harness profile with its `profile_id`, or null when the lane names none the workflow
// holds (or that one is empty).
json::Value harnessProfileView(const json::Value& workflow, std::string_view lane_id);

}  // namespace corvaneld::work
