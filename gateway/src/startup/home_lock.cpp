/*
 * Holds one home folder for one process through a non-blocking exclusive flock on a file that also
 * carries the holder's process id. The lock itself decides who may run; the id only lets a refused
 * start name the holder. So the id is written after the lock is won, and read when it is lost.
 */
#include "gateway/src/startup/home_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "gateway/src/config/load.hpp"

namespace qv::gateway {
namespace {

// The holder writes its id right after taking the lock; a start that lands in between reads an
// empty file, so it looks again for a moment before giving up on naming the holder.
constexpr int kHolderReads = 40;
constexpr auto kHolderReadPause = std::chrono::milliseconds(5);

// Reads from offset 0 without moving the file position, so repeated calls see the file afresh. The
// whole trimmed text must be a positive number: "4711" and a newline give 4711, while "47x", "0"
// or an empty file give nothing.
std::optional<long> read_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  const std::string_view text = trim_ascii(std::string_view(buf, static_cast<std::size_t>(n)));
  long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Waits at most 40 × 5 ms = 200 ms, and only on the path where the start is refused.
std::string holder_of(int fd) {
  for (int i = 0; i < kHolderReads; ++i) {
    if (auto pid = read_pid(fd)) return fmt::format("pid {}", *pid);
    std::this_thread::sleep_for(kHolderReadPause);
  }
  return "pid unknown";
}

Error system_error(int err, std::string context) {
  return Error(std::strerror(err)).context(std::move(context));
}

}  // namespace

Result<std::unique_ptr<HomeLock>> HomeLock::acquire(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const auto dir = path.substr(0, slash);
    if (auto made = config::make_private_folders(dir); !made) {
      return fail(std::move(made.error()).context(fmt::format("Create data folder {}", dir)));
    }
  }
  // No O_TRUNC: until the flock succeeds the contents belong to another holder. O_CLOEXEC matters
  // because an flock lasts while any copy of the descriptor is open, so a program started by the
  // gateway could otherwise keep it.
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return fail(system_error(errno, fmt::format("Open lock file {}", path)));
  std::unique_ptr<HomeLock> lock(new HomeLock(raw));
  const int fd = lock->fd_.get();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return fail(
          "Refusing to start: another gateway ({}) is already running on this home folder; it holds the lock "
          "file {}. Stop it first, or give this one another HOME.",
          holder_of(fd), path);
    }
    return fail(system_error(errno, fmt::format("Lock {}", path)));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0) return fail(system_error(errno, fmt::format("Write lock file {}", path)));
  const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  // A short write sets no errno, hence EIO.
  if (n != static_cast<ssize_t>(pid.size())) {
    return fail(system_error(n < 0 ? errno : EIO, fmt::format("Write lock file {}", path)));
  }
  return lock;
}

}  // namespace qv::gateway
