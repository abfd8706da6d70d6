#pragma once
// The keeper of a run: a small process between us and each child run_process starts, which keeps the
// run whole. It is this very program started again (/proc/self/exe) with an argument nobody types,
// taken before main() runs. It starts the child in a process group of its own and is the reaper of
// everything the child starts in turn (PR_SET_CHILD_SUBREAPER): a program that went into a session of
// its own, cleared its environment and forked twice is still found beneath it. It ends all of that
//   - when the child exits (what the child left running in the background goes with it), before it
//     reports the child's status;
//   - when its starter dies, by whatever signal, SIGKILL included: the kernel tells it so (its
//     parent-death signal);
//   - when its starter asks it to (kEndGently: TERM, a grace, KILL; kEndAtOnce: KILL).
// The child itself dies with the keeper, should the keeper be killed.
//
// For process.cpp, and for tests that look at keepers.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace qv::keeper {

// The keeper's second argument; what follows it is the keeper's business alone.
inline constexpr std::string_view kArgument = "--quorvessan-process-keeper";
// How a keeper shows in a process listing.
inline constexpr std::string_view kName = "quorvessan-keeper";

inline constexpr int kEndGently = SIGTERM;
inline constexpr int kEndAtOnce = SIGINT;

// What a keeper tells its starter on its control pipe, one whole record per event: Started once the
// child runs (`value` its process id, which is also its group's), else NotStarted (`value` the errno
// of the failed start); Ended once the child and all beneath the keeper are gone (`value` the child's
// wait status), just before the keeper exits.
struct Report {
  enum Kind : int32_t { Started = 1, NotStarted = 2, Ended = 3 };
  int32_t kind = 0;
  int32_t value = 0;
};

// Whether this process can start keepers: its program can be run again through /proc/self/exe.
bool available();

// A file in memory holding what the keeper is to start: the program's path, its argument vector
// (argv[0] first) and its environment. Each string is taken up to its first NUL, as execve takes it.
// The descriptor is the caller's to close.
Result<int> launch_file(const std::string& program, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env);

// The keeper's whole argument vector, for a keeper that finds its control pipe's writing end at
// `control_fd` and the launch file at `launch_fd`, and gives what its child leaves `grace` between
// TERM and KILL.
std::vector<std::string> arguments(int control_fd, int launch_fd, std::chrono::milliseconds grace);

}  // namespace qv::keeper
