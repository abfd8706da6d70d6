#pragma once
// A tar archive built in memory: POSIX ustar headers, with a pax extended header in front of an
// entry whose name, size or owner does not fit its ustar field, the form GNU tar and bsdtar read.
//
// Every folder is written with mode 0700 and every file with mode 0600, whatever the modes on disk,
// so that the archive extracted under any umask leaves nothing open to other users. Entries are owned
// by the user and group of this process (by number and name): extracted as root, they go to that user.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::gateway::backup {

class TarWriter {
 public:
  TarWriter();

  // A folder; `name` is relative, "/"-separated, without a trailing "/". `mtime` in seconds since 1970.
  void add_folder(std::string_view name, int64_t mtime);
  // A regular file holding `bytes`.
  void add_file(std::string_view name, std::string_view bytes, int64_t mtime);

  // The archive, closed by its two zero blocks; the writer is empty afterwards.
  std::string finish();

  // Bytes written so far.
  size_t size() const { return out_.size(); }

 private:
  void add_entry(std::string_view name, char type, std::string_view bytes, int64_t mtime, unsigned mode);

  std::string out_;
  uint64_t uid_ = 0;
  uint64_t gid_ = 0;
  std::string uname_;
  std::string gname_;
};

}  // namespace qv::gateway::backup
