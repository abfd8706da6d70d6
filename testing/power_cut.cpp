#include "testing/power_cut.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "testing/source_root.hpp"
#include "testing/waits.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<ProcessResult> run(std::string program, std::vector<std::string> args) {
  ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.cwd = "/";
  options.timeout = 120s;
  // Mounts and unmounts are this machine's, not those of a sandbox's own.
  options.contained = false;
  return run_process_blocking(std::move(options));
}

std::string outcome(const Result<ProcessResult>& r) {
  if (!r) return r.error().joined();
  return fmt::format("{}: {}{}", r->status_text(), r->out, r->err);
}

// The tool's source: QV_PCFS_SOURCE, else shared/tools/pcfs/pcfs.cpp beside the repository or
// beside a folder above it (a work tree of the repository sits deeper than the clone).
std::optional<fs::path> tool_source() {
  if (const char* given = std::getenv("QV_PCFS_SOURCE"); given && *given) return fs::path(given);
  std::error_code ec;
  for (fs::path at = source_path("").lexically_normal(); at.has_relative_path(); at = at.parent_path()) {
    const fs::path candidate = at.parent_path() / "shared" / "tools" / "pcfs" / "pcfs.cpp";
    if (fs::exists(candidate, ec)) return candidate;
    if (at.parent_path() == at) break;
  }
  return std::nullopt;
}

struct Tool {
  std::optional<fs::path> binary;
  std::string why;
};

// Built once per program, into a folder named after the source's bytes: later runs reuse it.
Tool build_tool() {
  Tool tool;
  if (::geteuid() != 0) {
    tool.why = "mounting a FUSE file system here needs root";
    return tool;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    tool.why = fmt::format("no usable /dev/fuse ({})", std::strerror(errno));
    return tool;
  }
  if (auto probe = run("fusermount3", {"-V"}); !probe || !probe->success()) {
    tool.why = "fusermount3 is missing (Debian package fuse3): " + outcome(probe);
    return tool;
  }
  const auto source = tool_source();
  if (!source) {
    tool.why = "the pcfs tool's source (shared/tools/pcfs/pcfs.cpp beside the repository) is not there";
    return tool;
  }
  auto flags = run("pkg-config", {"--cflags", "--libs", "fuse3"});
  if (!flags || !flags->success()) {
    tool.why = "libfuse3's development files are missing (Debian package libfuse3-dev): " + outcome(flags);
    return tool;
  }
  auto text = read_file(*source);
  if (!text) {
    tool.why = text.error().error().joined();
    return tool;
  }
  const fs::path folder = fs::temp_directory_path() / fmt::format("qv-pcfs-{:016x}", digest_text(*text));
  const fs::path binary = folder / "pcfs";
  std::error_code ec;
  if (fs::exists(binary, ec)) {
    tool.binary = binary;
    return tool;
  }
  fs::create_directories(folder, ec);
  // Built under a name of this process's own and renamed: two programs building at once both win.
  const fs::path building = folder / fmt::format("pcfs.{}", ::getpid());
  std::vector<std::string> args{"-O2", "-std=c++17", "-o", building.string(), source->string()};
  std::string word;
  for (char c : flags->out + " ") {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!word.empty()) args.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  auto built = run("g++", std::move(args));
  if (!built || !built->success()) {
    tool.why = "the pcfs tool did not build: " + outcome(built);
    return tool;
  }
  fs::rename(building, binary, ec);
  if (ec) {
    tool.why = fmt::format("keep the built pcfs tool at {}: {}", binary.string(), ec.message());
    return tool;
  }
  tool.binary = binary;
  return tool;
}

const Tool& tool() {
  static const Tool built = build_tool();
  return built;
}

bool is_mount_point(const fs::path& path) {
  struct stat at {};
  struct stat above {};
  if (::stat(path.c_str(), &at) != 0 || ::stat(path.parent_path().c_str(), &above) != 0) return false;
  return at.st_dev != above.st_dev;
}

// Polls `fact` until it holds, as long as a wait on a fact may last (the tool's mount, its mark of
// a cut, its writing what survived): the tool reports them only through the file system.
bool wait_for(const std::function<bool()>& fact) {
  return eventually(fact, patience(), 2ms);
}

std::string read_or_empty(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string();
}

}  // namespace

struct PowerCut::Run {
  fs::path ctl;
  std::atomic<int> pid{0};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::string output;  // the tool's, once it ended
  std::thread thread;
  bool mounted = false;
};

std::optional<std::string> PowerCut::unavailable() {
  const Tool& t = tool();
  if (t.binary) return std::nullopt;
  return t.why;
}

PowerCut::PowerCut(fs::path lower, fs::path mountpoint, fs::path out, bool strict)
    : mountpoint_(std::move(mountpoint)), out_(std::move(out)), run_(std::make_unique<Run>()) {
  const Tool& t = tool();
  if (!t.binary) throw std::runtime_error(t.why);
  std::error_code ec;
  fs::create_directories(mountpoint_, ec);
  run_->ctl = out_.string() + ".cut";
  ProcessOptions options;
  options.program = t.binary->string();
  options.args = {"--lower", lower.string(), "--out", out_.string(), "--ctl", run_->ctl.string()};
  if (strict) options.args.push_back("--strict");
  options.args.insert(options.args.end(), {mountpoint_.string(), "-f", "-o", "fsname=pcfs,subtype=pcfs"});
  options.cwd = "/";
  // Its mount must be this machine's, not one of a sandbox's own: it is ended by this object.
  options.contained = false;
  options.on_start = [run = run_.get()](int pid) { run->pid = pid; };
  run_->thread = std::thread([run = run_.get(), options = std::move(options)]() mutable {
    auto result = run_process_blocking(std::move(options));
    {
      std::lock_guard lock(run->mutex);
      run->output = outcome(result);
    }
    run->ended = true;
  });
  if (!wait_for([&] { return run_->ended.load() || is_mount_point(mountpoint_); }) || run_->ended) {
    std::string output;
    if (!run_->ended && run_->pid > 0) ::kill(-run_->pid, SIGKILL);
    run_->thread.join();
    {
      std::lock_guard lock(run_->mutex);
      output = run_->output;
    }
    throw std::runtime_error("pcfs did not mount at " + mountpoint_.string() + ": " + output);
  }
  run_->mounted = true;
}

PowerCut::~PowerCut() {
  if (!run_) return;
  if (run_->mounted && !run_->ended) {
    run("fusermount3", {"-u", "-z", mountpoint_.string()});
    if (!wait_for([&] { return run_->ended.load(); }) && run_->pid > 0) ::kill(-run_->pid, SIGKILL);
  }
  if (run_->thread.joinable()) run_->thread.join();
}

void PowerCut::cut() {
  if (run_->pid <= 0 || ::kill(run_->pid, SIGUSR1) != 0) throw std::runtime_error("pcfs is not running");
  std::error_code ec;
  if (!wait_for([&] { return fs::exists(run_->ctl, ec); })) {
    throw std::runtime_error("pcfs marked no cut in " + run_->ctl.string());
  }
}

std::string PowerCut::unmount() {
  // A process that just ended may hold the mount for a moment longer: asked again until it lets go
  // (or the tool has ended anyway), then detached lazily.
  const bool detached = eventually(
      [&] {
        if (run_->ended) return true;
        auto r = run("fusermount3", {"-u", mountpoint_.string()});
        return r && r->success();
      },
      patience(std::chrono::seconds(1)), 20ms);
  if (!detached) run("fusermount3", {"-u", "-z", mountpoint_.string()});
  if (!wait_for([&] { return run_->ended.load(); })) {
    throw std::runtime_error("pcfs did not finish after its unmount at " + mountpoint_.string());
  }
  run_->thread.join();
  run_->mounted = false;
  std::error_code ec;
  if (!fs::exists(out_.string() + ".done", ec)) {
    std::lock_guard lock(run_->mutex);
    throw std::runtime_error("pcfs wrote no survivors into " + out_.string() + ": " + run_->output);
  }
  return read_or_empty(out_.string() + ".pending.txt");
}

bool private_mounts(std::string* why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    *why = fmt::format("a mount namespace of the test's own: {}", std::strerror(errno));
    return false;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = fmt::format("private mounts in the test's namespace: {}", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace qv::test
