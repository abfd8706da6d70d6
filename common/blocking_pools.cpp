#include "common/blocking_pools.hpp"

#include <algorithm>
#include <cerrno>
#include <latch>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qv {

namespace {

// Ten steps down: such a thread gets about a tenth of what a request thread gets of a core they
// share, and all of it while the request threads wait (for the disk, or for a lock it holds: a
// writer that waits behind it sleeps, and so lets it run on to the lock's release). Nineteen did
// no better.
constexpr int kBulkNice = 10;

// Each of the pool's threads lowers its own priority (a thread may always lower its own; raising it
// again would need a privilege). Linux's nice value applies to the one thread named by its id.
// Each thread waits until all have taken one job, so that every thread takes one.
void lower_priority(boost::asio::thread_pool& pool, size_t threads) {
  auto left = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  for (size_t i = 0; i < threads; ++i) {
    boost::asio::post(pool, [left] {
      errno = 0;
      const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::max(now, kBulkNice));
      left->arrive_and_wait();
    });
  }
}

}  // namespace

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
      db_writes_(std::make_unique<boost::asio::thread_pool>(1)),
      bulk_(std::make_unique<boost::asio::thread_pool>(std::max<size_t>(sizes.bulk, 1))) {
  lower_priority(*bulk_, std::max<size_t>(sizes.bulk, 1));
}

BlockingPools::~BlockingPools() {
  join();
}

void BlockingPools::join() {
  io_->join();
  cpu_->join();
  net_->join();
  db_reads_->join();
  db_writes_->join();
  bulk_->join();
}

}  // namespace qv
