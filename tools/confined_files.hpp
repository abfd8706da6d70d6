#pragma once
// File access that cannot be led out of a checked location by symbolic links. A location is checked
// in its canonical form (links resolved); these helpers then reach exactly that location, one
// component at a time and never through a link, so a link swapped in between the check and the use
// makes the use fail instead of going elsewhere.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/files.hpp"

namespace qv::tools::confined {

// A failure as a system error number (errno).
template <class T>
using SysResult = tl::expected<T, int>;

// The system's text for an error number ("No such file or directory").
std::string error_text(int code);

// The absolute form of `path` with every link, "." and ".." resolved; the target must exist. A
// relative path is taken relative to the working folder. A NUL byte gives EINVAL and a text longer
// than PATH_MAX gives ENAMETOOLONG, before the file system is asked.
SysResult<std::filesystem::path> canonical(std::string_view path);

// Whether `path` is `root` or lies below it, compared component by component (so "/a/bc" is not
// below "/a/b"). Both are expected in canonical form.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Opens the absolute, canonical `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added), walking
// from "/" without following a link on the way. A link in the last place is opened as the link under
// O_PATH and refused (ELOOP) otherwise. On success `out` holds the descriptor.
SysResult<void> open_exact(const std::filesystem::path& path, int flags, FileDescriptor& out);

// Reads at most `limit` bytes from `fd`; a file holding more answers EFBIG.
SysResult<std::string> read_up_to(int fd, uint64_t limit);

// Replaces (or creates) the entry `name` of the folder `dir` with `bytes` so that a crash leaves the
// old content or the new one, whole: a temporary file beside it, written and synced, renamed over
// it, then the folder synced. An existing file keeps its permission bits; a new one gets 0666 less
// the umask. `dir` may be an O_PATH descriptor.
SysResult<void> replace_file_at(int dir, const std::string& name, std::string_view bytes);

}  // namespace qv::tools::confined
