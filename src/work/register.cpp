/*
 * Binds method names to their handlers in one constant table. Six of the work methods can be
 * called with or without the "work." prefix, and both spellings lead to the same handler, so a
 * change to one row of such a pair belongs in the other as well.
 */
#include "work/register.h"

#include "work/claim.h"
#include "work/complete.h"
#include "work/lease.h"
#include "work/messages.h"
#include "work/sessions.h"
#include "work/worktree_list.h"
#include "work/worktrees.h"

namespace corvaneld::work {

const toolkit::MethodTable& Bindings() {
  using toolkit::kFallback;
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const toolkit::MethodTable kBindings = {
      {"session.register", HandleRegisterSession, kFallback},
      {"session.close", HandleCloseSession, kFallback},
      {"work.claim_next", HandleClaimNext, kFallback},
      {"claim_next", HandleClaimNext, kFallback},
      {"work.ack", HandleAckWork, kFallback},
      {"ack", HandleAckWork, kFallback},
      {"work.heartbeat", HandleHeartbeat, kFallback},
      {"heartbeat", HandleHeartbeat, kFallback},
      {"work.release", HandleReleaseWork, kFallback},
      {"release", HandleReleaseWork, kFallback},
      {"work.send_message", HandleSendMessage, kFallback},
      {"work.block", HandleBlockWork, kFallback},
      {"block", HandleBlockWork, kFallback},
      {"work.complete", HandleCompleteWork, kFallback},
      {"complete", HandleCompleteWork, kFallback},
      {"worktree.create", HandleWorktreeCreate, kFallback},
      {"worktree.release", HandleWorktreeRelease, kFallback},
      {"worktree.list", HandleWorktreeList, kFallback},
  };
  return kBindings;
}

}  // namespace corvaneld::work
