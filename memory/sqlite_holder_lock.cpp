/*
 * Claims a database file for one holder through a write lock on a single byte of it, with a side
 * file describing who that is. The lock alone decides: the side file is read when the lock is
 * refused and rewritten once it is granted. On success the locked descriptor moves to the caller's
 * `held`, which must stay open for as long as the claim should last.
 */
#include "memory/sqlite_holder_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace qv::memory::detail {
namespace {

// Past SQLite's lock bytes (the pending byte at 1 GiB, the reserved byte, 510 shared bytes).
constexpr off_t kHolderByte = 0x40000000 + 4096;

// The holder a side file names: "host <name>", "pid <number>" and "since <time>" lines; none when
// the file is missing or empty.
std::optional<DatabaseHolder> read_holder_file(const std::filesystem::path& lock_path) {
  FileDescriptor fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  char buf[512];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  DatabaseHolder h;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty()) {
    // A last line without a newline makes `find` return npos; the two clamps then take the rest
    // and leave `text` empty, ending the loop.
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = trim_ascii(line.substr(space + 1));
    if (key == "host") h.host = std::string(value);
    if (key == "since") h.since = std::string(value);
    if (key == "pid") std::from_chars(value.data(), value.data() + value.size(), h.pid);
  }
  // A file with only a "since" line names nobody, so it counts as none.
  if (h.host.empty() && h.pid == 0) return std::nullopt;
  return h;
}

}  // namespace

Result<std::optional<DatabaseHolder>> lock_database_file(const std::filesystem::path& database_file,
                                                         const std::filesystem::path& lock_path,
                                                         const DatabaseHolder& me, FileDescriptor& held) {
  FileDescriptor fd(::open(database_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail("open database file {}: {}", database_file.string(), std::strerror(errno));
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kHolderByte;
  range.l_len = 1;
  // This lock belongs to the open file description, not the process: a second open in the same
  // process conflicts too, and closing another descriptor of the file does not drop it.
  while (::fcntl(fd.get(), F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      return fail("lock database file {}: {}", database_file.string(), std::strerror(errno));
    }
    // Without a usable side file the host stays empty and the pid 0, which `hold` takes as its cue
    // to query the holder's row.
    DatabaseHolder out = read_holder_file(lock_path).value_or(DatabaseHolder{});
    out.lock = "the lock on the database file " + database_file.string();
    return out;
  }
  // Only a description: written in place of whatever a stale one said.
  const std::string text = fmt::format("host {}\npid {}\nsince {}\n", me.host, me.pid, me.since);
  FileDescriptor side(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (side.get() < 0 || ::ftruncate(side.get(), 0) != 0 ||
      ::pwrite(side.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return fail("write lock file {}: {}", lock_path.string(), std::strerror(errno));
  }
  held.reset(fd.release());
  return std::nullopt;
}

}  // namespace qv::memory::detail
