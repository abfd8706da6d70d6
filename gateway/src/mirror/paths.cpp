#include "gateway/src/mirror/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "gateway/src/config/database_settings.hpp"

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "gateway/src/mirror/text_util.hpp"

namespace qv::gateway::mirror {
namespace {

std::string expand_tilde(std::string text) {
  const char* home = std::getenv("HOME");
  if (!home || !text.starts_with("~/")) return text;
  std::string out = home;
  if (out.empty() || out.back() != '/') out += '/';
  out += text.substr(2);
  return out;
}

Status os_error(int err) {
  return fail(std::error_code(err, std::generic_category()).message());
}

Status write_text(int fd, std::string_view text) {
  if (const int err = write_all(fd, text); err != 0) return os_error(err);
  return {};
}

// The note's bytes and, for a note new to its folder, its name: what an answer given after the write
// may count on.
Status make_durable(int fd, const fs::path& path, bool new_name) {
  if (::fsync(fd) != 0) return os_error(errno);
  if (!new_name) return {};
  if (auto synced = sync_folder(path.parent_path()); !synced) return os_error(synced.error().code);
  return {};
}

std::string stem_of(std::string_view name) {
  while (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

std::string numbered_name(const std::string& stem, int n) {
  return fmt::format("{}-{}.md", stem, n);
}

std::string millis_name(const std::string& stem, int64_t bump) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{}-{}.md", stem, ms + bump);
}

constexpr size_t kSegmentLimit = 80;
// A cut workspace folder name keeps this many characters, then "-" and this many hex digits.
constexpr size_t kHashDigits = 8;

// `safe_segment` without its blank fallback, cut at `limit` characters before the ends are trimmed.
std::string segment_of(std::string_view text, size_t limit) {
  const std::string trimmed = trim_text(text);
  std::string_view rest = trimmed;
  std::string out;
  for (size_t i = 0; i < rest.size() && out.size() < limit;) {
    char32_t c = next_code_point(rest, i);
    if (c >= 'A' && c <= 'Z') {
      out += ascii_lower(static_cast<char>(c));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else if (is_unicode_space(c) || c == ',' || c == '.' || c == '/' || c == ':' || c == '\\') {
      if (out.empty() || out.back() != '-') out += '-';
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return std::string();
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool exists_or_unknown(const fs::path& p) {
  std::error_code ec;
  bool e = fs::exists(p, ec);
  return !ec && e;  // a failed probe counts as free
}

}  // namespace

fs::path vault_root() {
  std::string value;
  if (const char* env = std::getenv("QUORVESSAN_WORLD_VAULT_ROOT")) {
    value = trim_text(env);
  }
  if (value.empty()) value = "~/.quorvessan-world/vault";
  return fs::path(expand_tilde(std::move(value)));
}

fs::path workspace_root(std::string_view workspace_id) {
  return vault_root() / "workspaces" / workspace_folder_name(workspace_id);
}

std::string workspace_folder_name(std::string_view workspace_id) {
  std::string id = trim_text(workspace_id);
  if (id.empty()) id = "default";
  // Nothing lost to the cut: the name every folder of such an id has always had.
  if (segment_of(id, kSegmentLimit) == segment_of(id, std::string::npos)) return safe_segment(id);
  const std::string head = segment_of(id, kSegmentLimit - kHashDigits - 1);
  return head + "-" + sha256_hex(id).substr(0, kHashDigits);
}

std::string safe_segment(std::string_view text) {
  std::string out = segment_of(text, kSegmentLimit);
  return out.empty() ? std::string("untitled") : out;
}

std::string safe_date_prefix(std::string_view timestamp) {
  if (timestamp.size() < 10) return "undated";
  for (size_t i = 0; i < 10; ++i) {
    char c = timestamp[i];
    if (!((c >= '0' && c <= '9') || c == '-')) return "undated";
  }
  return std::string(timestamp.substr(0, 10));
}

fs::path unique_path(const fs::path& folder, std::string_view name) {
  fs::path candidate = folder / std::string(name);
  if (!exists_or_unknown(candidate)) return candidate;
  std::string stem = stem_of(name);
  for (int n = 2; n <= 999; ++n) {
    candidate = folder / numbered_name(stem, n);
    if (!exists_or_unknown(candidate)) return candidate;
  }
  return folder / millis_name(stem, 0);
}

Result<fs::path> create_new_file(const fs::path& folder, std::string_view name, std::string_view text,
                                 AppendSync sync) {
  const std::string stem = stem_of(name);
  auto try_create = [&](const fs::path& p) -> int {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  };
  // Candidates in the order unique_path gives them; each is claimed by exclusive creation, so a
  // name another writer took a moment ago simply moves us on to the next number.
  for (int64_t n = 1;; ++n) {
    fs::path candidate = n == 1     ? folder / std::string(name)
                         : n <= 999 ? folder / numbered_name(stem, static_cast<int>(n))
                                    : folder / millis_name(stem, n - 1000);
    int fd = try_create(candidate);
    if (fd < 0) {
      if (errno == EEXIST && n < 1000 + 100000) continue;
      return tl::unexpected(os_error(errno).error());
    }
    Status written = write_text(fd, text);
    if (written && sync == AppendSync::Now) written = make_durable(fd, candidate, true);
    ::close(fd);
    if (!written) return tl::unexpected(written.error());
    return candidate;
  }
}

Status write_file(const fs::path& path, std::string_view text) {
  // Over the old text rather than after truncating it: a note rewritten on every event (an operating
  // brief) keeps its blocks, and rewrites that follow each other before the disk is written to reach
  // it once; emptying the file first frees its blocks, and ext4 then writes the new text out on close.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  Status written = ::fstat(fd, &st) == 0 ? write_text(fd, text) : os_error(errno);
  if (written && st.st_size > static_cast<off_t>(text.size()) &&
      ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    written = os_error(errno);
  }
  ::close(fd);
  return written;
}

Status write_file_if_changed(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (fs::file_size(path, ec) == text.size() && !ec) {
    auto held = qv::read_file(path);
    if (held && *held == text) return {};
  }
  return write_file(path, text);
}

Status append_file(const fs::path& path, std::string_view header, std::string_view entry, AppendSync sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  // flock is held per open file description, so it also orders writers inside this process.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
  }
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = os_error(errno);
  } else {
    std::string text;
    if (st.st_size == 0) text.append(header);
    text.append(entry);
    result = write_text(fd, text);
    // Synced under the lock: the next writer's append lands after a durable one. An empty file may
    // be one this append made, whose name its folder has to keep.
    if (result && sync == AppendSync::Now) result = make_durable(fd, path, st.st_size == 0);
  }
  ::close(fd);  // releases the lock
  return result;
}

Status make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_error(EEXIST);
  }
  if (auto made = make_folders(dir, 0700); !made) return os_error(made.error().code);
  return {};
}

Status make_dirs(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> missing;  // parents before their children
  for (const fs::path& dir : dirs) {
    std::vector<fs::path> chain;
    for (fs::path at = dir.lexically_normal(); !at.empty();) {
      if (!at.has_filename()) at = at.parent_path();  // "a/b/" is "a/b"
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
        break;
      }
      if (errno != ENOENT) return os_error(errno);
      chain.push_back(at);
      const fs::path parent = at.parent_path();
      if (parent == at) break;
      at = parent;
    }
    for (auto made = chain.rbegin(); made != chain.rend(); ++made) {
      // Made by another writer meanwhile: its parent is synced below all the same.
      if (::mkdir(made->c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
      missing.push_back(*made);
    }
  }
  std::vector<fs::path> parents;
  for (const fs::path& made : missing) {
    fs::path parent = made.has_parent_path() ? made.parent_path() : fs::path(".");
    if (std::find(parents.begin(), parents.end(), parent) == parents.end())
      parents.push_back(std::move(parent));
  }
  for (const fs::path& parent : parents) {
    if (auto synced = sync_folder(parent); !synced) return os_error(synced.error().code);
  }
  return {};
}

std::string shell_escape(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '$':
        out += "\\$";
        break;
      case '`':
        out += "\\`";
        break;
      case '\n':
      case '\r':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string yaml_escape(std::string_view value) {
  std::string text = lossy_utf8(value);
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u00{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string redact_url_password(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  auto authority = url.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return config::redact_query_passwords(url);
  auto userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size())
    return config::redact_query_passwords(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "***";
  out += url.substr(auth_start + at);
  return config::redact_query_passwords(out);
}

std::optional<fs::path> path_in_data_folder(const fs::path& data_folder, std::string_view recorded) {
  const fs::path given{std::string(recorded)};
  fs::path below;
  if (given.is_absolute()) {
    // The data folder of the home the record was made in: its place below it is the same here.
    bool inside = false;
    for (const auto& part : given) {
      if (inside) {
        below /= part;
      } else if (part == ".quorvessan-world") {
        inside = true;
      }
    }
    if (!inside) return std::nullopt;
  } else {
    below = given;
  }
  if (below.empty()) return std::nullopt;
  for (const auto& part : below) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  }
  return data_folder / below;
}

}  // namespace qv::gateway::mirror
