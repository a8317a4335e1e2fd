#pragma once
// Turns in this process: holders of the same name proceed one after the other, first come first
// served; holders of different names do not wait for each other. A name's slot exists only while
// someone holds or waits for it. For work that must not overlap but may not hold a database
// transaction while it waits (writing to a pipe, uploading, waiting for a repository's writers):
// it orders the threads of this daemon only. Any thread.
//
// A thread that already holds a name's turn gets it again at once (the turn counts how often it
// was taken and passes on at the last release), so nesting never deadlocks on itself.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvaneld::base {

class NamedTurn {
 public:
  // Waits for the name's turn, as long as it takes.
  explicit NamedTurn(std::string name);
  // Waits at most `limit`, and no longer than `ctx` lives. ok() is false when the wait ended
  // without the turn (Error::Cancelled() when `ctx` ended, else a plain failure saying how long
  // it waited for what); then nothing is held.
  NamedTurn(Context& ctx, std::string name, std::chrono::milliseconds limit);
  ~NamedTurn();
  NamedTurn(const NamedTurn&) = delete;
  NamedTurn& operator=(const NamedTurn&) = delete;

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

 private:
  std::string name_;
  Status status_;
};

// Names with a turn held or waited for now, and the threads waiting for one name (tests).
size_t NamedTurnsInUse();
size_t NamedTurnWaiters(std::string_view name);

}  // namespace corvaneld::base
