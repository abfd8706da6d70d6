#pragma once
// The process's pools for blocking work, built once at start-up and handed to each service that
// needs one; tests build their own small set. Asio stays out of this header: code that posts work
// includes common/run_blocking.hpp.

#include <cstddef>
#include <memory>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv {

struct BlockingPoolSizes {
  size_t io = 2;   // files and database calls
  size_t cpu = 1;  // password hashing and other long computations
  size_t net = 1;  // blocking fetches and probes that wait on other hosts or programs

  // Sizes for a machine with `cores` processor cores.
  static BlockingPoolSizes for_machine(unsigned cores);
};

class BlockingPools {
 public:
  explicit BlockingPools(BlockingPoolSizes sizes = {});
  // Waits for the work already handed in (see `join`).
  ~BlockingPools();
  BlockingPools(const BlockingPools&) = delete;
  BlockingPools& operator=(const BlockingPools&) = delete;

  boost::asio::thread_pool& io() { return *io_; }
  boost::asio::thread_pool& cpu() { return *cpu_; }
  boost::asio::thread_pool& net() { return *net_; }

  // Blocks until every job handed in so far has finished, then ends the threads. Whoever owns the
  // pools calls it before the objects that queued work die (the work may refer to them).
  void join();

 private:
  std::unique_ptr<boost::asio::thread_pool> io_;
  std::unique_ptr<boost::asio::thread_pool> cpu_;
  std::unique_ptr<boost::asio::thread_pool> net_;
};

}  // namespace qv
