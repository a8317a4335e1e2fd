/*
 * Turns database rows, the workflow document and the claim's ids into one JSON object. buildPacket
 * is the entry point: it resolves the lane first, because the lane's settings decide isolation,
 * adapter constraints and harness profile, then derives the author line, and fills the packet only
 * once that line is known to be text. The other exported functions each compute one value or block
 * from their arguments alone. Calls share nothing but constant lookup tables. Input of the wrong
 * shape tends to become null, an empty object or an empty list instead of an error.
 */
#include "work/packet.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "rpc/codes.h"
#include "rpc/envelope.h"
#include "toolkit/toolkit.h"
#include "work/author.h"

namespace corvaneld::work {

using toolkit::asList;
using toolkit::asMap;
using toolkit::isRepoWrite;
using toolkit::member;
using toolkit::textForm;
using toolkit::textMember;
namespace {

// A row column as it is copied into the packet; null when the row lacks it.
json::Value column(const db::Row& row, std::string_view name) {
  auto it = row.find(name);
  return it == row.end() ? json::Value() : it->second.ToJson();
}

// A value read as a list the packet's way: a list as it is, JSON text holding a list decoded,
// null for anything else.
json::Value listOrNull(const json::Value& v) {
  if (v.is_array()) return v;
  if (v.is_string()) {
    // Text that does not parse, or that parses to something else such as "{}", falls through to
    // null, so a caller cannot tell broken text from a missing value.
    auto decoded = json::Parse(v.as_string(), json::ParseOptions{.exact_numbers = false});
    if (decoded.ok() && decoded->is_array()) return std::move(decoded).value();
  }
  return json::Value();
}

// True for the boolean true, a non-zero integer and the texts "true" and "1".
bool truthy(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kBool:
      return v.as_bool();
    case db::Value::Kind::kInt:
      return v.as_int() != 0;
    // The comparison is exact: "TRUE", "yes" and " 1" are all false.
    case db::Value::Kind::kText:
      return v.as_text() == "true" || v.as_text() == "1";
    default:
      return false;
  }
}

// True when the column is there, is not null and is not empty text. Other kinds count as set
// whatever they hold, so an integer 0 is set here although truthy calls it false.
bool setNonNull(const db::Row& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || it->second.is_null()) return false;
  return !(it->second.kind() == db::Value::Kind::kText && it->second.as_text().empty());
}

bool commandSafe(char c) {
  // Plain ASCII ranges keep the answer independent of the locale, and the bytes of a UTF-8 letter
  // outside ASCII fall outside them.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Space, quotes, `$`, `;`, `~` and line breaks are left out because a shell would split or
  // interpret them; one such character sends the whole value down the quoting branch of
  // commandWord.
  static constexpr std::string_view kSafe = "_./:@%+=,-";
  return kSafe.find(c) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Adapter constraints.

int enforcementRank(std::string_view level) {
  // Only the order of the numbers matters, since adapterEnforcementSatisfies compares ranks with
  // >=. A new level has to be ranked between its weaker and stronger neighbours.
  if (level == "advisory") return 1;
  if (level == "advisory_strict") return 2;
  if (level == "enforced") return 3;
  return 0;  // "unsupported" and names outside the four
}

// The level depends on the constraint together with the value requested for it: under "process",
// network "forbidden" gives "advisory_strict" while network "open" drops to "advisory". Any other
// adapter, an empty name included, gives "unsupported".
std::string adapterConstraintEnforcement(std::string_view adapter, std::string_view constraint,
                                         std::string_view requested) {
  if (adapter != "process") return "unsupported";
  if (constraint == "transcripts" && requested == "off") return "enforced";
  if (constraint == "network" && requested == "forbidden") return "advisory_strict";
  if (constraint == "repo_scope" && requested == "local_only") return "advisory_strict";
  return "advisory";
}

// A null requirement demands nothing, so even "unsupported" meets it. Otherwise the ranks decide:
// a required "enforced" (3) is not met by "advisory_strict" (2), while a required name outside the
// table ranks 0 and is met by every level.
bool adapterEnforcementSatisfies(const json::Value& required, std::string_view given) {
  if (!required.is_string()) return true;
  return enforcementRank(given) >= enforcementRank(required.as_string());
}

// ---------------------------------------------------------------------------------------------
// Review policy tables.

const std::map<std::string_view, std::string_view>& reviewAccessInstructions() {
  // Built once on the first call, which the language makes thread-safe for a local static. Keys
  // and sentences are views of string literals, so they stay valid for the whole program.
  static const std::map<std::string_view, std::string_view> kTable = {
      {"document_only",
       "Read only the target documents listed in inputs. Do not consult other artifacts, "
       "ledgers, reports, or repository contents beyond inputs."},
      {"artifact_augmented",
       "You may read the target documents AND the supporting artifacts/reports/ledgers listed in "
       "inputs. Do not inspect other repository contents."},
      {"repo_level",
       "You may inspect the repository within the job's declared "
       "write_scope.allowed_paths/forbidden_paths. Stay within that scope."},
  };
  return kTable;
}

// Each sentence starts with a space because buildReviewPolicy appends it directly to the access
// sentence.
const std::map<std::string_view, std::string_view>& reviewContextInstructions() {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"fresh",
       " This is a fresh-context review. Do not rely on prior thread state from earlier rounds."},
      {"cross_round",
       " You may retain prior context to verify whether previously raised issues were resolved."},
  };
  return kTable;
}

// "neutral" has an empty sentence, so it adds nothing to the instruction. An unlisted posture adds
// nothing either; unlike the other two tables, a failed lookup here does not drop the policy.
const std::map<std::string_view, std::string_view>& reviewPostureInstructions() {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"neutral", ""},
      {"devils_advocate",
       " This is a devil's-advocate review. Argue against the artifact's claims; verdict "
       "acceptance means the claims survived your strongest counterarguments."},
      {"security",
       " This is a security-focused review. Read the artifact looking for security weaknesses; "
       "verdict acceptance means you actively looked and found nothing actionable."},
      {"threat_model",
       " This is a threat-modeling review. Enumerate the trust boundaries and attack surfaces the "
       "artifact introduces; verdict acceptance means each is acknowledged or mitigated."},
      {"latency_performance",
       " This is a latency / performance review. Evaluate the artifact's runtime and resource "
       "cost; verdict acceptance means no acceptance-blocking regression was found."},
      {"ergonomics_dx",
       " This is a developer-ergonomics review. Evaluate the artifact's surface from a "
       "first-time-user perspective; verdict acceptance means the affordances are discoverable "
       "and consistent."},
      {"accessibility",
       " This is an accessibility review. Evaluate the artifact against accessibility "
       "expectations; verdict acceptance means the affordances meet the declared accessibility "
       "bar."},
      {"compliance_license",
       " This is a compliance / license review. Evaluate the artifact for license, attribution, "
       "or compliance issues; verdict acceptance means none are unresolved."},
      {"supply_chain",
       " This is a supply-chain review. Evaluate the artifact's external dependencies and their "
       "provenance; verdict acceptance means each is justified and pinned."},
  };
  return kTable;
}

// The workflow's `lanes` entry under the lane, as an object (empty when absent).
json::Value laneSettings(const json::Value& workflow, std::string_view lane_id) {
  return asMap(member(asMap(member(workflow, "lanes")), lane_id));
}

}  // namespace

std::string laneWorktreeIsolation(const json::Value& workflow, std::string_view lane_id) {
  if (lane_id.empty()) return "off";
  // Everything but the exact text folds to "off", so callers have two values to handle and can
  // test for "per_job" alone.
  return textMember(laneSettings(workflow, lane_id), "worktree_isolation") == "per_job" ? "per_job"
                                                                                        : "off";
}

std::string commandWord(std::string_view value) {
  // An empty value must be quoted too: written bare it would vanish from the line, and the shell
  // would hand the next option over as its value.
  bool safe = !value.empty();
  for (char c : value) safe = safe && commandSafe(c);
  if (safe) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      // A single-quoted shell string cannot contain a single quote, so the string is closed, an
      // escaped quote is added and a new string is opened: it's becomes 'it'\''s'. All other
      // characters, line breaks included, are literal between the quotes.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

json::Value buildPacketCommands(std::string_view session_id, std::string_view job_id,
                                std::string_view message_id, std::string_view lease_id,
                                bool worktree_required) {
  // Each id is quoted once here, and the lines below use only these quoted forms. An id put into a
  // line directly would skip the quoting.
  const std::string session = commandWord(session_id);
  const std::string job = commandWord(job_id);
  const std::string message = commandWord(message_id);
  const std::string lease = commandWord(lease_id);
  // The verb goes in unquoted, which lets "worktree create" become two words; it must therefore
  // stay a literal from this function and not come from data.
  auto onJob = [&](std::string_view verb) {
    return Sprintf("corvanel %s --session-id %s --job-id %s --lease-id %s", verb, session, job,
                   lease);
  };
  json::Value commands = json::Obj({
      {"ack", Sprintf("corvanel ack --session-id %s --message-id %s --lease-id %s", session,
                      message, lease)},
      {"heartbeat", Sprintf("corvanel heartbeat --session-id %s --lease-id %s", session, lease)},
      {"publish_artifact", onJob("publish-artifact")},
      {"block", onJob("block")},
      {"verdict", onJob("verdict")},
      {"complete", onJob("complete")},
  });
  // The key is left out, not set to null, when no worktree is required, so readers should test for
  // its presence.
  if (worktree_required) commands["worktree_create"] = onJob("worktree create");
  return commands;
}

// The loop is driven by the lane's `constraints`; `required_enforcement` is only looked up by
// constraint name. Both are also echoed in full in the result.
json::Value buildAdapterConstraints(const json::Value& lane_settings) {
  const std::string adapter = textMember(lane_settings, "adapter");
  const json::Value requested = asMap(member(lane_settings, "constraints"));
  const json::Value required = asMap(member(lane_settings, "required_enforcement"));
  json::Value entries = json::Value::EmptyArray();
  // Starts true, so a lane that requests nothing counts as satisfied; one unmet entry turns it
  // false for good.
  bool satisfied = true;
  for (const auto& [name, value] : requested.as_object()) {
    // A value that is not text gets no entry and has no say in `satisfied`, though it still shows
    // under `requested`.
    if (!value.is_string()) continue;
    const std::string given = adapterConstraintEnforcement(adapter, name, value.as_string());
    const json::Value& level = member(required, name);
    // An empty required level is turned into null, which both shows in the entry and makes the
    // check below treat the constraint as having no requirement.
    const json::Value required_level =
        level.is_string() && !level.as_string().empty() ? level : json::Value();
    const bool ok = adapterEnforcementSatisfies(required_level, given);
    satisfied = satisfied && ok;
    entries.push_back(json::Obj({{"constraint", name},
                                 {"requested", value},
                                 {"required_enforcement", required_level},
                                 {"enforcement", given},
                                 {"satisfied", ok}}));
  }
  return json::Obj({{"requested", requested},
                    {"required_enforcement", required},
                    {"enforcement", std::move(entries)},
                    {"satisfied", satisfied}});
}

json::Value expectedArtifactsWithAuthor(const json::Value& expected,
                                        const json::Value& author_line) {
  // A list may arrive as JSON text or already decoded. Null, an object or a number leads to an
  // empty list, so the packet field is a list in every case.
  json::Value list = listOrNull(expected);
  json::Value out = json::Value::EmptyArray();
  if (!list.is_array()) return out;
  for (const json::Value& entry : list.as_array()) {
    json::Value object = asMap(entry);
    // Entries without members, such as {}, and plain ones such as 3 or a string come out of asMap
    // empty. They are passed on unchanged, which keeps the length and order of the list.
    if (object.as_object().empty()) {
      out.push_back(entry);
      continue;
    }
    // Replaces an `author_line` the workflow may have written itself, so the session's own line
    // wins.
    object["author_line"] = author_line;
    out.push_back(std::move(object));
  }
  return out;
}

json::Value buildReviewPolicy(const json::Value& review_entry) {
  if (!review_entry.is_map()) return json::Value();
  const json::Value& job = review_entry;
  // Presence of the key counts, not its value: a key set to null still makes the entry carry a
  // policy, with the defaults below filled in.
  const bool has_posture = job.find("review_posture") != nullptr;
  if (job.find("reviewer_access_scope") == nullptr &&
      job.find("reviewer_context_policy") == nullptr && !has_posture) {
    return json::Value();
  }
  // A missing, null or empty value takes the fallback. An entry holding only `review_posture`
  // "security" thus gets "document_only" and "cross_round".
  auto textOr = [&](std::string_view key, std::string_view fallback) {
    std::string v = textMember(job, key);
    return v.empty() ? std::string(fallback) : v;
  };
  const std::string scope = textOr("reviewer_access_scope", "document_only");
  const std::string policy = textOr("reviewer_context_policy", "cross_round");
  const std::string posture = textOr("review_posture", "neutral");
  auto access = reviewAccessInstructions().find(scope);
  auto context = reviewContextInstructions().find(policy);
  // Without a known scope and context policy there is no instruction to give, so the whole block
  // is dropped rather than built in part.
  if (access == reviewAccessInstructions().end() || context == reviewContextInstructions().end()) {
    return json::Value();
  }
  std::string instruction = std::string(access->second) + std::string(context->second);
  if (auto sentence = reviewPostureInstructions().find(posture);
      sentence != reviewPostureInstructions().end()) {
    instruction += sentence->second;
  }
  json::Value block = json::Obj(
      {{"access_scope", scope}, {"context_policy", policy}, {"instruction", instruction}});
  // The posture is reported only when the entry has the key; an unknown one such as "gentle" is
  // passed on although it added no sentence.
  if (has_posture) block["posture"] = posture;
  return block;
}

json::Value harnessProfileView(const json::Value& workflow, std::string_view lane_id) {
  if (lane_id.empty()) return json::Value();
  const std::string profile_id = textMember(laneSettings(workflow, lane_id), "harness_profile_id");
  if (profile_id.empty()) return json::Value();
  json::Value profile = asMap(member(asMap(member(workflow, "harness_profiles")), profile_id));
  // An id the workflow does not define and a profile without members end the same way, as null.
  if (profile.as_object().empty()) return json::Value();
  // A `profile_id` written inside the profile is kept, even when it differs from the key it is
  // stored under.
  if (profile.find("profile_id") == nullptr) profile["profile_id"] = profile_id;
  return profile;
}

Result<json::Value> buildPacket(const runs::ClaimWorkflow& claim_workflow, json::Value attestation,
                                const db::Row& run, const db::Row& session, const db::Row& job,
                                std::string_view message_id, std::string_view lease_id,
                                std::string_view lease_expires_at, std::string_view packet_id) {
  const json::Value& workflow = claim_workflow.document();
  // Every lane lookup below uses this resolved lane, while the packet's session block shows the
  // session's own `lane_id` column.
  const std::string lane = resolvedJobLane(job, session);
  const json::Value lane_settings = laneSettings(workflow, lane);
  const json::Value role_definition =
      asMap(member(asMap(member(workflow, "roles")), textForm(job, "role_id")));
  auto requirements_it = job.find("capability_requirements_json");
  const json::Value requirements =
      requirements_it == job.end() ? json::Value::EmptyObject() : asMap(requirements_it->second);
  const std::string isolation = laneWorktreeIsolation(workflow, lane);
  // Isolation alone is not enough. A job that isRepoWrite rejects on a "per_job" lane reports that
  // isolation, but has `worktree_required` false and no `worktree_create` command.
  const bool worktree_required = isolation == "per_job" && isRepoWrite(job);
  // Has to be read before `attestation` is moved into the packet further down. Only a boolean true
  // counts as attested.
  const json::Value& attested = member(attestation, "attested");
  json::Value author =
      sessionAuthorIdentity(workflow, job, session, attested.is_bool() && attested.as_bool());
  // Kept as a copy of its own because `author` is moved into the job block before the expected
  // artifacts need the line.
  const json::Value author_line = member(author, "line");
  // Checked before anything is assembled, so a failure returns the error and no partial packet.
  if (!author_line.is_string()) {
    return rpc::NewError(rpc::codes::kInvalidTransition,
                         "session author line could not be derived");
  }

  json::Value packet = json::Value::EmptyObject();
  packet["packet_version"] = kPacketVersion;
  packet["packet_id"] = packet_id;
  packet["run"] =
      json::Obj({{"run_id", column(run, "run_id")},
                 {"workflow_id", member(workflow, "workflow_id")},
                 {"repo_root", column(run, "repo_root")},
                 {"branch", json::Obj({{"name", column(run, "branch_name")},
                                       {"confirmed", setNonNull(run, "branch_confirmed_at")}})}});
  // A missing column, null and text that holds no list all show as null capabilities.
  auto capabilities = session.find("capabilities_json");
  packet["session"] =
      json::Obj({{"session_id", column(session, "session_id")},
                 {"slug", column(session, "slug")},
                 {"role_id", column(session, "role_id")},
                 {"lane_id", column(session, "lane_id")},
                 {"capabilities", capabilities == session.end()
                                      ? json::Value()
                                      : listOrNull(capabilities->second.ToJson())}});
  packet["lane_attestation"] = std::move(attestation);
  packet["lease"] = json::Obj({{"lease_id", lease_id},
                               {"message_id", message_id},
                               {"expires_at", lease_expires_at},
                               {"heartbeat_after_seconds", kHeartbeatAfterSeconds}});
  auto fresh = job.find("fresh_session_required");
  packet["job"] =
      json::Obj({{"job_id", column(job, "job_id")},
                 {"workflow_job_id", column(job, "workflow_job_id")},
                 {"attempt", column(job, "attempt")},
                 {"type", column(job, "job_type")},
                 {"title", column(job, "title")},
                 {"author", std::move(author)},
                 {"objective", member(requirements, "objective")},
                 {"fresh_session_required", fresh != job.end() && truthy(fresh->second)}});
  packet["role"] = json::Obj({{"role_id", column(job, "role_id")},
                              {"definition_path", member(role_definition, "definition_path")},
                              {"inline_summary", member(role_definition, "summary")}});
  packet["context"] = json::Obj(
      {{"docs", listOrNull(member(workflow, "context_docs"))}, {"content_mode", "references"}});
  packet["task_prompt"] = asMap(member(requirements, "task_prompt"));
  // Stays null when there is no list, unlike `expected_artifacts`, which becomes an empty list,
  // and `write_scope`, which becomes an empty object when its column is missing.
  packet["inputs"] = listOrNull(member(requirements, "inputs"));
  auto scope = job.find("write_scope_json");
  packet["write_scope"] = scope == job.end() ? json::Value::EmptyObject() : asMap(scope->second);
  packet["adapter_constraints"] = buildAdapterConstraints(lane_settings);
  auto expected = job.find("expected_artifacts_json");
  packet["expected_artifacts"] = expectedArtifactsWithAuthor(
      expected == job.end() ? json::Value() : expected->second.ToJson(), author_line);
  packet["worktree_isolation"] = isolation;
  packet["worktree_required"] = worktree_required;
  packet["commands"] = buildPacketCommands(textForm(session, "session_id"), textForm(job, "job_id"),
                                           message_id, lease_id, worktree_required);
  packet["artifact_policy"] =
      json::Obj({{"publish_transcripts", false}, {"curated_artifacts_only", true}});
  // Looked up by the job's id in the workflow, not by `job_id`. The review keys come through
  // reviewEntry because the claim's document does not carry the `jobs` list.
  json::Value review_policy =
      buildReviewPolicy(claim_workflow.reviewEntry(textForm(job, "workflow_job_id")));
  // This block and `harness_profile` are absent when they do not apply, so readers should check
  // for the key and not for null.
  if (!review_policy.is_null()) packet["review_policy"] = std::move(review_policy);
  json::Value harness = harnessProfileView(workflow, lane);
  if (!harness.is_null()) packet["harness_profile"] = std::move(harness);
  return packet;
}

}  // namespace corvaneld::work
