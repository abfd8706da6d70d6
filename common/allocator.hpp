#pragma once
// The allocator settings of a long-running server.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace qv {

// Keeps memory freed at the top of the heap (up to 16 MiB) for the next allocations instead of
// handing it back to the system at once, and grows the heap 1 MiB at a time: work that builds and
// drops large objects per request (a plug-in call's fresh instance, a large answer) otherwise pays a
// system call or two for every one of them. Shares two arenas among all threads, so that the memory
// a long-running process holds follows what it keeps, not how many threads have allocated. Call
// once, first thing in main, before any thread starts.
// The settings are glibc's: the gateway binary itself runs on jemalloc (gateway/CMakeLists.txt), where
// they change nothing; tests, tools and the sanitized builds run on glibc's allocator.
void tune_allocator_for_server();

// Hands the memory the allocator holds free back to the system, whichever of the two allocators the
// process runs on: after work that built and dropped much more than the process keeps.
void release_free_memory();

// Makes the whole pages of a block that is about to be filled resident, on `threads` threads of its
// own while the caller goes on, and waits for them when it goes away. Filling a block of tens of
// megabytes is otherwise a page fault (the system zeroing a page) at a time on the thread that fills
// it: at 100,000 tasks, a sixth of a start. The block's bytes are not touched here, only the pages
// behind them; a system that cannot do this leaves the faults to the filling, as before.
class PrefaultPages {
 public:
  PrefaultPages(const void* data, size_t bytes, size_t threads);
  ~PrefaultPages();
  PrefaultPages(const PrefaultPages&) = delete;
  PrefaultPages& operator=(const PrefaultPages&) = delete;

 private:
  std::vector<std::thread> threads_;
};

// The cores this process may run on: those of its affinity mask (a container's or `taskset`'s
// share), not the machine's. Threads past that only wait for one another.
size_t usable_cores();

// Runs `part(first, last)` over [0, n) in slices, on the calling thread and up to `threads - 1`
// threads of its own, and returns once every slice has run. Each thread takes the next slice as it
// finishes one, so a thread the system keeps waiting (a busy core) leaves its share to the others
// instead of holding up the whole. Fewer than `alone_below` items run as one part on the calling
// thread: a thread costs more than a few records.
template <class Part>
void in_parts(size_t n, size_t threads, size_t alone_below, const Part& part) {
  if (threads <= 1 || n < alone_below) {
    part(size_t{0}, n);
    return;
  }
  // Eight slices a thread: enough to even out a slow one, few enough that taking them costs nothing.
  const size_t slice = std::max<size_t>(1, (n + threads * 8 - 1) / (threads * 8));
  std::atomic<size_t> next{0};
  const auto take = [&] {
    for (size_t first = next.fetch_add(slice); first < n; first = next.fetch_add(slice)) {
      part(first, std::min(n, first + slice));
    }
  };
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads && t * slice * 8 < n; ++t) workers.emplace_back(take);
  take();
  for (auto& w : workers) w.join();
}

}  // namespace qv
