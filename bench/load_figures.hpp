#pragma once
// Load on the real binary from many clients at once, each on its own keep-alive connection, for a
// fixed time: the throughput and the latency percentiles the load benchmarks report.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "testing/http_client.hpp"

namespace qv::bench {

struct LoadFigures {
  double per_second = 0;  // every request answered, right or not
  double p50_ms = 0;
  double p99_ms = 0;
  size_t failures = 0;
};

// Runs `request(client, thread, n)` from `clients` threads for `run`; each call answers whether its
// answer was right. The figures are those of the threads numbered below `measured` (all by default).
template <class Request>
LoadFigures load(uint16_t port, int clients, std::chrono::steady_clock::duration run, Request request,
                 int measured = -1) {
  using Clock = std::chrono::steady_clock;
  if (measured < 0) measured = clients;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<size_t> failures{0};
  const auto start = Clock::now();
  const auto end = start + run;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      gateway::test::GatewayClient client(port);
      auto& mine = latencies[static_cast<size_t>(t)];
      for (size_t n = 0; Clock::now() < end; ++n) {
        const auto sent = Clock::now();
        const bool ok = request(client, t, n);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (int t = 0; t < measured; ++t) {
    const auto& l = latencies[static_cast<size_t>(t)];
    all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  LoadFigures f;
  if (all.empty()) return f;
  f.per_second = static_cast<double>(all.size()) / seconds;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.failures = failures.load();
  return f;
}

inline void report(benchmark::State& state, const LoadFigures& f) {
  state.counters["per_s"] = f.per_second;
  state.counters["p50_ms"] = f.p50_ms;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["failed"] = static_cast<double>(f.failures);
}

// utime + stime of process `pid` so far, in seconds (from /proc/<pid>/stat).
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace qv::bench
