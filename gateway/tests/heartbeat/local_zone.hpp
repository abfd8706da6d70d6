#pragma once
// Runs part of a test in a chosen local time zone: sets TZ (a POSIX rule such as "JST-9" needs no
// zone database) and restores the earlier value, or its absence, when the scope ends.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace qv::gateway::test {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace qv::gateway::test
