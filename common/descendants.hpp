#pragma once
// The processes this one started and those they started in turn, wherever they moved: a program a
// child started in a process group or session of its own, and left behind when the child ended, is
// still ours. `adopt_orphans` makes this process the reaper of its orphaned descendants (instead of
// the system's init), so they can be found (their parent is us) and ended when we stop.
//
// The orphans that end while we run are ours to reap: `reap_orphans` waits for those that exited,
// leaving alone the children run_process started (it reaps its own, and must get their status).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include <sys/types.h>

#include "common/result.hpp"

namespace qv {

// Makes this process the reaper of its orphaned descendants. For the gateway; a program that does not
// call `reap_orphans` now and then should not.
Status adopt_orphans();
// Whether `adopt_orphans` made this process their reaper.
bool adopted_orphans();

// Waits for every orphan that has exited (a child of ours in the zombie state that run_process did
// not start). Answers how many were reaped.
size_t reap_orphans();

// Ends every living descendant of this process: TERM, then up to `grace` for them to go, then KILL
// for what is left, over again until nothing is (one that forks meanwhile is caught in the next
// round), then the orphans are reaped. Answers how many were signalled.
size_t end_descendants(std::chrono::milliseconds grace);

// Kills (KILL) every living descendant of `root`, another process, over again until none is left,
// then `root` itself: for a subreaper, whose descendants stay its own whatever their parents do.
// Answers how many were signalled.
size_t kill_process_tree(pid_t root);

// Sends `signal` to everything a sandbox (sandbox.hpp) runs: every living descendant of `bwrap`, our
// child, but the first process of its PID namespace (bwrap's own, which ends it all if it ends),
// parents before their children. Answers how many were signalled.
size_t signal_sandboxed(pid_t bwrap, int signal);

namespace detail {
// The children run_process has started and not reaped yet, under their lock: held across a start
// and its entry, and across a reap and its removal, so `reap_orphans` never takes one of them.
struct StartedChildren {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};
StartedChildren& started_children();
}  // namespace detail

}  // namespace qv
