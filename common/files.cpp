#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ids.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

tl::unexpected<FileError> failed(std::string_view action, const fs::path& path, int code) {
  return tl::unexpected(FileError{action, path, code});
}

// 0, or the errno of the failed rename. Never replaces what is at `to`: a hard link is the fallback
// for file systems without the no-replace rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

int set_modified(int fd, std::chrono::system_clock::time_point at) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays as it is
  times[1].tv_sec = static_cast<time_t>(since_epoch / 1000000000);
  times[1].tv_nsec = static_cast<long>(since_epoch % 1000000000);
  return ::futimens(fd, times);
}

// Reads `fd` to its end into `out`: 0, or the errno of the read that failed.
int read_to_end(int fd, std::string& out) {
  // Sized once for what the file holds now: a large file read into a growing string is copied
  // again at every growth.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The temporary file's whole life up to the rename; on failure it is gone again.
FileResult<void> write_temporary(const fs::path& temp, std::string_view bytes,
                                 const AtomicWriteOptions& options) {
  // Exclusive creation without following links: whatever else sits at the name is never written
  // through.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failed("create", temp, errno);
  std::string_view action;
  int err = 0;
  // The mode is set explicitly: the umask may not strip the bits the way the caller needs.
  if (::fchmod(fd.get(), options.mode) != 0) {
    action = "set mode of";
    err = errno;
  } else if (err = write_all(fd.get(), bytes); err != 0) {
    action = "write";
  } else if (options.modified_at && set_modified(fd.get(), *options.modified_at) != 0) {
    action = "set time of";
    err = errno;
  } else if (::fsync(fd.get()) != 0) {
    action = "sync";
    err = errno;
  } else if (err = fd.close(); err != 0) {
    action = "close";
  }
  if (err == 0) return {};
  ::unlink(temp.c_str());
  return failed(action, temp, err);
}

}  // namespace

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status make_private_folders(const std::string& dir) {
  if (dir.empty()) return {};
  // Synced into their parents as they are made: a power cut right after the first start must not
  // take the data folder, and everything in it, away.
  if (auto made = make_folders(dir, 0700); !made) return fail(std::string(std::strerror(made.error().code)));
  return {};
}

Error FileError::error() const {
  return Error(fmt::format("{} {}: {}", action, path.string(), std::strerror(code)));
}

FileResult<std::string> read_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed("open", path, errno);
  std::string out;
  if (const int err = read_to_end(fd.get(), out); err != 0) return failed("read", path, err);
  return out;
}

FileResult<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return failed("name", path, EINVAL);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string tag = options.temp_tag.empty() ? new_uuid() : options.temp_tag;
  // Beside the target, so that the rename stays on one file system.
  const fs::path temp = folder / fmt::format(".{}.{}.tmp", name, tag);
  if (auto written = write_temporary(temp, bytes, options); !written) return written;

  const int err = options.create_only ? rename_no_replace(temp, path)
                                      : (::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno);
  if (err != 0) {
    ::unlink(temp.c_str());
    return failed("rename onto", path, err);
  }

  return sync_folder(folder);
}

bool is_atomic_leftover_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kTag = 36;
  // "." + at least one byte of the target's name + "." + tag + ".tmp".
  if (name.size() < 1 + 1 + 1 + kTag + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  return rest[rest.size() - kTag - 1] == '.' && is_uuid(rest.substr(rest.size() - kTag));
}

FileResult<size_t> remove_atomic_leftovers(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return size_t{0};
    return failed("open folder", dir, errno);
  }
  // Names first, removals after: a folder changed while it is read may be read in part twice.
  std::vector<std::string> leftovers;
  {
    const int listing = ::dup(fd.get());
    DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!stream) {
      const int err = errno;
      if (listing >= 0) ::close(listing);
      return failed("open folder", dir, err);
    }
    while (const dirent* entry = ::readdir(stream)) {
      if (is_atomic_leftover_name(entry->d_name)) leftovers.emplace_back(entry->d_name);
    }
    ::closedir(stream);
  }
  size_t removed = 0;
  for (const std::string& name : leftovers) {
    struct stat st {};
    // Only a file of the writer's own making: a folder or a link of that name is left alone.
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd.get(), name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return failed("remove", dir / name, errno);
    }
  }
  if (removed > 0 && ::fsync(fd.get()) != 0 && errno != EINVAL) return failed("sync folder", dir, errno);
  return removed;
}

FileResult<void> sync_folder(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return failed("open folder", dir, errno);
  // Some file systems cannot sync a folder (EINVAL); its names are then as durable as they allow.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return failed("sync folder", dir, errno);
  return {};
}

FileResult<void> make_folders(const fs::path& dir, mode_t mode) {
  fs::path target = dir.lexically_normal();
  if (!target.empty() && target.filename().empty()) target = target.parent_path();  // "a/b/" is "a/b"
  if (target.empty()) return {};
  // The folders missing, deepest first, up to the first one that is there.
  std::vector<fs::path> missing;
  for (fs::path at = target;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return failed("make folder", at, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return failed("make folder", at, errno);
    missing.push_back(at);
    const fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    // Made by another writer meanwhile: its parent is synced below all the same, so the folder is
    // durable when this returns whoever made it.
    if (::mkdir(made->c_str(), mode) != 0 && errno != EEXIST) return failed("make folder", *made, errno);
  }
  for (const fs::path& made : missing) {
    const fs::path parent = made.has_parent_path() ? made.parent_path() : fs::path(".");
    if (auto synced = sync_folder(parent); !synced) return synced;
  }
  return {};
}

FileResult<void> sync_file_and_folder(int fd, const fs::path& file) {
  if (::fsync(fd) != 0) return failed("sync", file, errno);
  return sync_folder(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

FileResult<void> sync_file_and_folder(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed("open", path, errno);
  return sync_file_and_folder(fd.get(), path);
}

}  // namespace qv

namespace qv {

std::optional<fs::path> descriptor_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return p;
}

Result<OpenedFolder> open_folder(const fs::path& path) {
  auto fd = std::make_shared<FileDescriptor>(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd->get() < 0) return fail("open {}: {}", path.string(), std::strerror(errno));
  std::optional<fs::path> now = descriptor_path(fd->get());
  if (!now) return fail("open {}: the system does not say where it led", path.string());
  return OpenedFolder{std::move(fd), std::move(*now)};
}

Result<std::shared_ptr<const FileDescriptor>> open_folder_exactly(const fs::path& canonical) {
  if (!canonical.is_absolute()) return fail("{} is not an absolute path", canonical.string());
  auto opened = open_folder(canonical);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  // What the descriptor reached is the judged folder only when no part of the path led elsewhere.
  if (opened->path != canonical.lexically_normal()) {
    return fail("{} changed while it was being opened: a part of it now leads to {}", canonical.string(),
                opened->path.string());
  }
  return std::move(opened->fd);
}

Result<std::shared_ptr<const FileDescriptor>> make_folder_exactly(const fs::path& canonical) {
  if (!canonical.is_absolute()) return fail("{} is not an absolute path", canonical.string());
  const fs::path target = canonical.lexically_normal();
  // The deepest part that exists, and the names below it.
  fs::path existing = target;
  std::vector<fs::path> missing;
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto opened = open_folder_exactly(existing);
  if (!opened) return opened;
  std::shared_ptr<const FileDescriptor> at = std::move(*opened);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (::mkdirat(at->get(), name->c_str(), 0755) != 0 && errno != EEXIST) {
      return fail("make {}: {}", (existing / *name).string(), std::strerror(errno));
    }
    // The new name is synced into the folder it was made in, as make_folders does.
    FileDescriptor parent(::openat(at->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0 || (::fsync(parent.get()) != 0 && errno != EINVAL)) {
      return fail("sync folder {}: {}", existing.string(), std::strerror(errno));
    }
    existing /= *name;
    auto next = std::make_shared<FileDescriptor>(
        ::openat(at->get(), name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return fail("{} changed while it was being made: it is now a link or no folder", existing.string());
      }
      return fail("open {}: {}", existing.string(), std::strerror(errno));
    }
    at = std::move(next);
  }
  return at;
}

}  // namespace qv

namespace qv {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than any folder these copy or remove is meant to be: a loop of bind mounts stops here.
constexpr int kDeepest = 64;

bool single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The names in the opened folder `folder` but "." and "..": 0, or the errno of the failure.
int names_in(int folder, std::vector<std::string>& names) {
  const int fd = ::openat(folder, ".", kFolderFlags);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  return err;
}

// Removes `name` of the opened folder `parent` with what it holds, never through a link; what
// cannot be removed stays.
void remove_tree_at(int parent, const std::string& name, int depth = 0) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  FileDescriptor folder(::openat(parent, name.c_str(), kFolderFlags));
  std::vector<std::string> names;
  if (folder.get() >= 0 && depth < kDeepest && names_in(folder.get(), names) == 0) {
    for (const std::string& inner : names) remove_tree_at(folder.get(), inner, depth + 1);
  }
  folder.reset();
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

FileResult<void> copy_file_at(int from, int into, const std::string& name, mode_t mode,
                              const fs::path& where) {
  FileDescriptor in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return failed("open", where, errno);
  FileDescriptor out(
      ::openat(into, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return failed("make", where, errno);
  std::string bytes;
  if (const int err = read_to_end(in.get(), bytes); err != 0) return failed("read", where, err);
  if (const int err = write_all(out.get(), bytes); err != 0) return failed("write", where, err);
  if (::fchmod(out.get(), mode & 0777) != 0) return failed("set mode of", where, errno);
  if (const int err = out.close(); err != 0) return failed("close", where, err);
  return {};
}

// Copies what the opened folder `from` holds into the opened folder `into`; `where` names `from`
// in failures.
FileResult<void> copy_contents(int from, int into, const fs::path& where, int depth) {
  if (depth > kDeepest) return failed("copy", where, ELOOP);
  std::vector<std::string> names;
  if (const int err = names_in(from, names); err != 0) return failed("read", where, err);
  for (const std::string& name : names) {
    const fs::path inner = where / name;
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed("read", inner, errno);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(into, name.c_str(), 0700) != 0) return failed("make", inner, errno);
      FileDescriptor source(::openat(from, name.c_str(), kFolderFlags));
      if (source.get() < 0) return failed("open", inner, errno);
      FileDescriptor copy(::openat(into, name.c_str(), kFolderFlags));
      if (copy.get() < 0) return failed("open", inner, errno);
      if (auto copied = copy_contents(source.get(), copy.get(), inner, depth + 1); !copied) return copied;
      if (::fchmod(copy.get(), st.st_mode & 0777) != 0) return failed("set mode of", inner, errno);
    } else if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file_at(from, into, name, st.st_mode, inner); !copied) return copied;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
      if (n < 0) return failed("read", inner, errno);
      if (static_cast<size_t>(n) >= target.size()) return failed("read", inner, ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      if (::symlinkat(target.c_str(), into, name.c_str()) != 0) return failed("make", inner, errno);
    } else {
      // A pipe, a socket or a device is nothing a copy can carry.
      return failed("copy", inner, EINVAL);
    }
  }
  return {};
}

}  // namespace

FileResult<std::string> read_file_at(int folder, std::string_view name) {
  if (!single_name(name)) return failed("name", fs::path(name), EINVAL);
  const std::string file(name);
  // Non-blocking, so that a pipe put at the name cannot hold the open; fstat refuses it after.
  FileDescriptor fd(
      ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failed("open", file, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("read", file, errno);
  if (!S_ISREG(st.st_mode)) return failed("read", file, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string out;
  if (const int err = read_to_end(fd.get(), out); err != 0) return failed("read", file, err);
  return out;
}

FileResult<void> copy_folder_into(int from, std::string_view name, int into) {
  if (!single_name(name)) return failed("name", fs::path(name), EINVAL);
  const std::string folder(name);
  FileDescriptor source(::openat(from, folder.c_str(), kFolderFlags));
  if (source.get() < 0) return failed("open", folder, errno);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return failed("read", folder, errno);
  const std::string temp = fmt::format(".{}.{}.tmp", folder, new_uuid());
  if (::mkdirat(into, temp.c_str(), 0700) != 0) return failed("make", temp, errno);
  FileResult<void> made = [&]() -> FileResult<void> {
    FileDescriptor copy(::openat(into, temp.c_str(), kFolderFlags));
    if (copy.get() < 0) return failed("open", temp, errno);
    if (auto copied = copy_contents(source.get(), copy.get(), folder, 0); !copied) return copied;
    if (::fchmod(copy.get(), st.st_mode & 0777) != 0) return failed("set mode of", temp, errno);
    return {};
  }();
  if (made) {
    if (::renameat2(into, temp.c_str(), into, folder.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // Without the no-replace rename: a plain one, after looking (it replaces at most an empty folder).
    if (err == EINVAL || err == ENOSYS) {
      struct stat there {};
      if (::fstatat(into, folder.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        err = EEXIST;
      } else if (::renameat(into, temp.c_str(), into, folder.c_str()) == 0) {
        return {};
      } else {
        err = errno;
      }
    }
    made = failed("rename onto", folder, err);
  }
  remove_tree_at(into, temp);
  return made;
}

Result<PrivateFolder> PrivateFolder::make(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  std::string name = ((ec ? fs::path("/tmp") : base) / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder 0700 under a name nobody had.
  if (!::mkdtemp(name.data())) return fail("make a private folder {}: {}", name, std::strerror(errno));
  auto fd =
      std::make_shared<FileDescriptor>(::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd->get() < 0) {
    const int err = errno;
    ::rmdir(name.c_str());
    return fail("open {}: {}", name, std::strerror(err));
  }
  return PrivateFolder(fs::path(name), std::move(fd));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  remove();
}

void PrivateFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
  fd_.reset();
}

}  // namespace qv
