#pragma once
// Hints to the kernel about large blocks of memory, and giving freed memory back to it. Any
// thread.
#include <cstddef>

namespace corvaneld::base {

// Asks for transparent huge pages for the whole 2 MiB pages inside [data, data + size): a block
// that is about to be filled once, front to back, then takes a page fault per 2 MiB instead of
// per 4 KiB. Blocks below 4 MiB, and kernels that do not offer it, are left as they are.
void AdviseHugePages(const void* data, size_t size);

// The allocator keeps what a large piece of work freed (its many small blocks lie between blocks
// still in use, so the heap cannot shrink by itself). Work that knows it was large marks the
// calling thread; the code that runs that thread's requests gives the freed pages back to the
// system once the request is done and its own values are gone, when there are enough of them to
// be worth it. Only marked requests pay for it.
void OweMemoryReturn();
// When the calling thread was marked: clears the mark, gives the heap's free pages back to the
// system when it holds more than kKeptFreeHeap free (malloc_trim, some tens of milliseconds after
// a request that freed hundreds of MiB), and returns true. Otherwise does nothing and returns
// false. Less is left for the next large request to reuse: giving it back would cost that request
// as much again in page faults. A claim of a packet of about 5 MB leaves some 12 MiB free, under
// the floor, so claims of such packets one after another reuse the same pages.
inline constexpr size_t kKeptFreeHeap = size_t{16} << 20;
bool ReturnMemoryIfOwed();

}  // namespace corvaneld::base
