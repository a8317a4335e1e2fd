#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace corvaneld::base {

namespace {
thread_local bool owed_return = false;
}  // namespace

void AdviseHugePages(const void* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (data == nullptr || size < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end <= begin) return;
  // Only a hint: a kernel without transparent huge pages refuses it, and nothing changes.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void OweMemoryReturn() { owed_return = true; }

bool ReturnMemoryIfOwed() {
  if (!owed_return) return false;
  owed_return = false;
  // Counting the free blocks costs far less than giving them back and faulting the pages in again
  // on the next large request, which would reuse them.
  if (mallinfo2().fordblks > kKeptFreeHeap) malloc_trim(0);
  return true;
}

}  // namespace corvaneld::base
