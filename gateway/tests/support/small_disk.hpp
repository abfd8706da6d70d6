#pragma once
// A small file system of a test's own (tmpfs, which needs root), mounted over a folder for the
// test's life, and a way to fill it to the last byte: what a full disk looks like to the gateway.

#include <filesystem>
#include <string>

namespace qv::gateway::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `size` (mount's notation, e.g. "48m") over `at`, made first when missing.
  SmallDisk(std::filesystem::path at, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Whether the mount took; otherwise `why_not` says why (for the skip).
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& at() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

// Writes zeros into `path` until its file system is full, to the last byte; false when the file
// could not be opened.
bool fill_to_the_last_byte(const std::filesystem::path& path);

}  // namespace qv::gateway::test
