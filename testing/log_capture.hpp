#pragma once
// The lines one logger target writes at `min_level` and above while the capture lives.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/logging.hpp"

namespace qv::test {

class LogCapture {
 public:
  // `pattern` is spdlog's: "%v" is the message alone, "%l %v" puts the level before it.
  explicit LogCapture(std::string_view target, spdlog::level::level_enum min_level = spdlog::level::warn,
                      const std::string& pattern = "%v")
      : log_(qv::logger(target)), old_level_(log_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern(pattern);
    log_->sinks().push_back(sink_);
    log_->set_level(min_level);
  }
  ~LogCapture() {
    std::erase(log_->sinks(), sink_);
    log_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    sink_->flush();
    return out_.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The index of the first line containing `text`, or -1.
  int find(std::string_view part) const {
    const auto all = lines();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> log_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace qv::test
