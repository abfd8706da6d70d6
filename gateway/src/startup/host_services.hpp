#pragma once
// The host services start-up binds beside serving: the wake assertion loop (always), the operator
// alert settings and the daily off-box backup (when BACKUP_S3_* is set).

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::memory {
class Database;
}  // namespace qv::memory

namespace qv::gateway {

class ControlState;
class WakeLoop;

struct HostServiceInputs {
  std::shared_ptr<ControlState> world;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<HttpClient> outgoing;
  boost::asio::thread_pool* files = nullptr;  // outlives the loops
};

class HostServices {
 public:
  // Logs "Operator alerting enabled (ALERT_WEBHOOK_URL)" when alerts are set; starts the wake loop
  // (every 60 s; its holder from QUORVESSAN_WORLD_WAKE_COMMAND) and the daily backup, whose first run
  // comes QUORVESSAN_WORLD_BACKUP_FIRST_DELAY_SECS (default 120) after start.
  static HostServices start(const boost::asio::any_io_executor& executor, const HostServiceInputs& in);

  // Ends the wake loop, releasing its assertion. The daily backup ends with the process.
  boost::asio::awaitable<void> stop();

 private:
  std::shared_ptr<WakeLoop> wake_;
};

}  // namespace qv::gateway
