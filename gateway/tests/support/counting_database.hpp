/*
 * Forwards each call to the wrapped database, raising one shared counter first for the calls that
 * may write. The counter moves when the method is called, not when its awaitable runs or succeeds,
 * so a job that fails is counted as well. Plain queries pass through uncounted.
 */
#pragma once
// A real database wrapped to count the jobs that may write (statements, transactions, lone
// connections), for tests that pin how many commits an operation costs.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "memory/database.hpp"

namespace qv::gateway::test {

class CountingDatabase final : public memory::Database {
 public:
  explicit CountingDatabase(std::shared_ptr<memory::Database> inner) : inner_(std::move(inner)) {}
  std::string_view backend() const override { return inner_->backend(); }
  boost::asio::awaitable<Result<uint64_t>> execute(std::string sql, memory::DbParams params = {}) override {
    ++write_jobs;
    return inner_->execute(std::move(sql), std::move(params));
  }
  boost::asio::awaitable<Result<memory::DbRows>> query(std::string sql,
                                                       memory::DbParams params = {}) override {
    return inner_->query(std::move(sql), std::move(params));
  }
  boost::asio::awaitable<Status> transaction(std::function<Status(memory::DbConnection&)> work) override {
    ++write_jobs;
    return inner_->transaction(std::move(work));
  }
  boost::asio::awaitable<Status> short_transaction(
      std::function<Status(memory::DbConnection&)> work) override {
    // Counted once even if the wrapped database builds this on its own transaction(), because that
    // inner call does not come back through this wrapper.
    ++write_jobs;
    return inner_->short_transaction(std::move(work));
  }
  boost::asio::awaitable<Status> with_connection(std::function<Status(memory::DbConnection&)> work) override {
    ++write_jobs;
    return inner_->with_connection(std::move(work));
  }
  // Atomic, so that jobs may be started on several threads. Nothing here resets it: compare it
  // before and after an operation, or set it to zero first.
  std::atomic<int> write_jobs{0};

 private:
  std::shared_ptr<memory::Database> inner_;
};

}  // namespace qv::gateway::test
