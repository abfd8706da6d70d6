#pragma once
// Reading whole files and replacing files so that none is ever lost or left half written.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/result.hpp"

namespace qv {

// Why a file operation failed: what was being done ("create", "write", "rename onto", …), to which
// path, and the system's error number. Callers that report failures in their own words read the
// parts; the rest take `error()`.
struct FileError {
  std::string_view action;
  std::filesystem::path path;
  int code = 0;

  // "<action> <path>: <system message>".
  Error error() const;
};

template <class T>
using FileResult = tl::expected<T, FileError>;

// An open file descriptor (or socket), closed when its owner goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor over without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes it now: 0, or the errno of the failed close (the last word on a write that failed late).
  int close();

 private:
  int fd_;
};

// ---- folders that must stay the folder that was judged ----
//
// A folder chosen by its path can be another one by the time it is used: a part of the path turned
// into a link meanwhile leads elsewhere. These open the folder once (O_PATH) and hand out the
// descriptor, which stays that folder whatever happens to the path: make things in it relative to
// the descriptor, start programs in it (ProcessOptions::cwd_dir).

// A folder opened, and the path it has now (links on the way to it followed).
struct OpenedFolder {
  std::shared_ptr<const FileDescriptor> fd;
  std::filesystem::path path;
};
Result<OpenedFolder> open_folder(const std::filesystem::path& path);
// `canonical` (absolute, no link in it) opened, when what it reaches now is that very folder;
// refused when the path now passes a link (it would lead elsewhere) or is no folder.
Result<std::shared_ptr<const FileDescriptor>> open_folder_exactly(const std::filesystem::path& canonical);
// The same for a folder that may not exist yet: the deepest part of `canonical` that exists is
// opened exactly, and each missing folder is made from its parent's descriptor and opened from it
// without following a link, so nothing is ever made outside the folder that was judged. Each folder
// made is synced into its parent (see `make_folders`).
Result<std::shared_ptr<const FileDescriptor>> make_folder_exactly(const std::filesystem::path& canonical);
// The path the file behind `fd` has now, none when the system does not say.
std::optional<std::filesystem::path> descriptor_path(int fd);

// ---- working inside an opened folder ----
//
// Names below are single names in the folder a descriptor stands for: what is read or made there is
// in that folder whatever its path has become, and no link at the name is followed.

// The bytes of the regular file `name` in the opened folder `folder`, opened without following a
// link and without waiting on a pipe or a device. Failures: "name" with EINVAL (empty, "." or "..",
// or holding a '/'), "open" (ELOOP for a link), "read" (EISDIR for a folder, EINVAL for anything else
// that is not a regular file, or the read's own error).
FileResult<std::string> read_file_at(int folder, std::string_view name);

// Copies the folder `name` of the opened folder `from`, with what it holds (folders and regular files
// with their permission bits, links as links), into the opened folder `into` under the same name. It
// is built under a temporary name there and renamed into place at the end without replacing
// anything: "rename onto" with EEXIST when `into` has something called `name` by then. A failure
// leaves nothing behind. Failures name the action ("open", "read", "make", "write", "set mode of",
// "close", "copy" with EINVAL for a pipe, socket or device) and the path below `name`.
FileResult<void> copy_folder_into(int from, std::string_view name, int into);

// A folder no other user may enter or change (mode 0700), made fresh in the system's temporary
// folder for work nobody else may see while it is done; removed with everything in it when its
// owner goes.
class PrivateFolder {
 public:
  // `prefix` starts the folder's name ("qv-git-" makes /tmp/qv-git-Ab12Cd).
  static Result<PrivateFolder> make(std::string_view prefix);
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }
  // The folder opened (O_PATH): what is made in it is made relative to this.
  const std::shared_ptr<const FileDescriptor>& fd() const { return fd_; }

 private:
  PrivateFolder(std::filesystem::path path, std::shared_ptr<const FileDescriptor> fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  void remove();

  std::filesystem::path path_;
  std::shared_ptr<const FileDescriptor> fd_;
};

// Writes every byte of `bytes` to `fd`, through short writes and interruptions: 0, or the errno of
// the write that failed.
int write_all(int fd, std::string_view bytes);

// Creates `dir` and its missing ancestors, each new one with mode 0700 (the data folder and what
// holds it are nobody else's to read) and synced into its parent (`make_folders`); a folder already
// there is left as it is. Fails with the system's message (ENOTDIR's when something else is in the
// way).
Status make_private_folders(const std::string& dir);

// The bytes of the file at `path`, read to the end. Failures: "open" (the file cannot be opened)
// and "read" (it cannot be read, a folder among others), each with the path given.
FileResult<std::string> read_file(const std::filesystem::path& path);

struct AtomicWriteOptions {
  // The mode of the written file, set whatever the umask says.
  mode_t mode = 0600;
  // When set, an existing file (or anything else) at the target is never replaced: the write fails
  // with action "rename onto" and EEXIST.
  bool create_only = false;
  // What makes the temporary name unique (".<name>.<tag>.tmp"); a random UUID when empty.
  std::string temp_tag{};
  // The file's modification time, when it must say something other than when it was written.
  std::optional<std::chrono::system_clock::time_point> modified_at{};
};

// Stores `bytes` at `path` so that a crash leaves either the old file or the new one, whole: a
// temporary file beside the target (created exclusively, never through a link), the mode set, the
// bytes written and synced, renamed over the target, then the folder synced. The folder must exist
// (and be durable itself: `make_folders`). A crash between the temporary file's creation and the
// rename leaves it behind; `remove_atomic_leftovers` takes it away at the next start.
// On failure nothing is left at the temporary name. Failure actions, with the path they concern:
// "create", "set mode of", "write", "set time of", "sync", "close" (the temporary file), "rename onto" (the
// target), "open folder", "sync folder" (the target's folder; the new file is in place by then), and
// "name" with EINVAL when `path` has no file name.
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWriteOptions& options = {});

// Whether `name` is the temporary name write_file_atomic gives with a random tag:
// ".<target name>.<UUID>.tmp".
bool is_atomic_leftover_name(std::string_view name);
// Removes every regular file directly in `dir` whose name `is_atomic_leftover_name` (what a crash
// left of an atomic write there), then syncs the folder when it removed any; nothing else is
// touched, and a missing folder has none. Call it only while no write of the folder's owner is in
// progress (at start, under the lock that keeps its writers out). Answers how many it removed.
FileResult<size_t> remove_atomic_leftovers(const std::filesystem::path& dir);

// ---- durability of names ----
//
// A file's name survives a power cut only once the folder holding it was synced, and a new folder's
// once its parent was: POSIX promises no more, and some file systems keep no more. A new file an
// answer depends on needs its own data synced and then its folder; a new folder, its parent synced,
// and so on up to the first folder that was there before.

// Syncs the names the folder `dir` holds. Failures: "open folder", "sync folder". A file system that
// cannot sync a folder at all (EINVAL) is no failure: its names are as durable as it allows.
FileResult<void> sync_folder(const std::filesystem::path& dir);

// Makes `dir` and every folder missing above it (with `mode`, less the umask), then syncs the
// folder holding each one it made, from the deepest up to the first that was there: once it
// returns, a power cut keeps the whole path. A folder already there is left as it is. Failures:
// "make folder" with the folder concerned (ENOTDIR when something other than a folder is in the
// way), "open folder", "sync folder".
FileResult<void> make_folders(const std::filesystem::path& dir, mode_t mode = 0700);

// Syncs the data of the open file `fd` (the file at `file`), then the folder holding `file`: what a
// file written in place needs before an answer depends on it. Failures: "sync" (with `file`),
// "open folder", "sync folder".
FileResult<void> sync_file_and_folder(int fd, const std::filesystem::path& file);
// The same for the file at `path`, opened for the purpose ("open" when it cannot be).
FileResult<void> sync_file_and_folder(const std::filesystem::path& path);

}  // namespace qv
