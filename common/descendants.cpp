#include "common/descendants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/files.hpp"

namespace qv {
namespace detail {

StartedChildren& started_children() {
  static StartedChildren children;
  return children;
}

}  // namespace detail

namespace {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
};

// The state and parent of `pid` from /proc/<pid>/stat, none when it is gone. The name in parentheses
// may hold anything, ")" included: the fields after it start at its last ")".
std::optional<ProcessEntry> read_entry(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(close + 2);
  ProcessEntry e;
  e.pid = pid;
  e.state = rest[0];
  rest.remove_prefix(2);
  const char* end = rest.data() + rest.size();
  if (std::from_chars(rest.data(), end, e.parent).ec != std::errc{}) return std::nullopt;
  return e;
}

std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* d = ::readdir(dir)) {
    pid_t pid = 0;
    const char* name = d->d_name;
    const char* end = name + std::strlen(name);
    if (std::from_chars(name, end, pid).ptr != end || pid <= 0) continue;
    if (auto e = read_entry(pid)) out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

// Every living descendant of `root`, parents before their children.
std::vector<ProcessEntry> living_descendants(pid_t root = ::getpid()) {
  const std::vector<ProcessEntry> all = all_processes();
  std::unordered_multimap<pid_t, const ProcessEntry*> children;
  for (const auto& e : all) children.emplace(e.parent, &e);
  std::vector<ProcessEntry> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [it, end] = children.equal_range(parent);
    for (; it != end; ++it) {
      if (it->second->state == 'Z' || it->second->state == 'X') continue;
      out.push_back(*it->second);
      todo.push_back(it->second->pid);
    }
  }
  return out;
}

// Signals the process `e` names, but only while it is still that process: the descriptor pins it,
// and its parent read again after opening tells it from a newcomer that took a freed number.
bool signal_if_same(const ProcessEntry& e, int signal) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  if (auto now = read_entry(e.pid); now && now->parent == e.parent && now->state != 'Z') {
    sent = ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
  }
  ::close(fd);
  return sent;
}

// KILLs what lives beneath `root` until nothing does: a process forked between a listing and the
// kills is a descendant still, and is found by the next round. KILL takes effect at once, but the
// kernel may need a moment before a killed process is gone. Answers how many were signalled.
size_t kill_until_none(pid_t root) {
  std::unordered_set<pid_t> signalled;
  for (int round = 0; round < 200; ++round) {
    const auto left = living_descendants(root);
    if (left.empty()) break;
    for (const auto& e : left) {
      if (signal_if_same(e, SIGKILL)) signalled.insert(e.pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (root == ::getpid()) reap_orphans();
  }
  return signalled.size();
}

std::atomic<bool> g_adopted{false};

}  // namespace

Status adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return fail("PR_SET_CHILD_SUBREAPER: {}", std::strerror(errno));
  g_adopted = true;
  return {};
}

bool adopted_orphans() {
  return g_adopted;
}

size_t reap_orphans() {
  auto& started = detail::started_children();
  std::lock_guard lock(started.mutex);
  const pid_t self = ::getpid();
  size_t reaped = 0;
  for (const auto& e : all_processes()) {
    if (e.parent != self || e.state != 'Z' || started.pids.contains(e.pid)) continue;
    int status = 0;
    if (::waitpid(e.pid, &status, WNOHANG) == e.pid) ++reaped;
  }
  return reaped;
}

size_t end_descendants(std::chrono::milliseconds grace) {
  const auto living = living_descendants();
  if (living.empty()) return 0;
  size_t signalled = 0;
  for (const auto& e : living) signalled += signal_if_same(e, SIGTERM) ? 1 : 0;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    reap_orphans();
    if (living_descendants().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill_until_none(::getpid());
  reap_orphans();
  return signalled;
}

size_t signal_sandboxed(pid_t bwrap, int signal) {
  size_t signalled = 0;
  for (const auto& e : living_descendants(bwrap)) {
    if (e.parent != bwrap && signal_if_same(e, signal)) ++signalled;
  }
  return signalled;
}

size_t kill_process_tree(pid_t root) {
  const auto entry = read_entry(root);
  if (!entry || entry->state == 'Z') return 0;
  size_t signalled = kill_until_none(root);
  signalled += signal_if_same(*entry, SIGKILL) ? 1 : 0;
  return signalled;
}

}  // namespace qv
