#include "gateway/src/entity/upload_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/entity/multipart.hpp"
#include "gateway/src/mirror/paths.hpp"

namespace qv::gateway {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

std::string errno_text() {
  return std::strerror(errno);
}

// Creates every missing folder of `dir` with mode 0700, each synced into its parent: an upload's
// record points into folders a power cut must not take.
Status make_upload_folders(const std::filesystem::path& dir) {
  if (auto made = make_folders(dir, 0700); !made) {
    return fail("create folder {}: {}", made.error().path.string(), std::strerror(made.error().code));
  }
  return {};
}

// The data folder `root` lies in (its path up to the ".quorvessan-world" folder), else `root` itself.
std::filesystem::path data_folder_of(const std::filesystem::path& root) {
  std::filesystem::path base;
  for (const auto& part : root) {
    base /= part;
    if (part == ".quorvessan-world") return base;
  }
  return root;
}

// An upload is written only into folders of the data folder itself: a folder on the way from `base`
// to `dir` that is a link (an `uploads` restored or put there as one) would lead the write out of it.
Status refuse_links_between(const std::filesystem::path& base, const std::filesystem::path& dir) {
  std::filesystem::path at = base;
  for (const auto& part : dir.lexically_relative(base)) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return fail("stat {}: {}", at.string(), errno_text());
    }
    if (S_ISLNK(st.st_mode)) {
      return fail("{} is a symbolic link: uploads are stored only in folders of the data folder itself",
                  at.string());
    }
  }
  return {};
}

constexpr std::string_view kTempPrefix = ".upload-";
constexpr std::string_view kTempSuffix = ".tmp";

// "name.ext" -> ("name", ".ext"); a leading dot alone does not start an extension.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// The longest file name the file systems we store on take, in bytes.
constexpr size_t kNameMaxBytes = 255;
// An extension longer than this is no extension worth keeping whole: the name is cut as one piece.
constexpr size_t kKeptExtensionBytes = 32;

// The first `max_bytes` bytes of `text` or fewer, never ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// "stem" + `marker` + "ext", with the stem shortened as far as needed for the whole to fit one
// directory entry; the extension (and the marker that tells free variants apart) are kept.
std::string fitted_name(std::string_view stem, std::string_view marker, std::string_view ext) {
  if (ext.size() > kKeptExtensionBytes) {
    const std::string whole = std::string(stem) + std::string(ext);
    return std::string(utf8_prefix(whole, kNameMaxBytes - marker.size())) + std::string(marker);
  }
  const size_t room = kNameMaxBytes - marker.size() - ext.size();
  return std::string(utf8_prefix(stem, room)) + std::string(marker) + std::string(ext);
}

Result<MultipartReader> open_form(std::string_view body, std::string_view content_type, size_t budget) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) return tl::unexpected(boundary.error());
  return MultipartReader(body, std::move(*boundary), budget);
}

}  // namespace

std::string upload_media_type(const std::optional<std::string>& declared) {
  if (!declared) return std::string(kOctetStream);
  std::string_view rest = trim_ascii(*declared);
  const auto semi = rest.find(';');
  const std::string_view essence = trim_ascii(rest.substr(0, semi));
  const auto slash = essence.find('/');
  auto is_token = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
             std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
  };
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(essence.substr(slash + 1))) {
    return std::string(kOctetStream);
  }
  std::string out = ascii_lower(essence);
  if (semi == std::string_view::npos) return out;
  rest.remove_prefix(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view param = trim_ascii(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (param.empty()) continue;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_token(trim_ascii(param.substr(0, eq))))
      return std::string(kOctetStream);
    out += "; ";
    out += ascii_lower(trim_ascii(param.substr(0, eq)));
    out += '=';
    out += trim_ascii(param.substr(eq + 1));
  }
  return out;
}

bool is_single_path_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::optional<std::string> upload_component(std::string_view name) {
  // Clients on other systems separate folders with backslashes too.
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_single_path_component(name)) return std::nullopt;
  return std::string(name);
}

std::filesystem::path uploads_root(const std::filesystem::path& home) {
  return home / ".quorvessan-world" / "uploads";
}

std::filesystem::path home_data_folder() {
  return config::expand_tilde("~/.quorvessan-world");
}

std::string recorded_path(const std::filesystem::path& data_folder, const std::filesystem::path& file) {
  const std::filesystem::path below =
      file.lexically_normal().lexically_relative(data_folder.lexically_normal());
  // Only what lies in the data folder is recorded relative to it; anything else keeps its whole path
  // (and reads as nothing, since it is not in the data folder).
  if (below.empty() || *below.begin() == "..") return lossy_utf8(file.string());
  return lossy_utf8(below.generic_string());
}

std::optional<std::filesystem::path> recorded_file(const std::filesystem::path& data_folder,
                                                   std::string_view recorded) {
  return mirror::path_in_data_folder(data_folder, recorded);
}

Result<std::string> read_recorded_file(const std::filesystem::path& data_folder, std::string_view recorded) {
  namespace fs = std::filesystem;
  const auto file = recorded_file(data_folder, recorded);
  if (!file) return fail("the recorded path {} is not in the data folder {}", recorded, data_folder.string());
  const fs::path below = file->lexically_relative(data_folder);
  FileDescriptor folder(::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail("open the data folder {}: {}", data_folder.string(), errno_text());
  std::vector<std::string> parts;
  for (const auto& part : below) parts.push_back(part.string());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // A link on the way is refused (ELOOP), not followed.
    FileDescriptor next(
        ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail("open {}: {}", (data_folder / parts[i]).string(), errno_text());
    folder.reset(next.release());
  }
  auto bytes = read_file_at(folder.get(), parts.back());
  if (!bytes) return fail("read {}: {}", file->string(), std::strerror(bytes.error().code));
  return std::move(*bytes);
}

Result<UploadFile> read_entity_upload_form(std::string_view body, std::string_view content_type,
                                           size_t budget) {
  auto reader = open_form(body, content_type, budget);
  if (!reader) return tl::unexpected(reader.error());
  while (true) {
    auto part = reader->next();
    if (!part) return tl::unexpected(part.error());
    if (!*part) return fail("the form holds no file");
    auto& p = **part;
    if (!p.filename) return fail("form part `{}` has no file name", p.name);
    if (p.filename->empty()) continue;
    // A name given but without a usable last component ("..", "dir/") is the client's mistake, not
    // a part to pass over.
    auto name = upload_component(*p.filename);
    if (!name) return fail("the file name `{}` names no file", *p.filename);
    return UploadFile{std::move(*name), upload_media_type(p.content_type), std::move(p.data)};
  }
}

Result<ChatUploadForm> read_chat_upload_form(std::string_view body, std::string_view content_type,
                                             size_t budget) {
  auto reader = open_form(body, content_type, budget);
  if (!reader) return tl::unexpected(reader.error());
  std::optional<UploadFile> file;
  std::string session = "default";
  while (true) {
    auto part = reader->next();
    if (!part) return tl::unexpected(part.error());
    if (!*part) break;
    auto& p = **part;
    if (p.name == "file") {
      if (!p.filename) return fail("form part `file` has no file name");
      auto name = upload_component(*p.filename);
      if (!name) continue;
      file = UploadFile{std::move(*name), p.content_type ? *p.content_type : std::string(kOctetStream),
                        std::move(p.data)};
    } else if (p.name == "session_id") {
      if (auto id = upload_component(trim_ascii(multipart_part_text(p)))) session = std::move(*id);
    }
  }
  if (!file) return fail("the form holds no file");
  return ChatUploadForm{std::move(*file), std::move(session)};
}

Result<StoredFile> store_upload(const std::filesystem::path& root, std::string_view folder,
                                std::string_view filename, std::string_view data) {
  if (!is_single_path_component(folder)) return fail("`{}` is not a single folder name", folder);
  if (!is_single_path_component(filename)) return fail("`{}` is not a single file name", filename);
  const auto dir = root / std::string(folder);
  const std::filesystem::path base = data_folder_of(root);
  if (auto linked = refuse_links_between(base, dir); !linked) return tl::unexpected(linked.error());
  if (auto made = make_upload_folders(dir); !made) return tl::unexpected(made.error());
  FileDescriptor dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirfd.get() < 0) return fail("open folder {}: {}", dir.string(), errno_text());
  // What was opened is that folder only if no part of the way turned into a link meanwhile.
  std::error_code ec;
  const std::filesystem::path expected = std::filesystem::canonical(base, ec) / dir.lexically_relative(base);
  if (ec || descriptor_path(dirfd.get()) != expected.lexically_normal()) {
    return fail("{} changed while it was opened: a part of it now leads elsewhere", dir.string());
  }

  const std::string tmp = fmt::format("{}{}{}", kTempPrefix, new_uuid(), kTempSuffix);
  {
    FileDescriptor fd(
        ::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("create {}: {}", (dir / tmp).string(), errno_text());
    int err = write_all(fd.get(), data);
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err == 0) err = fd.close();
    if (err != 0) {
      const std::string why = std::strerror(err);
      ::unlinkat(dirfd.get(), tmp.c_str(), 0);
      return fail("write {}: {}", (dir / tmp).string(), why);
    }
  }
  const auto [stem, ext] = split_extension(filename);
  std::string chosen;
  for (int n = 1; n <= 10000; ++n) {
    // A name longer than a directory entry takes is shortened, not refused: the record keeps the
    // name as given.
    std::string candidate = fitted_name(stem, n == 1 ? std::string() : fmt::format(" ({})", n), ext);
    // A link never replaces an existing name, whatever that name is (file, folder or symbolic link).
    if (::linkat(dirfd.get(), tmp.c_str(), dirfd.get(), candidate.c_str(), 0) == 0) {
      chosen = std::move(candidate);
      break;
    }
    if (errno != EEXIST) {
      const auto why = errno_text();
      ::unlinkat(dirfd.get(), tmp.c_str(), 0);
      return fail("store {}: {}", (dir / candidate).string(), why);
    }
  }
  ::unlinkat(dirfd.get(), tmp.c_str(), 0);
  if (chosen.empty()) return fail("no free name for {} in {}", filename, dir.string());
  // The record that points at the file is written once this returns: the name must be on disk first.
  if (::fsync(dirfd.get()) != 0 && errno != EINVAL) {
    const auto why = errno_text();
    ::unlinkat(dirfd.get(), chosen.c_str(), 0);
    return fail("sync folder {}: {}", dir.string(), why);
  }
  return StoredFile{dir / chosen, chosen, static_cast<uint64_t>(data.size())};
}

bool is_upload_leftover_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  return is_uuid(name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size()));
}

Result<size_t> remove_upload_leftovers(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return size_t{0};
  size_t removed = 0;
  std::set<fs::path> emptied;
  // Links are not followed: only what this tree holds is looked at.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec) ||
        !is_upload_leftover_name(it->path().filename().string())) {
      continue;
    }
    if (::unlink(it->path().c_str()) != 0) {
      if (errno == ENOENT) continue;
      return fail("remove {}: {}", it->path().string(), errno_text());
    }
    ++removed;
    emptied.insert(it->path().parent_path());
  }
  if (ec) return fail("look through {}: {}", root.string(), ec.message());
  for (const auto& dir : emptied) {
    if (auto synced = sync_folder(dir); !synced) return fail(synced.error().error());
  }
  return removed;
}

Result<UploadedEntityFile> store_entity_upload(const std::filesystem::path& root, std::string_view entity_id,
                                               const UploadFile& file, const Clock& clock) {
  auto stored = store_upload(root, entity_id, file.filename, file.data);
  if (!stored) return tl::unexpected(stored.error());
  // The record keeps the name the user gave; only the file on disk takes a free variant of it.
  return UploadedEntityFile{new_uuid(),
                            std::string(entity_id),
                            file.filename,
                            file.content_type,
                            stored->size_bytes,
                            now_rfc3339(clock),
                            recorded_path(root.parent_path(), stored->path)};
}

Result<ChatAttachment> store_chat_upload(const std::filesystem::path& root, const ChatUploadForm& form,
                                         const Clock& clock) {
  auto stored = store_upload(root / "chat", form.session_id, form.file.filename, form.file.data);
  if (!stored) return tl::unexpected(stored.error());
  return ChatAttachment{new_uuid(),
                        stored->filename,
                        form.file.content_type,
                        stored->size_bytes,
                        form.session_id,
                        now_rfc3339(clock),
                        recorded_path(root.parent_path(), stored->path)};
}

}  // namespace qv::gateway
