#pragma once
// Writers of one repository take turns inside the daemon before they borrow a pooled database
// connection. Without this, every writer waiting for a busy repository would wait inside its own
// transaction, on the advisory lock, holding one of the pool's few connections: a burst on one
// repository would starve requests of every other one. With it, only the writer whose turn it is
// holds a connection; the others wait here, first come first served. The advisory lock is still
// taken inside the transaction, for other daemons sharing the database.
//
// A thread that already holds a repository's turn gets it again at once (the turn counts how
// often it was taken), so a nested transaction of the same repository behaves as before: it
// waits on the advisory lock, and the rule in toolkit.h still forbids it.
#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvaneld::toolkit {

// How long a writer waits for its repository's turn before it gives up: as long as the database
// would have let it wait for the advisory lock under the default statement time-out.
inline constexpr std::chrono::milliseconds kTurnWaitLimit{60000};

// Waits for `repository_id`'s turn in this process and holds it for the object's lifetime.
// ok() is false when the wait ended without the turn: `ctx` ended (Error::Cancelled()) or the
// limit passed; then nothing is held.
class RepositoryTurn {
 public:
  RepositoryTurn(Context& ctx, std::string_view repository_id,
                 std::chrono::milliseconds limit = kTurnWaitLimit);
  ~RepositoryTurn();
  RepositoryTurn(const RepositoryTurn&) = delete;
  RepositoryTurn& operator=(const RepositoryTurn&) = delete;

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

 private:
  std::string repository_id_;
  Status status_;
};

// Repositories with a turn held or waited for now, and the writers waiting for one repository's
// turn (tests).
size_t RepositoryTurnsInUse();
size_t RepositoryTurnWaiters(std::string_view repository_id);

}  // namespace corvaneld::toolkit
