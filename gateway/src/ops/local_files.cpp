#include "gateway/src/ops/local_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>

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

std::string os_text(int err) { return std::generic_category().message(err); }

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

Result<Fd> open_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(ec.message());
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_text(errno));
  return fd;
}

// Opens (and with `create`, makes) each folder of `parts[0, count)` in turn from the root's handle.
Result<Fd> open_folders(Fd root, const std::vector<std::string>& parts, size_t count, bool create) {
  Fd cur = std::move(root);
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = parts[i];
    Fd next(open_beneath(cur.get(), name, O_RDONLY | O_DIRECTORY, 0));
    if (!next.valid() && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_text(errno));
      next = Fd(open_beneath(cur.get(), name, O_RDONLY | O_DIRECTORY, 0));
    }
    if (!next.valid()) return fs_failure(errno);
    cur = std::move(next);
  }
  return cur;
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

fs::path canonical_or_lexical(const fs::path& root) {
  std::error_code ec;
  fs::path canon = fs::canonical(root, ec);
  if (!ec) return canon;
  return root.lexically_normal();
}

std::string local_minute(Timestamp now) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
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
    std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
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
    : notes_root_(std::move(notes_root)), projects_root_(std::move(projects_root)), clock_(std::move(clock)) {}

Status LocalFiles::ensure_roots() {
  for (fs::path* root : {&notes_root_, &projects_root_}) {
    std::error_code ec;
    fs::create_directories(*root, ec);
    if (ec) return fail("create {}: {}", root->string(), ec.message());
    *root = canonical_or_lexical(*root);
  }
  return {};
}

Result<fs::path> LocalFiles::save_note(std::optional<std::string_view> title, std::string_view content) const {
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
    std::string name = n == 1 ? slug + ".md" : n <= 999 ? slug + "-" + std::to_string(n) + ".md"
                                                        : slug + "-" + new_uuid_simple() + ".md";
    Fd fd(open_beneath(root->get(), name, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fs_failure(errno);
    }
    auto written = write_all(fd.get(), text);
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
  auto root = open_root(projects_root_);
  if (!root) return fail(std::move(root.error()));
  auto folder = open_folders(std::move(*root), jailed->parts, jailed->parts.size(), true);
  if (!folder) return fail(std::move(folder.error()));
  return jailed->full;
}

Result<fs::path> LocalFiles::write_file(std::string_view relative, std::string_view content) const {
  if (content.size() > kLocalFileMaxBytes) return fail("file is too large ({} bytes)", content.size());
  auto jailed = local_files::jail(projects_root_, relative);
  if (!jailed) return fail(std::move(jailed.error()));
  if (jailed->parts.empty()) return fail(os_text(EISDIR));
  auto root = open_root(projects_root_);
  if (!root) return fail(std::move(root.error()));
  auto folder = open_folders(std::move(*root), jailed->parts, jailed->parts.size() - 1, true);
  if (!folder) return fail(std::move(folder.error()));
  const std::string& leaf = jailed->parts.back();
  struct stat st {};
  if (::fstatat(folder->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(std::string(kEscapesThroughLink));
    if (S_ISDIR(st.st_mode)) return fail(os_text(EISDIR));
  }
  // A new file beside the target, renamed over it: the rename replaces whatever name is there (a
  // link slipped in meanwhile included) and never writes through it.
  const std::string temp = ".qv-write-" + new_uuid_simple() + ".tmp";
  Fd fd(open_beneath(folder->get(), temp, O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (!fd.valid()) return fs_failure(errno);
  auto written = write_all(fd.get(), content);
  fd.reset();
  if (written && ::renameat(folder->get(), temp.c_str(), folder->get(), leaf.c_str()) != 0) {
    written = fail(os_text(errno));
  }
  if (!written) {
    ::unlinkat(folder->get(), temp.c_str(), 0);
    return fail(std::move(written.error()));
  }
  return jailed->full;
}

}  // namespace qv::gateway
