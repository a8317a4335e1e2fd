#include "base/turns.h"

#include <map>
#include <memory>
#include <mutex>

namespace corvaneld::base {

struct NamedTurn::Slot {
  std::mutex mu;
  int holders = 0;  // holding or waiting for mu; guarded by the registry's mutex
};

namespace {

std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}
// Names with holders; a name's slot goes when its last holder leaves.
std::map<std::string, std::unique_ptr<NamedTurn::Slot>>& registry() {
  static auto* slots = new std::map<std::string, std::unique_ptr<NamedTurn::Slot>>();
  return *slots;
}

}  // namespace

NamedTurn::NamedTurn(std::string name) : name_(std::move(name)) {
  {
    std::lock_guard<std::mutex> guard(registryMutex());
    auto& slot = registry()[name_];
    if (!slot) slot = std::make_unique<Slot>();
    slot_ = slot.get();
    ++slot_->holders;
  }
  slot_->mu.lock();
}

NamedTurn::~NamedTurn() {
  slot_->mu.unlock();
  std::lock_guard<std::mutex> guard(registryMutex());
  if (--slot_->holders == 0) registry().erase(name_);
}

}  // namespace corvaneld::base
