#include "base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace corvaneld::base {

void AdviseHugePages(const void* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (data == nullptr || size < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end <= begin) return;
  // Only a hint: a kernel without transparent huge pages refuses it, and nothing changes.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace corvaneld::base
