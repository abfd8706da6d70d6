#pragma once
// An attacker who owns a folder, for races against the host gate: two names in one folder swapped
// by one atomic renameat2(RENAME_EXCHANGE), again and again on a thread of its own, so that a path
// through the first is a real folder one moment and a link out the next, with no moment in between
// where it is missing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace qv::gateway::test {

// How the swaps come: without rest, one after another for good. With it, swaps for `swapping`, then
// each name as it was at the start for `resting`, and so on: a program that needs its folder in
// place at several moments of its start (the gate's opening, its sandbox's binding, its change into
// it) then starts often enough to show where it ran, while starts still meet swaps.
struct SwapRhythm {
  std::chrono::microseconds swapping{0};
  std::chrono::microseconds resting{0};
};

class FolderSwapper {
 public:
  // Starts swapping `a` and `b` (entries of one folder: say a folder and a link beside it).
  FolderSwapper(std::filesystem::path a, std::filesystem::path b, SwapRhythm rhythm = {});
  // Stops as `stop` does.
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Stops swapping and leaves each name as it was at the start. Answers how many swaps were made.
  std::uint64_t stop();
  // Swaps made so far.
  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_;
  std::filesystem::path b_;
  SwapRhythm rhythm_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

// One swap of `a` and `b`, now: whether it was made.
bool exchange_names(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qv::gateway::test
