#pragma once
// One gateway per home folder. Two processes on the same world would each save their own copy over
// the other's, so the second one to start is refused instead.

#include <memory>
#include <string>

#include "common/files.hpp"
#include "common/result.hpp"

namespace qv::gateway {

class HomeLock {
 public:
  // Takes an exclusive flock on the file at `path` (created with mode 0600, its missing folders
  // with 0700, never through a symbolic link) and writes this process's id into it as decimal text
  // and a newline. The lock lasts as long as the returned object, and the kernel drops it when the
  // process ends however it ends, so a file left behind by a killed gateway blocks nothing. When
  // another process holds the lock, fails with a message naming the file and the holder's id.
  static Result<std::unique_ptr<HomeLock>> acquire(const std::string& path);

  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  explicit HomeLock(int fd) : fd_(fd) {}
  FileDescriptor fd_;
};

}  // namespace qv::gateway
