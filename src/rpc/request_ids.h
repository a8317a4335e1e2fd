#pragma once
// The set of request-id digests the server keeps for its whole lifetime (it is never pruned), laid
// out to cost little more than the 16-byte digests themselves: they sit back to back in fixed-size
// blocks and are found through an open-addressing table of 32-bit positions, between 21 and 27
// bytes per id in all (a node-based set of strings takes five times that). Not thread-safe: the
// server guards it with its own lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace corvaneld::rpc {

class DigestSet {
 public:
  static constexpr size_t kDigestSize = 16;

  DigestSet();

  // Adds a kDigestSize-byte digest; true when it was not there before. Throws
  // std::invalid_argument for another length and std::length_error once 2^32 - 2 digests are
  // held, so a digest is never silently dropped.
  bool Insert(std::string_view digest);
  bool Contains(std::string_view digest) const;
  size_t size() const { return size_; }

 private:
  using Digest = std::array<unsigned char, kDigestSize>;
  // 64 KiB blocks: small enough to come from the heap, large enough to make their own overhead
  // vanish.
  static constexpr size_t kBlockDigests = 2048;

  size_t Home(const unsigned char* digest) const;
  const Digest& At(uint32_t position) const;
  // The slot holding `digest`, or the empty slot where it belongs.
  size_t Find(const unsigned char* digest) const;
  void Grow();

  uint64_t seed_;
  std::vector<std::unique_ptr<Digest[]>> blocks_;
  // 0: empty; otherwise the digest's position in the blocks plus one.
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

}  // namespace corvaneld::rpc
