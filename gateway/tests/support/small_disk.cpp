#include "gateway/tests/support/small_disk.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qv::gateway::test {

SmallDisk::SmallDisk(std::filesystem::path at, const std::string& size) : at_(std::move(at)) {
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  const std::string options = "size=" + size + ",mode=0700";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_not_ =
        std::string("a small file system of the test's own needs root (mount: ") + std::strerror(errno) + ")";
  }
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool fill_to_the_last_byte(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<char> block(64 * 1024, 0);
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  // What a whole block no longer fits in, a byte at a time, each flushed so a refusal shows at once.
  const char byte = 0;
  while (std::fwrite(&byte, 1, 1, f) == 1 && std::fflush(f) == 0) {
  }
  std::fclose(f);
  return true;
}

}  // namespace qv::gateway::test
