#include "common/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

Error FileError::error() const {
  return Error(fmt::format("{} {}: {}", action, path.string(), std::strerror(code)));
}

FileResult<std::string> read_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed("open", path, errno);
  std::string out;
  // Sized once for what the file holds now: a large file read into a growing string is copied
  // again at every growth.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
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

  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failed("open folder", folder, errno);
  // Some file systems cannot sync a folder (EINVAL); the rename is then as durable as they allow.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return failed("sync folder", folder, errno);
  return {};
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
