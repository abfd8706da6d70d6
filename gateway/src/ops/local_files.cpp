#include "gateway/src/ops/local_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <deque>
#include <system_error>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/unicode.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEscapes = "path escapes the allowed folder";
constexpr std::string_view kEscapesThroughLink = "path escapes the allowed folder through a link";
constexpr size_t kSlugChars = 60;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_text(int err) {
  return std::generic_category().message(err);
}

// The failure for an errno of a step below the root: a link met on the way is an escape attempt.
tl::unexpected<Error> fs_failure(int err) {
  if (err == ELOOP) return fail(std::string(kEscapesThroughLink));
  if (err == EXDEV) return fail(std::string(kEscapes));
  return fail(os_text(err));
}

// Opens one name (never a path) inside `dirfd` without following a link. The kernel's openat2 also
// refuses magic links and anything outside the folder; without it, O_NOFOLLOW on a single name does
// the same job, since the name holds no separator and no "..".
int open_beneath(int dirfd, const std::string& name, int flags, mode_t mode) {
  static std::atomic<bool> openat2_missing{false};
  flags |= O_CLOEXEC;
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  return ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW, mode);
}

// 0, or the errno of the failed sync; a file system that cannot sync a folder (EINVAL) is no failure.
int sync_fd(int fd) {
  return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

Result<Fd> open_root(const fs::path& root) {
  // Synced into their parents as they are made, as everything saved below them is.
  if (auto made = qv::make_folders(root, 0777); !made) return fail(os_text(made.error().code));
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_text(errno));
  return fd;
}

fs::path canonical_or_lexical(const fs::path& root) {
  std::error_code ec;
  fs::path canon = fs::canonical(root, ec);
  if (!ec) return canon;
  return root.lexically_normal();
}

// One name to open on the way down; `from_link` when it comes from a link's target, which must exist.
struct Step {
  std::string name;
  bool from_link = false;
};

// A folder opened below the root, and the names that lead to it from the root (links resolved).
struct OpenedFolder {
  Fd fd;
  std::vector<std::string> walked;
};

// Whether `name` in `dirfd` is a symbolic link (not following it).
bool is_link(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The steps a link's target stands for, walked on from `walked` (the folder holding the link), which
// it replaces for an absolute target. A target that leaves the root lexically fails.
Result<std::vector<Step>> link_steps(const fs::path& root, int dirfd, const std::string& name,
                                     std::vector<std::string>& walked) {
  std::string target(4096, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
  if (n < 0) return fail(os_text(errno));
  if (static_cast<size_t>(n) >= target.size()) return fail(std::string(kEscapesThroughLink));
  target.resize(static_cast<size_t>(n));
  fs::path relative(target);
  if (relative.is_absolute()) {
    relative = fs::path(target).lexically_normal().lexically_relative(canonical_or_lexical(root));
    if (relative.empty() || *relative.begin() == "..") return fail(std::string(kEscapesThroughLink));
    walked.clear();
  }
  std::vector<Step> steps;
  for (const auto& part : relative) steps.push_back(Step{part.string(), true});
  return steps;
}

// Opens (and with `create`, makes) the folders of `steps` in turn from a handle on `root`, one name
// at a time, never letting the kernel follow a link. A link met on the way is read and its target
// walked the same way, so a link may lead elsewhere below the root but never out of it (nor to a
// target that does not exist); a folder swapped for a link meanwhile fails the open instead.
Result<OpenedFolder> open_folders(const fs::path& root, std::vector<Step> steps, bool create) {
  constexpr int kMaxLinks = 40;
  std::deque<Step> pending(steps.begin(), steps.end());
  OpenedFolder out;
  auto reopen = [&root, &out]() -> Status {
    auto fd = open_root(root);
    if (!fd) return fail(std::move(fd.error()));
    out.fd = std::move(*fd);
    for (const auto& name : out.walked) {
      Fd next(open_beneath(out.fd.get(), name, O_RDONLY | O_DIRECTORY, 0));
      if (!next.valid()) return fs_failure(errno);
      out.fd = std::move(next);
    }
    return {};
  };
  if (auto opened = reopen(); !opened) return fail(std::move(opened.error()));
  int links = 0;
  while (!pending.empty()) {
    Step step = std::move(pending.front());
    pending.pop_front();
    if (step.name.empty() || step.name == ".") continue;
    if (step.name == "..") {  // only a link's target still holds one: the path's own were walked by `jail`
      if (out.walked.empty()) return fail(std::string(kEscapesThroughLink));
      out.walked.pop_back();
      if (auto opened = reopen(); !opened) return fail(std::move(opened.error()));
      continue;
    }
    Fd next(open_beneath(out.fd.get(), step.name, O_RDONLY | O_DIRECTORY, 0));
    int err = next.valid() ? 0 : errno;
    if (err == ENOENT && step.from_link) return fail(std::string(kEscapesThroughLink));
    if (err == ENOENT && create) {
      if (::mkdirat(out.fd.get(), step.name.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(os_text(errno));
      if (const int unsynced = sync_fd(out.fd.get()); unsynced != 0) return fail(os_text(unsynced));
      next = Fd(open_beneath(out.fd.get(), step.name, O_RDONLY | O_DIRECTORY, 0));
      err = next.valid() ? 0 : errno;
    }
    if ((err == ELOOP || err == ENOTDIR) && is_link(out.fd.get(), step.name)) {
      if (++links > kMaxLinks) return fail(std::string(kEscapesThroughLink));
      auto target = link_steps(root, out.fd.get(), step.name, out.walked);
      if (!target) return fail(std::move(target.error()));
      if (out.walked.empty()) {
        if (auto opened = reopen(); !opened) return fail(std::move(opened.error()));
      }
      pending.insert(pending.begin(), target->begin(), target->end());
      continue;
    }
    if (err != 0) return fs_failure(err);
    out.walked.push_back(std::move(step.name));
    out.fd = std::move(next);
  }
  return out;
}

std::vector<Step> steps_of(const std::vector<std::string>& parts, size_t count) {
  std::vector<Step> steps;
  for (size_t i = 0; i < count; ++i) steps.push_back(Step{parts[i], false});
  return steps;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string local_minute(Timestamp now) {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

std::string_view first_line(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

namespace local_files {

Result<JailedPath> jail(const fs::path& root, std::string_view relative) {
  std::string_view text = trim_unicode(relative);
  if (text.empty()) return fail("no path given");
  if (text.front() == '/') return fail("absolute paths are not allowed; give a path relative to the folder");
  if (text.find('\0') != std::string_view::npos) return fail("path contains a null byte");
  JailedPath out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (out.parts.empty()) return fail(std::string(kEscapes));
      out.parts.pop_back();
    } else if (!part.empty() && part != ".") {
      out.parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  out.full = canonical_or_lexical(root);
  for (const auto& p : out.parts) out.full /= p;
  return out;
}

std::string note_slug(std::string_view source) {
  std::string slug;
  size_t chars = 0;
  bool after_dash = false;
  for (const auto& ch : utf8_chars(source)) {
    if (chars >= kSlugChars) break;
    // A byte that is not UTF-8 comes back as one character of its own: never kept.
    const bool keep = (ch.length > 1 || ch.code < 0x80) && is_unicode_alnum(ch.code);
    if (keep) {
      slug.append(source.substr(ch.offset, ch.length));
      after_dash = false;
      ++chars;
    } else if (!slug.empty() && !after_dash) {
      slug.push_back('-');
      after_dash = true;
      ++chars;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? std::string("note") : slug;
}

}  // namespace local_files

LocalFiles::LocalFiles(fs::path notes_root, fs::path projects_root, std::shared_ptr<Clock> clock)
    : notes_root_(std::move(notes_root)),
      projects_root_(std::move(projects_root)),
      clock_(std::move(clock)) {}

Status LocalFiles::ensure_roots() {
  for (fs::path* root : {&notes_root_, &projects_root_}) {
    if (auto made = qv::make_folders(*root, 0777); !made) {
      return fail("create {}: {}", root->string(), os_text(made.error().code));
    }
    *root = canonical_or_lexical(*root);
  }
  return {};
}

Result<fs::path> LocalFiles::save_note(std::optional<std::string_view> title,
                                       std::string_view content) const {
  const std::string_view body = trim_unicode(content);
  if (body.empty()) return fail("refusing to write an empty note");
  if (body.size() > kLocalFileMaxBytes) return fail("note is too large ({} bytes)", body.size());
  const std::string_view heading = title ? trim_unicode(*title) : std::string_view();
  const std::string slug = local_files::note_slug(heading.empty() ? trim_unicode(first_line(body)) : heading);

  std::string text = "# ";
  text += heading.empty() ? std::string_view("Note") : heading;
  text += "\n\n_Saved by Quorvessan on ";
  text += local_minute(clock_->now());
  text += "_\n\n";
  text += body;
  text += '\n';

  // The candidates differ from the first name only by a suffix of digits and "-": one walk serves all.
  auto jailed = local_files::jail(notes_root_, slug + ".md");
  if (!jailed) return fail(std::move(jailed.error()));
  const fs::path folder = jailed->full.parent_path();
  auto root = open_root(notes_root_);
  if (!root) return fail(std::move(root.error()));
  // Taking the name and creating the file are one step, so two notes never share a name.
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1     ? slug + ".md"
                       : n <= 999 ? slug + "-" + std::to_string(n) + ".md"
                                  : slug + "-" + new_uuid_simple() + ".md";
    Fd fd(open_beneath(root->get(), name, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fs_failure(errno);
    }
    auto written = write_all(fd.get(), text);
    // The answer names the saved note: it must outlive a power cut.
    if (written) {
      const int unsynced = ::fsync(fd.get()) != 0 ? errno : sync_fd(root->get());
      if (unsynced != 0) written = fail(os_text(unsynced));
    }
    if (!written) {
      ::unlinkat(root->get(), name.c_str(), 0);
      return fail(std::move(written.error()));
    }
    return folder / name;
  }
  return fail(os_text(EEXIST));
}

Result<fs::path> LocalFiles::create_folder(std::string_view relative) const {
  auto jailed = local_files::jail(projects_root_, relative);
  if (!jailed) return fail(std::move(jailed.error()));
  auto folder = open_folders(projects_root_, steps_of(jailed->parts, jailed->parts.size()), true);
  if (!folder) return fail(std::move(folder.error()));
  return jailed->full;
}

Result<fs::path> LocalFiles::write_file(std::string_view relative, std::string_view content) const {
  if (content.size() > kLocalFileMaxBytes) return fail("file is too large ({} bytes)", content.size());
  auto jailed = local_files::jail(projects_root_, relative);
  if (!jailed) return fail(std::move(jailed.error()));
  if (jailed->parts.empty()) return fail(os_text(EISDIR));
  auto folder = open_folders(projects_root_, steps_of(jailed->parts, jailed->parts.size() - 1), true);
  if (!folder) return fail(std::move(folder.error()));
  std::string leaf = jailed->parts.back();
  // A link in the file's place is written through when it names a file below the root that exists:
  // the write replaces that file, and the link stays.
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::fstatat(folder->fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (links > 0) return fail(std::string(kEscapesThroughLink));  // a link to nothing
      break;
    }
    if (S_ISDIR(st.st_mode)) return fail(os_text(EISDIR));
    if (!S_ISLNK(st.st_mode)) break;
    if (links == 40) return fail(std::string(kEscapesThroughLink));
    auto target = link_steps(projects_root_, folder->fd.get(), leaf, folder->walked);
    if (!target) return fail(std::move(target.error()));
    if (target->empty() || target->back().name == "." || target->back().name == "..")
      return fail(os_text(EISDIR));
    leaf = std::move(target->back().name);
    target->pop_back();
    std::vector<Step> steps;
    for (auto& name : folder->walked) steps.push_back(Step{std::move(name), false});
    steps.insert(steps.end(), target->begin(), target->end());
    auto next = open_folders(projects_root_, std::move(steps), false);
    if (!next) return fail(std::move(next.error()));
    folder = std::move(next);
  }
  // A new file beside the target, renamed over it: the rename replaces whatever name is there (a
  // link slipped in meanwhile included) and never writes through it.
  const int dir = folder->fd.get();
  const std::string temp = ".qv-write-" + new_uuid_simple() + ".tmp";
  Fd fd(open_beneath(dir, temp, O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (!fd.valid()) return fs_failure(errno);
  auto written = write_all(fd.get(), content);
  if (written && ::fsync(fd.get()) != 0) written = fail(os_text(errno));
  fd.reset();
  if (written && ::renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) {
    written = fail(os_text(errno));
  }
  if (!written) {
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(std::move(written.error()));
  }
  if (const int unsynced = sync_fd(dir); unsynced != 0) return fail(os_text(unsynced));
  return jailed->full;
}

}  // namespace qv::gateway
