/*
 * Carries out one read, write, list or search call on the file system. The entry point checks the
 * JSON arguments, settles them into a plan together with the merged policy, and runs one action
 * function on the blocking pool. Each action keeps the same order: canonicalise the workspace
 * root, resolve the target against it, check the policy on the resolved path, then open that path
 * without following links. The order matters because the containment tests compare canonical paths
 * and the open reaches exactly the path that was checked. A search also carries running totals
 * through its recursion, so its limits hold for the whole tree.
 */
#include "tools/filesystem_tool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "tools/confined_files.hpp"

namespace qv::tools {

namespace fs = std::filesystem;
using confined::error_text;

namespace {

constexpr std::string_view kEscapes = "path escapes workspace (sandbox violation)";

enum class Action { Read, Write, List, Search };

std::string_view action_word(Action a) {
  switch (a) {
    case Action::Read:
      return "read";
    case Action::Write:
      return "write";
    case Action::List:
      return "list";
    case Action::Search:
      return "search";
  }
  return "";
}

// The last member is the error flag. A refused action is thus still an ordinary return value, not
// a failed Result.
ToolResult success(std::string output) {
  return ToolResult{{}, std::move(output), false};
}
ToolResult failure(std::string output) {
  return ToolResult{{}, std::move(output), true};
}

// What one call works with, settled before any file is touched.
struct CallPlan {
  Action action;
  std::string path;
  // Stays empty when the call gives no string `content`; a write then produces an empty file.
  std::string content;
  std::string query;
  std::string root;  // the call's workspace root, as given
  // Already merged with the call's override. When absent, check_policy lets every action pass and
  // only the workspace check remains.
  std::optional<FileSystemPolicy> policy;
};

// A resolved location, or the result that ends the call.
using Resolved = tl::expected<fs::path, ToolResult>;

// Makes an absolute-looking path relative: "//docs/a" becomes "docs/a". Without this, joining it
// to the root would drop the root, because std::filesystem lets an absolute right-hand side
// replace the left.
std::string_view without_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// The root must be canonical because is_within compares components: a root named through a link
// would not match the resolved paths of its own children.
Resolved canonical_root(const std::string& root) {
  auto canon = confined::canonical(root);
  if (!canon) return tl::unexpected(failure("workspace_root invalid: " + error_text(canon.error())));
  return *canon;
}

// For read, list and search: the target must exist, and with its links resolved stay in the root.
Resolved resolve_existing(const fs::path& root, std::string_view path) {
  const std::string_view rest = without_leading_slashes(path);
  if (rest.find('\0') != std::string_view::npos) {
    return tl::unexpected(failure("path invalid or not found: " + error_text(EINVAL)));
  }
  // An empty rest, from "" or "/", means the root itself. A ".." is not refused as such here; what
  // counts is where the resolved target lies.
  auto target =
      confined::canonical(rest.empty() ? root.string() : (root / fs::path(std::string(rest))).string());
  if (!target) return tl::unexpected(failure("path invalid or not found: " + error_text(target.error())));
  if (!confined::is_within(*target, root)) return tl::unexpected(failure(std::string(kEscapes)));
  return *target;
}

// For write: where the file will be. The path is first taken apart lexically (".." may not climb
// out of the root); then the deepest part of it that exists is resolved through its links, so a
// link inside the root cannot carry the write out of it.
struct WriteTarget {
  fs::path named;                    // the lexical location, as reported
  fs::path real;                     // the location with existing links resolved: what is checked and written
  fs::path base;                     // the deepest existing folder (or file) of `real`, canonical
  std::vector<std::string> missing;  // the components below `base` that do not exist yet
};

// Example with root /w and path "a/b/../c/d.txt", where only /w/a exists: the parts become a, c,
// d.txt, `base` is /w/a and `missing` is {c, d.txt}. If /w/a is a link to /w/x, `named` stays
// /w/a/c/d.txt while `real` becomes /w/x/c/d.txt.
tl::expected<WriteTarget, ToolResult> resolve_for_write(const fs::path& root, std::string_view path) {
  const std::string_view rest = without_leading_slashes(path);
  // A NUL would end the text early at the c_str() calls further on, so the place looked up would
  // differ from the path built here.
  if (rest.find('\0') != std::string_view::npos) {
    return tl::unexpected(failure("path invalid or not found: " + error_text(EINVAL)));
  }
  // Bounds the length before the text is split and its prefixes are looked up one by one.
  if (root.string().size() + rest.size() >= PATH_MAX) {
    return tl::unexpected(failure("path invalid or not found: " + error_text(ENAMETOOLONG)));
  }
  fs::path current = root;
  std::vector<std::string> parts;  // below the root
  size_t start = 0;
  // The bound is inclusive so that an empty rest and a trailing slash are handled too: both give
  // one empty part, which is skipped. For "a/b" the parts start at 0 and 2, and the loop ends with
  // start at 4.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Refused as soon as the path steps above the root, even if later components would lead back
      // in, as in "../w/x" for the root /w.
      if (parts.empty()) return tl::unexpected(failure(std::string(kEscapes)));
      // `parts` and `current` shrink together, so `current` stays the root joined with `parts`.
      // The step is purely textual: "link/.." drops `link` and does not go to the parent of the
      // link's target.
      parts.pop_back();
      current = current.parent_path();
      continue;
    }
    parts.emplace_back(part);
    current /= fs::path(std::string(part));
  }
  if (!confined::is_within(current, root)) return tl::unexpected(failure(std::string(kEscapes)));

  // Counts the leading components that exist. stat follows links, so a dangling link counts as
  // missing, and any other lookup failure ends the count as well.
  size_t existing = 0;
  fs::path probe = root;
  for (; existing < parts.size(); ++existing) {
    probe /= parts[existing];
    struct stat st {};
    if (::stat(probe.c_str(), &st) != 0) break;
  }
  fs::path existing_path = root;
  for (size_t i = 0; i < existing; ++i) existing_path /= parts[i];
  auto base = confined::canonical(existing_path.string());
  if (!base) return tl::unexpected(failure("path invalid or not found: " + error_text(base.error())));
  // Catches a link inside the root that leads out of it, which the lexical test above cannot see.
  if (!confined::is_within(*base, root)) return tl::unexpected(failure(std::string(kEscapes)));

  WriteTarget target{
      current, *base, *base, {parts.begin() + static_cast<std::ptrdiff_t>(existing), parts.end()}};
  // The missing components have nothing to resolve, so they are appended as they are. With none
  // missing, `real` equals `base`.
  for (const auto& part : target.missing) target.real /= part;
  return target;
}

CapabilityId capability_for(Action a) {
  return a == Action::Write ? CapabilityId::FsWrite : CapabilityId::FsRead;
}

// Returns a reference into `p`, so the policy must outlive its use.
const std::vector<std::string>& roots_for(const FileSystemPolicy& p, Action a) {
  switch (a) {
    case Action::Read:
      return p.read_roots;
    case Action::Write:
      return p.write_roots;
    case Action::List:
      return p.list_roots;
    case Action::Search:
      break;
  }
  return p.search_roots;
}

// A denial, or nothing when the action may go ahead on `path`.
std::optional<ToolResult> check_policy(const std::optional<FileSystemPolicy>& policy, Action action,
                                       const fs::path& path) {
  if (!policy) return std::nullopt;
  const CapabilityId cap = capability_for(action);
  const auto& caps = policy->allowed_capabilities;
  // A list that lacks the capability denies in both modes, whereas an empty list denies only under
  // `strict`. With {fs.read}, for instance, a write is refused whatever `strict` says.
  if ((caps.empty() && policy->strict) ||
      (!caps.empty() && std::find(caps.begin(), caps.end(), cap) == caps.end())) {
    return policy_denied("FS_CAPABILITY_DENIED", fmt::format("capability '{}' is not allowed", cap));
  }
  auto outside = [&] {
    return policy_denied("FS_PATH_NOT_ALLOWED",
                         fmt::format("action '{}' denied for path '{}' (outside allowed roots)",
                                     action_word(action), path.string()));
  };
  const auto& roots = roots_for(*policy, action);
  if (roots.empty()) return policy->strict ? std::optional(outside()) : std::nullopt;
  // Every root is resolved before any is compared, so one bad root denies the action even if
  // another contains the path. With roots {"/w", "/gone"} and no /gone, reading /w/a gives
  // FS_POLICY_ROOT_INVALID. This holds without `strict` too.
  std::vector<fs::path> canonical_roots;
  for (const auto& root : roots) {
    auto canon = confined::canonical(root);
    if (!canon)
      return policy_denied("FS_POLICY_ROOT_INVALID", fmt::format("configured root is invalid: {}", root));
    canonical_roots.push_back(std::move(*canon));
  }
  for (const auto& root : canonical_roots) {
    if (confined::is_within(path, root)) return std::nullopt;
  }
  return policy->strict ? std::optional(outside()) : std::nullopt;
}

ToolResult read_action(const CallPlan& plan, const FileSystemLimits& limits) {
  auto root = canonical_root(plan.root);
  if (!root) return root.error();
  auto target = resolve_existing(*root, plan.path);
  if (!target) return target.error();
  if (auto denied = check_policy(plan.policy, Action::Read, *target)) return *denied;

  // Non-blocking, so that a named pipe cannot hold the call; it is refused as not a file below.
  FileDescriptor fd;
  if (auto opened = confined::open_exact(*target, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd); !opened) {
    return failure(error_text(opened.error()));
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // that will be read.
  if (::fstat(fd.get(), &st) != 0) return failure(error_text(errno));
  if (!S_ISREG(st.st_mode)) return failure("Not a file");
  if (static_cast<uint64_t>(st.st_size) > limits.max_read_bytes) {
    return failure(
        fmt::format("file too large to read: {} bytes (the limit is {})", st.st_size, limits.max_read_bytes));
  }
  auto bytes = confined::read_up_to(fd.get(), limits.max_read_bytes);
  if (!bytes) {
    // The size test above can be outrun by a file that grows after fstat, or by one whose reported
    // size is less than it delivers. The bounded read catches both.
    if (bytes.error() == EFBIG) {
      return failure(fmt::format("file too large to read: more than {} bytes", limits.max_read_bytes));
    }
    return failure(error_text(bytes.error()));
  }
  // Content is refused whole on the first invalid sequence, unlike entry names in a listing, which
  // go through lossy_utf8.
  if (!is_valid_utf8(*bytes)) return failure("stream did not contain valid UTF-8");
  return success(std::move(*bytes));
}

ToolResult write_action(const CallPlan& plan) {
  auto root = canonical_root(plan.root);
  if (!root) return root.error();
  auto target = resolve_for_write(*root, plan.path);
  if (!target) return target.error();
  // The check uses `real`, since existing links decide where the bytes land. It comes before any
  // folder is created, so a denied write leaves nothing behind.
  if (auto denied = check_policy(plan.policy, Action::Write, target->real)) return *denied;

  // The file goes into the folder reached without links; an existing final entry is replaced.
  fs::path folder = target->base;
  std::vector<std::string> missing = target->missing;
  std::string name;
  if (missing.empty()) {
    // A folder is never replaced by a file; refusing here also keeps the temporary file of the
    // workspace root itself from being made in the folder above it.
    struct stat st {};
    if (::stat(target->base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return failure(fmt::format("write {}: {}", target->real.string(), error_text(EISDIR)));
    }
    folder = target->base.parent_path();
    name = target->base.filename().string();
  } else {
    // The last missing component is the file and those before it are folders to create: {c, d.txt}
    // makes folder c and then writes d.txt in it.
    name = missing.back();
    missing.pop_back();
  }
  FileDescriptor dir;
  // O_PATH is enough because the descriptor only anchors the *at calls below. O_DIRECTORY makes
  // the open fail when `base` is a plain file, as for "a.txt/b" where a.txt exists.
  if (auto opened = confined::open_exact(folder, O_PATH | O_DIRECTORY, dir); !opened) {
    return failure(fmt::format("open folder {}: {}", folder.string(), error_text(opened.error())));
  }
  fs::path made = folder;
  for (const auto& part : missing) {
    made /= part;
    // EEXIST is accepted because something else may have made the folder since the lookup. The
    // openat below then decides: O_DIRECTORY and O_NOFOLLOW refuse a file or a link found in that
    // place.
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return failure(fmt::format("create folder {}: {}", made.string(), error_text(errno)));
    }
    FileDescriptor next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return failure(fmt::format("create folder {}: {}", made.string(), error_text(errno)));
    // The new folder becomes the anchor for the next component, so the descent never goes back to
    // a path text whose parts could have been exchanged.
    dir.reset(next.release());
  }
  if (auto written = confined::replace_file_at(dir.get(), name, plan.content); !written) {
    return failure(fmt::format("write {}: {}", target->real.string(), error_text(written.error())));
  }
  // Success names the lexical location, the one the caller asked for, while the write errors above
  // name the resolved one.
  return success(fmt::format("Wrote {} bytes to {}", plan.content.size(), target->named.string()));
}

// Whether the entry `name` of `dir` is itself (not through a link) a folder.
bool entry_is_dir(int dir, const dirent& entry) {
  // Some file systems do not fill in d_type, and only then is a stat needed. A link to a folder
  // has type DT_LNK and is therefore listed as "file".
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// closedir also closes the descriptor that was given to fdopendir, so a handle needs no separate
// close.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for reading its entries from a descriptor of it (which may be O_PATH).
confined::SysResult<DirHandle> open_entries(int dir) {
  // Entries cannot be read from an O_PATH descriptor. Opening "." relative to it gives a readable
  // one for the same folder without using its path again.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first because close may overwrite errno. A failed fdopendir does not take over the
    // descriptor, so it has to be closed here.
    const int code = errno;
    ::close(fd);
    return tl::unexpected(code);
  }
  return DirHandle(d);
}

ToolResult list_action(const CallPlan& plan) {
  auto root = canonical_root(plan.root);
  if (!root) return root.error();
  auto target = resolve_existing(*root, plan.path);
  if (!target) return target.error();
  if (auto denied = check_policy(plan.policy, Action::List, *target)) return *denied;

  FileDescriptor fd;
  // O_PATH does not open the target for reading, so a named pipe cannot block here and a
  // non-folder gets the plain message below.
  if (auto opened = confined::open_exact(*target, O_PATH, fd); !opened)
    return failure(error_text(opened.error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(error_text(errno));
  if (!S_ISDIR(st.st_mode)) return failure("Not a directory");
  auto entries = open_entries(fd.get());
  if (!entries) return failure(error_text(entries.error()));

  std::vector<std::string> lines;
  const int dfd = ::dirfd(entries->get());
  while (true) {
    // readdir returns null both at the end and on failure. Only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(entries->get());
    if (!entry) {
      if (errno != 0) return failure(error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    lines.push_back(fmt::format("{} {}", entry_is_dir(dfd, *entry) ? "dir" : "file", lossy_utf8(name)));
  }
  // readdir gives no useful order. Sorting whole lines puts every "dir" line before every "file"
  // line, so "dir src" precedes "file a.txt".
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // An empty folder is a success with empty output, and the last line carries no newline.
  return success(std::move(out));
}

// One search in progress: its fixed inputs and what it has gathered.
class Search {
 public:
  Search(const CallPlan& plan, const FileSystemLimits& limits, fs::path sandbox, fs::path report_base)
      : plan_(plan), limits_(limits), sandbox_(std::move(sandbox)), report_base_(std::move(report_base)) {}

  // Walks the folder open as `dir` (located at the canonical `path`) depth first.
  void walk(int dir, const fs::path& path) {
    auto entries = open_entries(dir);
    // A folder that cannot be read is passed over silently, so one unreadable branch does not end
    // the search.
    if (!entries) return;
    const int dfd = ::dirfd(entries->get());
    // Tested at every level, so a limit reached deep in the tree also ends the loops of all the
    // folders above.
    while (!stopped()) {
      const dirent* entry = ::readdir(entries->get());
      if (!entry) return;
      const std::string name = entry->d_name;
      // Entries named ".git" are skipped before they are counted, whatever their type. A search
      // that starts at such a folder still walks it.
      if (name == "." || name == ".." || name == ".git") continue;
      // The count is shared by the whole recursion. With a limit of 50,000, entry 50,001 stops the
      // search without being looked at.
      if (++entries_ > limits_.max_search_entries) {
        stop(fmt::format("visited {} files and folders", limits_.max_search_entries));
        return;
      }
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Pipes, sockets and devices stay DT_UNKNOWN, match no branch below and are thus left out.
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      const fs::path child = path / name;
      if (type == DT_DIR) {
        // The entry may have changed since it was listed. O_NOFOLLOW and O_DIRECTORY make the open
        // fail if it is now a link or a file, and the entry is skipped.
        FileDescriptor sub(::openat(dfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) walk(sub.get(), child);
      } else if (type == DT_REG) {
        FileDescriptor file(
            ::openat(dfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (file.get() >= 0) search_file(file.get(), child);
      } else if (type == DT_LNK) {
        // Links to folders are not walked, because search_file accepts regular files only. A link
        // that points back up the tree therefore cannot cause a loop.
        search_linked_file(child);
      }
    }
  }

  // Moves the gathered text out, so call it once, after the walk. The closing notice is added on
  // top of the output limit.
  std::string take_output() {
    if (!stop_reason_.empty()) {
      if (!output_.empty()) output_ += '\n';
      output_ += fmt::format("[search stopped early: {}; the hits above are incomplete]", stop_reason_);
    }
    return std::move(output_);
  }

 private:
  bool stopped() const { return !stop_reason_.empty(); }
  // Only the first reason is kept. A non-empty reason is also the stop flag, so an empty text
  // would not stop anything.
  void stop(std::string reason) {
    if (stop_reason_.empty()) stop_reason_ = std::move(reason);
  }

  // A link counts as the file it leads to, but only when that file is one this search could have
  // been pointed at directly: inside the workspace and within the search roots.
  void search_linked_file(const fs::path& link) {
    auto target = confined::canonical(link.string());
    if (!target || !confined::is_within(*target, sandbox_)) return;
    // A returned value is a denial, which here only means that this file is skipped.
    if (check_policy(plan_.policy, Action::Search, *target)) return;
    FileDescriptor file;
    // Hits are reported under the link's path, not the target's. A file found both directly and
    // through a link is read, counted and reported twice.
    if (confined::open_exact(*target, O_RDONLY | O_NONBLOCK | O_NOCTTY, file)) search_file(file.get(), link);
  }

  void search_file(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > limits_.max_search_file_bytes) return;
    // Tested with the reported size before reading, so a file is searched whole or not at all. If
    // 255.5 MiB of a 256 MiB budget are used, a 1 MiB file ends the search, even if smaller files
    // would still fit.
    if (bytes_read_ + size > limits_.max_search_bytes_read) {
      stop(fmt::format("read {} bytes of files", bytes_read_));
      return;
    }
    auto text = confined::read_up_to(fd, limits_.max_search_file_bytes);
    if (!text) return;
    // Counted before the text check, so files that turn out not to be UTF-8 use up the budget as
    // well.
    bytes_read_ += text->size();
    if (!is_valid_utf8(*text)) return;

    std::string shown;
    size_t number = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
      ++number;
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The match is literal and case-sensitive, on the line before trimming. As a line never
      // holds its newline, a query that contains one finds nothing.
      if (line.find(plan_.query) == std::string_view::npos) continue;
      if (shown.empty()) shown = reported(path);
      const std::string hit = fmt::format("{}:{}:{}", shown, number, trim_unicode(line));
      // The extra 1 stands for the separating newline and is counted for the first hit too. A hit
      // that does not fit is dropped whole, and earlier hits are kept.
      if (output_.size() + hit.size() + 1 > limits_.max_search_output_bytes) {
        stop(fmt::format("the hits reached {} bytes", limits_.max_search_output_bytes));
        return;
      }
      if (!output_.empty()) output_ += '\n';
      output_ += hit;
    }
  }

  // With the base /w, /w/src/a.c is shown as src/a.c, while a path outside the base is shown in
  // full.
  std::string reported(const fs::path& path) const {
    if (confined::is_within(path, report_base_))
      return lossy_utf8(path.lexically_relative(report_base_).string());
    return lossy_utf8(path.string());
  }

  // Held by reference, like the limits below: both must outlive the search.
  const CallPlan& plan_;
  const FileSystemLimits& limits_;
  fs::path sandbox_;
  fs::path report_base_;
  size_t entries_ = 0;
  uint64_t bytes_read_ = 0;
  std::string output_;
  std::string stop_reason_;
};

ToolResult search_action(const CallPlan& plan, const std::string& own_root, const FileSystemLimits& limits) {
  // An empty query would match every line, since find returns 0 for it.
  if (plan.query.empty()) return failure("search action requires `query`");
  auto root = canonical_root(plan.root);
  if (!root) return root.error();
  auto target = resolve_existing(*root, plan.path);
  if (!target) return target.error();
  if (auto denied = check_policy(plan.policy, Action::Search, *target)) return *denied;

  FileDescriptor dir;
  if (auto opened = confined::open_exact(*target, O_PATH, dir); !opened)
    return failure(error_text(opened.error()));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return failure(error_text(errno));
  if (!S_ISDIR(st.st_mode)) return failure("search path must be a directory");
  // Hits are reported relative to the tool's own root, also when the call moved its root elsewhere.
  auto base = confined::canonical(own_root);
  if (!base) return failure(error_text(base.error()));

  Search search(plan, limits, *root, *base);
  search.walk(dir.get(), *target);
  return success(search.take_output());
}

// The `_policy` of a call, or nothing when it is absent or cannot be read.
std::optional<FileSystemPolicyOverride> read_override(const Json& arguments) {
  auto it = arguments.find("_policy");
  if (it == arguments.end()) return std::nullopt;
  auto parsed = json::from_json_value<FileSystemPolicyOverride>(*it);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<FileSystemPolicy> effective_policy(const std::optional<FileSystemPolicy>& base,
                                                 const std::optional<FileSystemPolicyOverride>& override_) {
  if (!base) return std::nullopt;
  // Starting from the base keeps its `strict`, which nothing below changes. Each list comes whole
  // from one side: base {"/a", "/b"} with override {"/c"} gives {"/c"}, and with {} stays {"/a",
  // "/b"}.
  FileSystemPolicy out = *base;
  if (!override_) return out;
  // An empty list in the override never loosens (or clears) the configured one.
  if (!override_->allowed_capabilities.empty()) out.allowed_capabilities = override_->allowed_capabilities;
  if (!override_->read_roots.empty()) out.read_roots = override_->read_roots;
  if (!override_->write_roots.empty()) out.write_roots = override_->write_roots;
  if (!override_->list_roots.empty()) out.list_roots = override_->list_roots;
  if (!override_->search_roots.empty()) out.search_roots = override_->search_roots;
  return out;
}

}  // namespace

FileSystemTool::FileSystemTool(FileSystemToolConfig config, boost::asio::thread_pool& blocking)
    : config_(std::move(config)), blocking_(&blocking) {}

std::string FileSystemTool::name() const {
  return "filesystem";
}

std::string FileSystemTool::description() const {
  return "Read, write, search, and list files within the workspace";
}

Json FileSystemTool::parameters_schema() const {
  Json schema = Json::object();
  schema["type"] = "object";
  Json properties = Json::object();
  properties["action"] = Json::object();
  properties["action"]["type"] = "string";
  properties["action"]["enum"] = Json::array({"read", "write", "list", "search"});
  for (const char* key : {"path", "content", "query"}) {
    properties[key] = Json::object();
    properties[key]["type"] = "string";
  }
  schema["properties"] = std::move(properties);
  // `content` and `query` each serve a single action, so they are not required here. A write
  // without content writes an empty file, and a search without a query is refused.
  schema["required"] = Json::array({"action", "path"});
  return schema;
}

boost::asio::awaitable<Result<ToolResult>> FileSystemTool::execute(Json arguments) const {
  const bool is_object = arguments.is_object();
  // Gives null for a missing key and for a value that is not a string. The pointer refers into
  // `arguments`, so what the worker needs is copied into the plan.
  auto string_arg = [&](const char* key) -> const std::string* {
    if (!is_object) return nullptr;
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* action = string_arg("action");
  if (!action) co_return fail("filesystem tool missing `action`");
  const std::string* path = string_arg("path");
  if (!path) co_return fail("filesystem tool missing `path`");

  const auto override_ = read_override(arguments);
  // Read is only a starting value: the chain below sets the action or ends the call.
  CallPlan plan{Action::Read,
                *path,
                {},
                {},
                override_ && override_->workspace_root ? *override_->workspace_root : config_.workspace_root,
                effective_policy(config_.policy, override_)};
  if (*action == "read") {
    plan.action = Action::Read;
  } else if (*action == "write") {
    plan.action = Action::Write;
    if (const std::string* content = string_arg("content")) plan.content = *content;
  } else if (*action == "list") {
    plan.action = Action::List;
  } else if (*action == "search") {
    plan.action = Action::Search;
    if (const std::string* query = string_arg("query")) plan.query = *query;
  } else {
    co_return failure(fmt::format("Unknown action: {}", *action));
  }

  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto work = [this, plan = std::move(plan)]() -> Result<ToolResult> {
    // The plan travels with the lambda, but the limits and the own root are reached through
    // `this`, so the tool must stay alive until the work is done.
    switch (plan.action) {
      case Action::Read:
        return read_action(plan, config_.limits);
      case Action::Write:
        return write_action(plan);
      case Action::List:
        return list_action(plan);
      case Action::Search:
        break;
    }
    return search_action(plan, config_.workspace_root, config_.limits);
  };
  auto result = co_await run_blocking(*blocking_, std::move(work));
  co_return result;
}

}  // namespace qv::tools
