#include "gateway/src/backup/home_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/files.hpp"
#include "credentials/file_store.hpp"
#include "gateway/src/backup/tar_writer.hpp"
#include "gateway/src/mirror/paths.hpp"

namespace qv::gateway::backup {

namespace {

namespace fs = std::filesystem;

int64_t seconds_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// A file's bytes and time, read without following a link; none when it is gone (or was replaced by
// a link) since it was listed: a change the gateway made meanwhile, not a failure.
Result<std::optional<std::pair<std::string, int64_t>>> read_member(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    return fail("open {}: {}", path.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat {}: {}", path.string(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read {}: {}", path.string(), std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return std::make_pair(std::move(bytes), seconds_of(st));
}

// Adds `folder` as `name`/ and everything below it, in name order, links not followed. A `folder`
// that is itself a link is followed only when `may_be_link` (a folder the operator named, such as the
// mirror's); otherwise it is left out with what it leads to, as every link below is.
Status add_tree(TarWriter& tar, const fs::path& folder, const std::string& name, bool may_be_link = false) {
  struct stat st {};
  if ((may_be_link ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0) {
    if (errno == ENOENT) return {};
    return fail("stat {}: {}", folder.string(), std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return {};
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", folder.string());
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail("list {}: {}", folder.string(), ec.message());
  }
  tar.add_folder(name, seconds_of(st));
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const auto& entry : entries) {
    const std::string member = name + "/" + entry.path().filename().string();
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return fail("stat {}: {}", entry.path().string(), ec.message());
    }
    if (fs::is_directory(status)) {
      if (auto added = add_tree(tar, entry.path(), member); !added) return added;
    } else if (fs::is_regular_file(status)) {
      auto read = read_member(entry.path());
      if (!read) return fail(std::move(read.error()));
      if (*read) tar.add_file(member, (*read)->first, (*read)->second);
    }
  }
  return {};
}

}  // namespace

BackupSources BackupSources::of_home(const fs::path& home) {
  const fs::path data = home / ".quorvessan-world";
  return BackupSources{data / "vaults", mirror::vault_root(), data / "uploads", data / "secrets"};
}

Result<std::string> build_backup_archive(std::string_view database_member, std::string_view database_bytes,
                                         const BackupSources& sources, Timestamp at) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  TarWriter tar;
  tar.add_folder("db", now);
  tar.add_file(database_member, database_bytes, now);
  // The mirror may live wherever QUORVESSAN_WORLD_VAULT_ROOT puts it, through a link too; the
  // vaults and the uploads are the data folder's own folders, and a link there leads out of it.
  const std::tuple<const fs::path*, const char*, bool> trees[] = {{&sources.vaults, "vaults", false},
                                                                  {&sources.mirror, "vault", true},
                                                                  {&sources.uploads, "uploads", false}};
  for (const auto& [folder, name, may_be_link] : trees) {
    if (folder->empty()) continue;
    if (auto added = add_tree(tar, *folder, name, may_be_link); !added) return fail(std::move(added.error()));
  }
  // The sealed store without its key: the archive alone opens no secret.
  if (!sources.secret_store.empty()) {
    auto store = read_member(credentials::FileSecretStore::store_file(sources.secret_store));
    if (!store) return fail(std::move(store.error()));
    if (*store) {
      tar.add_folder("secrets", now);
      tar.add_file("secrets/store.json", (*store)->first, (*store)->second);
    }
  }
  tar.add_file(kEndMarkMember, kEndMarkText, now);
  return tar.finish();
}

}  // namespace qv::gateway::backup
