#pragma once
// Start-up of the directors' side of the heartbeat area: the director seed, the notification
// dispatcher (the world's notification sender) and the accountability ticker's loop.
//
// Settings read from the environment:
//   QUORVESSAN_WORLD_AGENTS_SEED         the director seed document (else
//   ~/.quorvessan-world/agents_seed.json) QUORVESSAN_WORLD_PUSH_URL            the mobile push service's send
//   endpoint QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS  comma-separated hosts that webhooks may reach over plain
//   http QUORVESSAN_WORLD_WEBHOOK_ALLOWED_ENDPOINTS  comma-separated "address:port" receivers that webhooks
//                                        may reach although the address is loopback or private

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway::config {
struct AppConfig;
}  // namespace qv::gateway::config

namespace qv::gateway {

struct StoreHandles;
struct WorldServices;
class ControlState;
class NotificationDispatcher;
class PeriodicLoop;

// Seeds the director store (when it exists) and logs the outcome; never fails start-up.
boost::asio::awaitable<void> seed_directors_at_startup(const StoreHandles& stores, const std::string& home);

// The dispatcher, started on `executor`, for `WorldServices::notifications`.
std::shared_ptr<NotificationDispatcher> start_notifications(const config::AppConfig& config,
                                                            const StoreHandles& stores,
                                                            std::shared_ptr<HttpClient> client,
                                                            const boost::asio::any_io_executor& executor);

// The accountability ticker on a 300-second loop, its first pass at once.
std::shared_ptr<PeriodicLoop> start_accountability(std::shared_ptr<ControlState> world,
                                                   std::shared_ptr<const WorldServices> services,
                                                   const StoreHandles& stores,
                                                   const boost::asio::any_io_executor& executor);

}  // namespace qv::gateway
