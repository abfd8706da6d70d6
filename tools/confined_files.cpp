/*
 * Resolves paths, compares them with a root, and opens, reads and replaces files through
 * descriptors rather than by path. A path is meant to be made canonical first, then checked
 * against its root, then opened without following links, so that a link put in afterwards makes
 * the open fail. Failures travel as errno values, which `error_text` turns into words.
 */
#include "tools/confined_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/ids.hpp"

namespace qv::tools::confined {

namespace fs = std::filesystem;

std::string error_text(int code) {
  return std::system_category().message(code);
}

SysResult<fs::path> canonical(std::string_view path) {
  // The system calls take C strings: a NUL would silently cut the path short.
  if (path.find('\0') != std::string_view::npos) return tl::unexpected(EINVAL);
  // PATH_MAX counts the closing NUL, so a path of exactly that length is already too long.
  if (path.size() >= PATH_MAX) return tl::unexpected(ENAMETOOLONG);
  if (path.empty()) return tl::unexpected(ENOENT);
  const std::string text(path);
  // Given a null buffer, realpath allocates the result with malloc, hence the `free` deleter. Each
  // component must exist, or the call fails.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(text.c_str(), nullptr), &::free);
  if (!resolved) return tl::unexpected(errno);
  return fs::path(resolved.get());
}

// Compares whole components, so "/srv/database" is not within "/srv/data", while a path equal to
// the root is. Nothing is resolved here: both paths must already be canonical, since ".." would be
// compared as plain text.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing separator shows up as an empty last component; it adds nothing to the root.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

// Walks down from "/" one component at a time: for "/a/b/c" it opens a, then b, then c with the
// caller's flags. `flags` must not include O_CREAT, because no mode is passed.
SysResult<void> open_exact(const fs::path& path, int flags, FileDescriptor& out) {
  if (!path.is_absolute()) return tl::unexpected(EINVAL);
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  if (parts.empty()) {
    out.reset(::open("/", flags | O_CLOEXEC));
    if (out.get() < 0) return tl::unexpected(errno);
    return {};
  }
  FileDescriptor dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return tl::unexpected(errno);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    FileDescriptor next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return tl::unexpected(errno);
    // The child is already open when the parent is closed; `release` keeps `next` from closing it
    // too.
    dir.reset(next.release());
  }
  out.reset(::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) return tl::unexpected(errno);
  return {};
}

SysResult<std::string> read_up_to(int fd, uint64_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) return out;
    // The limit is inclusive, and a longer file is an error, never a shortened text: with limit
    // 10, ten bytes pass and eleven give EFBIG.
    if (out.size() + static_cast<uint64_t>(n) > limit) return tl::unexpected(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
}

// Writes a temporary file beside the target and renames it over it, so a reader sees either the
// old or the new content in full. A link at `name` is itself replaced, not its target.
SysResult<void> replace_file_at(int dir, const std::string& name, std::string_view bytes) {
  // A real descriptor of the folder: an O_PATH one can neither be synced nor used for every call.
  FileDescriptor folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return tl::unexpected(errno);

  struct stat old {};
  const bool keep_mode =
      ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

  // The temporary name must stay a valid name even when the target's name is near the length limit.
  std::string temp = "." + name.substr(0, 64) + "." + new_uuid_simple() + ".tmp";
  FileDescriptor out(
      ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return tl::unexpected(errno);
  auto drop_temp = [&](int code) -> SysResult<void> {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return tl::unexpected(code);
  };
  // The mask strips the file type: 0100640 becomes 0640. fchmod ignores the umask, which did
  // narrow the 0666 above.
  if (keep_mode && ::fchmod(out.get(), old.st_mode & 07777) != 0) return drop_temp(errno);
  if (int code = write_all(out.get(), bytes); code != 0) return drop_temp(code);
  // The bytes must reach the disk before the rename, or a crash could leave the name pointing at
  // incomplete content.
  if (::fsync(out.get()) != 0) return drop_temp(errno);
  if (int code = out.close(); code != 0) return drop_temp(code);
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) return drop_temp(errno);
  // Makes the rename itself durable. An error here comes after the replacement, so the new content
  // is already in place and no temporary file remains to remove.
  if (::fsync(folder.get()) != 0) return tl::unexpected(errno);
  return {};
}

}  // namespace qv::tools::confined
