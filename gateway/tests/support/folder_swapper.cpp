/*
 * Swaps two names on a background thread until stopped, counting the swaps that succeed. The
 * parity of that count is the shared state the rest relies on: even means each name is where it
 * began.
 */
#include "gateway/tests/support/folder_swapper.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <utility>

namespace qv::gateway::test {

bool exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

FolderSwapper::FolderSwapper(std::filesystem::path a, std::filesystem::path b, SwapRhythm rhythm)
    : a_(std::move(a)), b_(std::move(b)), rhythm_(rhythm) {
  thread_ = std::thread([this] {
    using Clock = std::chrono::steady_clock;
    auto rest_at = Clock::now() + rhythm_.swapping;
    while (!stopping_.load(std::memory_order_relaxed)) {
      if (exchange_names(a_, b_)) swaps_.fetch_add(1);
      // A resting time of zero never rests, whatever the swapping time is.
      if (rhythm_.resting.count() == 0 || Clock::now() < rest_at) continue;
      // Rests only with each name back where it began.
      if (swaps_.load() % 2 == 1) continue;
      std::this_thread::sleep_for(rhythm_.resting);
      rest_at = Clock::now() + rhythm_.swapping;
    }
  });
}

FolderSwapper::~FolderSwapper() {
  stop();
}

std::uint64_t FolderSwapper::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  // The join comes first, so no swap can change the parity between this check and the exchange. A
  // second call finds no thread to join and an even count.
  if (swaps_.load() % 2 == 1 && exchange_names(a_, b_)) swaps_.fetch_add(1);
  return swaps_.load();
}

}  // namespace qv::gateway::test
