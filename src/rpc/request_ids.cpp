#include "rpc/request_ids.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/crypto.h"

namespace corvaneld::rpc {
namespace {

constexpr size_t kInitialSlots = 1024;
// Positions are stored plus one in 32 bits, and 0 marks an empty slot.
constexpr size_t kMaxDigests = std::numeric_limits<uint32_t>::max() - 1;

// Digests of client-chosen ids: a per-process seed keeps a client from crowding one probe run
// with ids ground to share their leading bytes.
uint64_t RandomSeed() {
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  Result<std::string> bytes = base::RandomBytes(sizeof seed);
  if (bytes.ok()) std::memcpy(&seed, bytes->data(), sizeof seed);
  return seed;
}

}  // namespace

DigestSet::DigestSet() : seed_(RandomSeed()), slots_(kInitialSlots, 0) {}

size_t DigestSet::Home(const unsigned char* digest) const {
  uint64_t x;
  std::memcpy(&x, digest, sizeof x);
  x = (x ^ seed_) * 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(x ^ (x >> 32));
}

const DigestSet::Digest& DigestSet::At(uint32_t position) const {
  return blocks_[position / kBlockDigests][position % kBlockDigests];
}

size_t DigestSet::Find(const unsigned char* digest) const {
  const size_t mask = slots_.size() - 1;
  // The table is at most three quarters full, so the probe always meets an empty slot.
  for (size_t i = Home(digest) & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0 || std::memcmp(At(s - 1).data(), digest, kDigestSize) == 0) return i;
  }
}

void DigestSet::Grow() {
  std::vector<uint32_t> next(slots_.size() * 2, 0);
  const size_t mask = next.size() - 1;
  for (size_t pos = 0; pos < size_; ++pos) {
    size_t i = Home(At(static_cast<uint32_t>(pos)).data()) & mask;
    while (next[i] != 0) i = (i + 1) & mask;
    next[i] = static_cast<uint32_t>(pos + 1);
  }
  slots_.swap(next);
}

bool DigestSet::Insert(std::string_view digest) {
  if (digest.size() != kDigestSize) throw std::invalid_argument("request digest must be 16 bytes");
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  size_t slot = Find(d);
  if (slots_[slot] != 0) return false;
  if (size_ >= kMaxDigests) throw std::length_error("request-id set is full");
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    Grow();
    slot = Find(d);
  }
  const size_t pos = size_;
  if (pos % kBlockDigests == 0) {
    // Left uninitialised: a block's pages become resident only as digests are written to them.
    blocks_.push_back(std::unique_ptr<Digest[]>(new Digest[kBlockDigests]));
  }
  std::memcpy(blocks_[pos / kBlockDigests][pos % kBlockDigests].data(), d, kDigestSize);
  slots_[slot] = static_cast<uint32_t>(pos + 1);
  ++size_;
  return true;
}

bool DigestSet::Contains(std::string_view digest) const {
  if (digest.size() != kDigestSize) return false;
  return slots_[Find(reinterpret_cast<const unsigned char*>(digest.data()))] != 0;
}

}  // namespace corvaneld::rpc
