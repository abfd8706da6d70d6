/*
 * Runs tar and the repository's scripts as child processes for the backup tests. Listing and
 * extracting share one path: the archive's bytes go to tar on standard input, and for listings its
 * output is cut into lines. Failures are recorded as non-fatal test failures, so the caller still
 * gets an empty list, false or a default result and has to cope with it.
 */
#include "gateway/tests/backup/backup_archive_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "testing/source_root.hpp"

namespace qv::gateway::test {

namespace {

// The word "tar" after the script fills $0, so the caller's arguments arrive as "$@", unsplit even
// with spaces in a path. For example {"-tf", "-"} runs tar -tf - under the umask, and exec puts
// tar in the shell's place.
Result<ProcessResult> run_tar(const std::string& archive, std::vector<std::string> args) {
  ProcessOptions run;
  run.program = "sh";
  args.insert(args.begin(), {"-c", "umask 077 && exec tar \"$@\"", "tar"});
  run.args = std::move(args);
  run.stdin_bytes = archive;
  run.timeout = std::chrono::seconds(60);
  return run_process_blocking(std::move(run));
}

// The lines tar prints for `args` over `archive`.
std::vector<std::string> tar_lines(const std::string& archive, std::vector<std::string> args) {
  auto listed = run_tar(archive, std::move(args));
  EXPECT_TRUE(listed && listed->success()) << (listed ? listed->err : listed.error().joined());
  std::vector<std::string> lines;
  // EXPECT does not leave the function, so this check keeps the code below from reading a missing
  // result.
  if (!listed || !listed->success()) return lines;
  size_t from = 0;
  while (from < listed->out.size()) {
    size_t end = listed->out.find('\n', from);
    // A last line without a newline is still kept, while a final newline adds no empty line:
    // "a\nb\n" gives "a" and "b".
    if (end == std::string::npos) end = listed->out.size();
    lines.push_back(listed->out.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> archive_members(const std::string& archive) {
  return tar_lines(archive, {"-tf", "-"});
}

std::vector<std::string> archive_modes(const std::string& archive) {
  std::vector<std::string> modes = tar_lines(archive, {"-tvf", "-"});
  // The mode is the first column; a line without a space would stay whole.
  for (auto& line : modes) line = line.substr(0, line.find(' '));
  return modes;
}

bool extract_archive(const std::string& archive, const std::filesystem::path& into) {
  auto extracted = run_tar(archive, {"-xf", "-", "-C", into.string()});
  EXPECT_TRUE(extracted && extracted->success()) << (extracted ? extracted->err : extracted.error().joined());
  return extracted && extracted->success();
}

unsigned mode_bits(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be examined gives 0, the same value as mode 0000.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ProcessResult run_script(const std::string& script, const std::filesystem::path& home,
                         std::vector<std::string> args) {
  ProcessOptions run;
  run.program = qv::test::source_path("scripts/" + script).string();
  run.args = std::move(args);
  run.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  run.cwd = home;
  run.timeout = std::chrono::seconds(120);
  auto done = run_process_blocking(std::move(run));
  EXPECT_TRUE(done) << done.error().joined();
  // A script that started but exited with an error passes here; checking success() is left to the
  // caller.
  return done ? *done : ProcessResult{};
}

}  // namespace qv::gateway::test
