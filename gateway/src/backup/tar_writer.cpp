#include "gateway/src/backup/tar_writer.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace qv::gateway::backup {

namespace {

constexpr size_t kBlock = 512;
// Readers that read whole records (GNU tar's default blocking factor of 20) see the end in one.
constexpr size_t kRecord = 20 * kBlock;

// The largest value an octal field of `width` bytes holds: width - 1 digits and a NUL.
constexpr uint64_t octal_limit(size_t width) {
  return (uint64_t{1} << (3 * (width - 1))) - 1;
}

void put_text(std::array<char, kBlock>& header, size_t at, size_t width, std::string_view text) {
  const size_t n = std::min(width, text.size());
  std::copy_n(text.data(), n, header.data() + at);
}

void put_octal(std::array<char, kBlock>& header, size_t at, size_t width, uint64_t value) {
  const std::string digits = fmt::format("{:0{}o}", std::min(value, octal_limit(width)), width - 1);
  put_text(header, at, width - 1, digits);
}

// One pax record: "<length> <key>=<value>\n", the length counting its own digits.
std::string pax_record(std::string_view key, std::string_view value) {
  const size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
  return fmt::format("{} {}={}\n", length, key, value);
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->gr_name;
}

}  // namespace

TarWriter::TarWriter()
    : uid_(::geteuid()), gid_(::getegid()), uname_(user_name(::geteuid())), gname_(group_name(::getegid())) {}

void TarWriter::add_folder(std::string_view name, int64_t mtime) {
  add_entry(std::string(name) + "/", '5', {}, mtime, 0700);
}

void TarWriter::add_file(std::string_view name, std::string_view bytes, int64_t mtime) {
  add_entry(name, '0', bytes, mtime, 0600);
}

void TarWriter::add_entry(std::string_view name, char type, std::string_view bytes, int64_t mtime,
                          unsigned mode) {
  // What the ustar fields cannot hold goes into a pax header in front, which readers apply to this entry.
  // (A pax header's own fields are clamped: nothing reads them.)
  std::string pax;
  if (type != 'x') {
    if (name.size() > 100) pax += pax_record("path", name);
    if (bytes.size() > octal_limit(12)) pax += pax_record("size", std::to_string(bytes.size()));
    if (uid_ > octal_limit(8)) pax += pax_record("uid", std::to_string(uid_));
    if (gid_ > octal_limit(8)) pax += pax_record("gid", std::to_string(gid_));
    if (uname_.size() > 31) pax += pax_record("uname", uname_);
    if (gname_.size() > 31) pax += pax_record("gname", gname_);
  }
  if (!pax.empty()) add_entry("./PaxHeaders/entry", 'x', pax, mtime, 0600);

  std::array<char, kBlock> header{};
  put_text(header, 0, 100, name);
  put_octal(header, 100, 8, mode);
  put_octal(header, 108, 8, uid_);
  put_octal(header, 116, 8, gid_);
  put_octal(header, 124, 12, bytes.size());
  put_octal(header, 136, 12, mtime < 0 ? 0 : static_cast<uint64_t>(mtime));
  header[156] = type;
  put_text(header, 257, 6, std::string_view("ustar\0", 6));
  put_text(header, 263, 2, "00");
  if (uname_.size() <= 31) put_text(header, 265, 32, uname_);
  if (gname_.size() <= 31) put_text(header, 297, 32, gname_);
  // The checksum is taken with its own field read as spaces.
  std::fill_n(header.data() + 148, 8, ' ');
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  put_text(header, 148, 8, fmt::format("{:06o}", sum));
  header[154] = '\0';
  header[155] = ' ';

  out_.append(header.data(), header.size());
  out_.append(bytes);
  out_.append((kBlock - bytes.size() % kBlock) % kBlock, '\0');
}

std::string TarWriter::finish() {
  out_.append(2 * kBlock, '\0');
  out_.append((kRecord - out_.size() % kRecord) % kRecord, '\0');
  std::string done = std::move(out_);
  out_.clear();
  return done;
}

}  // namespace qv::gateway::backup
