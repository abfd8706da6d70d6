#pragma once
// The allocator settings of a long-running server.

namespace qv {

// Keeps memory freed at the top of the heap (up to 16 MiB) for the next allocations instead of
// handing it back to the system at once, and grows the heap 1 MiB at a time. Work that builds and
// drops large objects per request (a plug-in call's fresh instance, a large answer) otherwise pays a
// system call or two for every one of them. Call once, first thing in main.
void keep_freed_memory_for_reuse();

}  // namespace qv
