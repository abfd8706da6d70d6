#pragma once
// A power cut for tests: the project's pcfs tool (`shared/tools/pcfs` beside the repository), a FUSE
// file system over a folder that keeps a second, durable view changing only as a disk's would (a
// file's data when it is synced, a folder's names when the folder is synced, with `strict` the POSIX
// minimum). `cut()` freezes that view; at `unmount()` what it held is written into the `out` folder,
// which is what a machine would find after the power came back.
//
//   if (auto why = PowerCut::unavailable()) GTEST_SKIP() << *why;
//   PowerCut disk(lower, mountpoint, out);   // mountpoint shows lower's files
//   ... write under disk.at() ...
//   disk.cut();
//   disk.unmount();                          // out holds what survived
//
// The tool is built from its source on first use (g++ and libfuse3's development files); mounting
// needs /dev/fuse and root. `private_mounts()` first keeps the test's mounts out of every other
// process's view.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qv::test {

class PowerCut {
 public:
  // Why no such file system can be mounted here (no FUSE device, not root, fuse3's programs or
  // development files missing, the tool's source not found or not building); none when one can.
  static std::optional<std::string> unavailable();

  // Mounts the file system over `lower` at `mountpoint` (made when missing); `out` must not exist
  // yet. Throws std::runtime_error, with the tool's output, when it does not mount.
  PowerCut(std::filesystem::path lower, std::filesystem::path mountpoint, std::filesystem::path out,
           bool strict = true);
  // Unmounts when still mounted.
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  const std::filesystem::path& at() const { return mountpoint_; }
  const std::filesystem::path& out() const { return out_; }

  // The power cut: the durable view is frozen now, and every later change fails with EIO.
  void cut();
  // Unmounts (a process still using the mount must have ended) and waits for the tool to write
  // what survived into `out`. Answers the tool's list of what the cut dropped. Throws
  // std::runtime_error when it does not finish.
  std::string unmount();

 private:
  struct Run;
  std::filesystem::path mountpoint_;
  std::filesystem::path out_;
  std::unique_ptr<Run> run_;
};

// Moves this thread, and every process and thread it starts from now on, into a mount namespace of
// its own whose mounts reach no other: call it from the test's own thread before mounting. False,
// with `why`, when the system refuses (not root).
bool private_mounts(std::string* why);

}  // namespace qv::test
