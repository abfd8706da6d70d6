#include "common/blocking_pools.hpp"

#include <algorithm>

#include <boost/asio/thread_pool.hpp>

namespace qv {

BlockingPoolSizes BlockingPoolSizes::for_machine(unsigned cores) {
  const size_t n = std::max(cores, 1u);
  // Files and the database mostly wait on the disk, and database callers also wait on each other for
  // the one connection while holding a thread: never fewer than four, so that one long statement (a
  // backup's export) with a caller or two queued behind it still leaves threads for file work. Hashing is
  // pure computation and memory-hungry: half the cores at most, so requests keep threads of their own.
  // Fetches wait on other hosts, whatever the cores.
  return BlockingPoolSizes{.io = std::clamp<size_t>(n, 4, 8),
                           .cpu = std::clamp<size_t>(n / 2, 1, 4),
                           .net = std::clamp<size_t>(n, 2, 8)};
}

BlockingPools::BlockingPools(BlockingPoolSizes sizes)
    : io_(std::make_unique<boost::asio::thread_pool>(std::max<size_t>(sizes.io, 1))),
      cpu_(std::make_unique<boost::asio::thread_pool>(std::max<size_t>(sizes.cpu, 1))),
      net_(std::make_unique<boost::asio::thread_pool>(std::max<size_t>(sizes.net, 1))) {}

BlockingPools::~BlockingPools() {
  join();
}

void BlockingPools::join() {
  io_->join();
  cpu_->join();
  net_->join();
}

}  // namespace qv
