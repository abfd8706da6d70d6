#include "testing/waits.hpp"

#include <time.h>

#include <algorithm>
#include <thread>

// The sanitizers' runtimes define these; a plain program has neither. Asked at run time because the test
// code is compiled plain in the address-sanitized build, so the compiler's macros do not tell.
extern "C" void __asan_init() __attribute__((weak));  // NOLINT(bugprone-reserved-identifier)
extern "C" void __tsan_init() __attribute__((weak));  // NOLINT(bugprone-reserved-identifier)

namespace qv::test {
namespace {

std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

constexpr auto kSpan = std::chrono::milliseconds(100);

}  // namespace

bool sanitized() {
  return &__asan_init != nullptr || &__tsan_init != nullptr;
}

std::chrono::milliseconds patience(std::chrono::milliseconds plain) {
  return sanitized() ? plain * 3 : plain;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within,
                std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    const bool last = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (last) return false;
    std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + every));
  }
}

bool happens_within(const std::function<bool()>& happened, std::chrono::milliseconds plain) {
  return eventually(happened, patience(plain));
}

void wait_past(std::chrono::system_clock::time_point moment) {
  while (std::chrono::system_clock::now() <= moment)
    std::this_thread::sleep_until(moment + std::chrono::milliseconds(1));
}

std::optional<std::string> not_quick() {
  if (sanitized()) return "a sanitized program runs too slowly for it";
  // The share of a core a busy thread gets: what the machine's other work leaves to this test, on the
  // cores it may use, now.
  const auto start_cpu = thread_cpu_time();
  const auto until = std::chrono::steady_clock::now() + kSpan;
  while (std::chrono::steady_clock::now() < until) {
  }
  const auto percent = 100 * (thread_cpu_time() - start_cpu) / std::chrono::nanoseconds(kSpan);
  if (percent < 80)
    return "the machine is busy: this test's thread got " + std::to_string(percent) + " % of a core";
  return std::nullopt;
}

}  // namespace qv::test
