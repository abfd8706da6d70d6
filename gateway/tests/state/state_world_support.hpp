#pragma once
// Shared by the world tests: a temporary folder, a captured log target, and a snapshot with one
// record in every collection.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::world_test {

namespace fs = std::filesystem;

using qv::test::TempDir;

// The helpers here are compiled once, in state_world_support.cpp, not in every test file.

std::string read_file(const fs::path& p);

void write_file(const fs::path& p, const std::string& text);

// Names in `dir` starting with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix);

// Every line one logger target writes at info level and above, each with its level first.
struct LogCapture : qv::test::LogCapture {
  explicit LogCapture(std::string_view target) : qv::test::LogCapture(target, spdlog::level::info, "%l %v") {}
};

// One record in each of the thirty collections, with text that needs care (quotes, non-ASCII, a
// control character) and the largest counter.
ControlStateSnapshot full_snapshot();

// `snapshot` as the snapshot document saves it: the collections tables of their own keep (the
// durable ones and the logs written through to their stores) held empty.
ControlStateSnapshot as_saved(ControlStateSnapshot snapshot);

}  // namespace qv::gateway::world_test
