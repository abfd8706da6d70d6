#pragma once
// The local-file jail: the only way the chat writes on the user's own machine. It holds two root
// folders (notes and projects) and confines every write to one of them.
//
// A relative path is first walked by its text ("." skipped, ".." applied, never above the root);
// then it is opened one folder at a time from a handle on the root, never letting the kernel follow a
// symbolic link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or O_NOFOLLOW per folder where
// the kernel lacks openat2). A link met on the way is read and its target walked the same way: it
// may lead elsewhere below the root, never out of it, and never to nothing. So a folder swapped for
// a link while a write is under way cannot carry the write outside the root: the write lands in the
// folder that was opened, or fails.
//
// Messages are the texts the chat shows the user; file-system failures carry the system's text.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"

namespace qv::gateway {

// The largest note or file the jail writes, in bytes.
inline constexpr size_t kLocalFileMaxBytes = 1048576;

class LocalFiles {
 public:
  LocalFiles(std::filesystem::path notes_root, std::filesystem::path projects_root,
             std::shared_ptr<Clock> clock = system_clock());

  // Creates both roots with their parents and keeps each one's canonical form when it can be
  // computed. Call once, before the jail is shared.
  Status ensure_roots();

  const std::filesystem::path& notes_root() const { return notes_root_; }
  const std::filesystem::path& projects_root() const { return projects_root_; }

  // Writes a new Markdown note in the notes root, named after the title (or the content's first line)
  // and never over an existing file: the name is taken with exclusive creation, moving on to
  // "<slug>-2.md" … "<slug>-999.md", then "<slug>-<uuid>.md". Answers the note's full path.
  // Errors: "refusing to write an empty note", "note is too large (<n> bytes)", file-system texts.
  Result<std::filesystem::path> save_note(std::optional<std::string_view> title,
                                          std::string_view content) const;

  // Creates the folder below the projects root with its missing parents; an existing folder is
  // success. Answers its full path. Errors: the jail's texts, file-system texts.
  Result<std::filesystem::path> create_folder(std::string_view relative) const;

  // Writes the whole content to the file below the projects root, creating missing parent folders;
  // an existing file is replaced as a whole (a reader sees the old or the new content, never a mix).
  // Content over the cap is refused before anything touches the disk. Answers the full path.
  // Errors: "file is too large (<n> bytes)", the jail's texts, file-system texts.
  Result<std::filesystem::path> write_file(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path notes_root_;
  std::filesystem::path projects_root_;
  std::shared_ptr<Clock> clock_;
};

namespace local_files {

// A relative path walked by its text below a root.
struct JailedPath {
  std::filesystem::path full;      // the root joined with `parts`
  std::vector<std::string> parts;  // the folder names below the root, "." and ".." resolved; may be empty
};

// Trims the path and walks it below `root` without touching the disk. Errors: "no path given",
// "absolute paths are not allowed; give a path relative to the folder", "path contains a null byte",
// "path escapes the allowed folder".
Result<JailedPath> jail(const std::filesystem::path& root, std::string_view relative);

// The file-name stem of a note: letters and digits of any script kept as they are, every run of
// anything else one "-" (never leading), at most 60 characters, dashes trimmed; "note" when empty.
std::string note_slug(std::string_view source);

}  // namespace local_files

}  // namespace qv::gateway
