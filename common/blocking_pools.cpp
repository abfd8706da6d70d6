#include "common/blocking_pools.hpp"

#include <algorithm>

#include <boost/asio/thread_pool.hpp>

namespace qv {

BlockingPoolSizes BlockingPoolSizes::for_machine(unsigned cores) {
  const size_t n = std::max(cores, 1u);
  // Files mostly wait on the disk: never fewer than four, so that a few slow writes still leave
  // threads for the rest. Hashing is pure computation and memory-hungry: half the cores at most, so
  // requests keep threads of their own. Fetches wait on other hosts, whatever the cores. Database
  // reads are short and mostly computation once the pages are cached: one per core, up to eight.
  return BlockingPoolSizes{.io = std::clamp<size_t>(n, 4, 8),
                           .cpu = std::clamp<size_t>(n / 2, 1, 4),
                           .net = std::clamp<size_t>(n, 2, 8),
                           .db_reads = std::clamp<size_t>(n, 1, 8)};
}

BlockingPools::BlockingPools(BlockingPoolSizes sizes)
    : io_(std::make_unique<boost::asio::thread_pool>(std::max<size_t>(sizes.io, 1))),
      cpu_(std::make_unique<boost::asio::thread_pool>(std::max<size_t>(sizes.cpu, 1))),
      net_(std::make_unique<boost::asio::thread_pool>(std::max<size_t>(sizes.net, 1))),
      db_read_threads_(std::max<size_t>(sizes.db_reads, 1)),
      db_reads_(std::make_unique<boost::asio::thread_pool>(db_read_threads_)),
      db_writes_(std::make_unique<boost::asio::thread_pool>(1)) {}

BlockingPools::~BlockingPools() {
  join();
}

void BlockingPools::join() {
  io_->join();
  cpu_->join();
  net_->join();
  db_reads_->join();
  db_writes_->join();
}

}  // namespace qv
