#pragma once
// Hints to the kernel about large blocks of memory. Any thread.
#include <cstddef>

namespace corvaneld::base {

// Asks for transparent huge pages for the whole 2 MiB pages inside [data, data + size): a block
// that is about to be filled once, front to back, then takes a page fault per 2 MiB instead of
// per 4 KiB. Blocks below 4 MiB, and kernels that do not offer it, are left as they are.
void AdviseHugePages(const void* data, size_t size);

}  // namespace corvaneld::base
