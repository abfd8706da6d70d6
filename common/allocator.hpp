#pragma once
// The allocator settings of a long-running server.

#include <cstddef>

namespace qv {

// Keeps memory freed at the top of the heap (up to 16 MiB) for the next allocations instead of
// handing it back to the system at once, and grows the heap 1 MiB at a time: work that builds and
// drops large objects per request (a plug-in call's fresh instance, a large answer) otherwise pays a
// system call or two for every one of them. Shares two arenas among all threads, so that the memory
// a long-running process holds follows what it keeps, not how many threads have allocated. Call
// once, first thing in main, before any thread starts.
void tune_allocator_for_server();

// Asks the system to back the pages of a large block that lives as long as the process (the world's
// list of tasks) with huge pages. Filling such a block a small page at a time costs a fault per page,
// and on a virtual machine each fault is dear: a list of 100,000 tasks took a quarter of a second of
// faults to construct. Only the whole small pages inside the block are advised; pages never touched
// still take no memory. Does nothing where the system offers no huge pages.
void prefer_huge_pages(const void* data, size_t bytes);

}  // namespace qv
