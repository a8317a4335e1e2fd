#pragma once
// The identifiers that answers put in their `next_actions` lists: advice for the operator from the
// status document, the dashboards, run.detail, the recovery methods and checkpoint.resolve. No
// method acts on them. Every identifier an answer can carry is a member of NextAction with its
// text in kNextActionNames, so the whole vocabulary is this table; docs/methods.md maps each
// identifier to the method or step it stands for, and the methods reference test fails when one
// of this table is missing there. Header only; pure; safe from any thread.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "base/json.h"

namespace corvaneld::toolkit {

enum class NextAction : size_t {
  kClaimAvailableWork,
  kInspectPacketWithInbox,
  kRecoverOrphanSupervisor,
  kRecoveryAutoPublish,
  kInspectBlocker,
  kExportRunEvidence,
  kResolveHumanCheckpoint,
  kDeriveExpectedByline,
  kReviseWorkflowCycle,
  kRecoveryAutoFinalize,
  kRecoveryProcessReconcile,
  kSupervisorStallInvestigate,
  kInspectWorktreeAndArtifacts,
  kDecideRequeueOrCancel,
  kRegisterOrSelectSession,
  kInspectRunState,
  kMonitorRunProgress,
  kInspectProcessBlockers,
  kResumeOrRequeueAffectedWork,
  kInspectJobState,
  kCompleteJob,
  kRecordReviewVerdict,
};

// The text of each identifier, in the order of NextAction.
inline constexpr std::array<std::string_view, 22> kNextActionNames = {
    "claim_available_work",
    "inspect_packet_with_inbox",
    "recover_orphan_supervisor",
    "recovery_auto_publish",
    "inspect_blocker",
    "export_run_evidence",
    "resolve_human_checkpoint",
    "derive_expected_byline",
    "revise_workflow_cycle",
    "recovery_auto_finalize",
    "recovery_process_reconcile",
    "supervisor_stall_investigate",
    "inspect_worktree_and_artifacts",
    "decide_requeue_or_cancel",
    "register_or_select_session",
    "inspect_run_state",
    "monitor_run_progress",
    "inspect_process_blockers",
    "resume_or_requeue_affected_work",
    "inspect_job_state",
    "complete_job",
    "record_review_verdict",
};
static_assert(static_cast<size_t>(NextAction::kRecordReviewVerdict) + 1 == kNextActionNames.size(),
              "every NextAction has its text");

constexpr std::string_view nextActionName(NextAction action) {
  return kNextActionNames[static_cast<size_t>(action)];
}

// A next_actions list of the given identifiers, in the given order.
inline json::Value nextActions(std::initializer_list<NextAction> actions) {
  json::Value out = json::Value::EmptyArray();
  for (NextAction action : actions) out.push_back(json::Value(std::string(nextActionName(action))));
  return out;
}

}  // namespace corvaneld::toolkit
