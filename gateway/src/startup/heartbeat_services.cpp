#include "gateway/src/startup/heartbeat_services.hpp"

#include <spdlog/logger.h>

#include <cstdlib>

#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/heartbeat/accountability_ticker.hpp"
#include "gateway/src/heartbeat/director_seed.hpp"
#include "gateway/src/heartbeat/notifications.hpp"
#include "gateway/src/startup/store_schemas.hpp"
#include "gateway/src/store/director_store.hpp"

namespace qv::gateway {
namespace {

constexpr std::chrono::seconds kAccountabilityPeriod{300};

const std::shared_ptr<spdlog::logger>& startup_log() {
  static const auto log = qv::logger("quorvessan_world::startup");
  return log;
}

std::optional<std::string> env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return std::string(raw);
}

}  // namespace

boost::asio::awaitable<void> seed_directors_at_startup(const StoreHandles& stores, const std::string& home) {
  if (!stores.directors) co_return;
  const auto path = director_seed::seed_path(env("QUORVESSAN_WORLD_AGENTS_SEED"),
                                             home.empty() ? std::nullopt : std::optional<std::string>(home));
  const std::string shown = path ? path->string() : std::string("(built-in)");
  auto seeded = co_await director_seed::seed_directors_if_absent(*stores.directors, path);
  if (!seeded) {
    startup_log()->warn("director seeding failed error={} path={}", seeded.error().joined(), shown);
  } else if (*seeded > 0) {
    startup_log()->info("seeded directors inserted={} path={}", *seeded, shown);
  }
}

std::shared_ptr<NotificationDispatcher> start_notifications(const config::AppConfig& config, const StoreHandles& stores,
                                                            std::shared_ptr<HttpClient> client,
                                                            const boost::asio::any_io_executor& executor) {
  NotificationSettings settings;
  settings.mobile_push = config.mobile_push;
  if (auto url = env("QUORVESSAN_WORLD_PUSH_URL"); url && !trim_ascii(*url).empty()) {
    settings.push_url = std::string(trim_ascii(*url));
  }
  if (auto hosts = env("QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS")) {
    std::string_view rest = *hosts;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (auto host = ascii_lower(trim_ascii(rest.substr(0, comma))); !host.empty()) {
        settings.webhook_http_hosts.insert(host);
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // Subscriptions come from the webhook store once it exists; until then only pushes go out.
  auto dispatcher = std::make_shared<NotificationDispatcher>(stores.devices, nullptr, std::move(client), settings);
  dispatcher->start(executor);
  startup_log()->info("companion notification dispatcher started mobile_push={}", settings.mobile_push);
  return dispatcher;
}

std::shared_ptr<PeriodicLoop> start_accountability(std::shared_ptr<ControlState> world,
                                                   std::shared_ptr<const WorldServices> services,
                                                   const StoreHandles& stores,
                                                   const boost::asio::any_io_executor& executor) {
  auto ticker = std::make_shared<AccountabilityTicker>(std::move(world), std::move(services), stores.digest_marks);
  return PeriodicLoop::start(executor, kAccountabilityPeriod, MissedTicks::Skip, [ticker] { return ticker->tick(); });
}

}  // namespace qv::gateway
