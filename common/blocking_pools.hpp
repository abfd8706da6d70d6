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
  size_t io = 2;        // files, and the database of tests and tools that open it on one pool
  size_t cpu = 1;       // password hashing and other long computations
  size_t net = 1;       // blocking fetches and probes that wait on other hosts or programs
  size_t db_reads = 1;  // database queries beside the writer, one read connection each
  size_t bulk = 1;      // long answers written for one reader, below the requests' priority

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
  // Database queries that change nothing; as many threads as `db_read_threads`.
  boost::asio::thread_pool& db_reads() { return *db_reads_; }
  size_t db_read_threads() const { return db_read_threads_; }
  // The database's one writer: a single thread, so that a long commit never holds up file work.
  boost::asio::thread_pool& db_writes() { return *db_writes_; }
  // Long answers that read a whole collection for one client (the whole task list). Its threads run
  // below the priority of the rest, so such a reader takes the cores only as far as the requests
  // beside it leave them free, and the writers it shares a lock with wait no longer for it.
  boost::asio::thread_pool& bulk() { return *bulk_; }

  // Blocks until every job handed in so far has finished, then ends the threads. Whoever owns the
  // pools calls it before the objects that queued work die (the work may refer to them).
  void join();

 private:
  std::unique_ptr<boost::asio::thread_pool> io_;
  std::unique_ptr<boost::asio::thread_pool> cpu_;
  std::unique_ptr<boost::asio::thread_pool> net_;
  size_t db_read_threads_;
  std::unique_ptr<boost::asio::thread_pool> db_reads_;
  std::unique_ptr<boost::asio::thread_pool> db_writes_;
  std::unique_ptr<boost::asio::thread_pool> bulk_;
};

}  // namespace qv
