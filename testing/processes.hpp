#pragma once

// This machine's processes, as /proc shows them, for tests that check what a program left running.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"

namespace qv::test {

struct ProcessSeen {
  int pid = 0;
  std::string cmdline;  // the arguments, each ended by a NUL
};

// Every process whose command line contains `mark`. A process that ends while it is read is skipped:
// its cmdline then reads as empty rather than failing the read.
inline std::vector<ProcessSeen> processes_with(std::string_view mark) {
  std::vector<ProcessSeen> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text_file(entry.path() / "cmdline");
    if (cmdline.find(mark) == std::string::npos) continue;
    out.push_back({std::stoi(name), std::move(cmdline)});
  }
  return out;
}

// The processes that run the program file `program` (their /proc/<pid>/exe), a copy a test made.
inline std::vector<int> processes_running(const std::filesystem::path& program) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path() / "exe", gone) == program) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace qv::test
