#pragma once
// Turns in this process: holders of the same name proceed one after the other, holders of
// different names do not wait for each other. A name's slot exists only while someone holds or
// waits for it. For work that must not overlap but may not hold a database transaction while it
// waits (writing to a pipe, uploading): it orders the threads of this daemon only. Any thread.
#include <string>

namespace corvaneld::base {

class NamedTurn {
 public:
  // Waits for the name's turn.
  explicit NamedTurn(std::string name);
  ~NamedTurn();
  NamedTurn(const NamedTurn&) = delete;
  NamedTurn& operator=(const NamedTurn&) = delete;

  struct Slot;  // one name's mutex and the number of its holders

 private:
  std::string name_;
  Slot* slot_;
};

}  // namespace corvaneld::base
