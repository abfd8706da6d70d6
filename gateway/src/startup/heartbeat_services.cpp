/*
 * Puts three services to work on the opened stores: the one-time seeding of directors, the
 * notification dispatcher and the periodic accountability tick. The three functions do not depend
 * on each other and share no state beyond the StoreHandles passed in. Seeding is a coroutine that
 * reports only to the log, while the other two hand the caller an object that is already started.
 * StoredWebhooks sits between the webhook store and the dispatcher, turning stored records into
 * subscriptions. Environment variables are read when a function runs, so a later change to them
 * has no effect on what was started.
 */
#include "gateway/src/startup/heartbeat_services.hpp"

#include <spdlog/logger.h>

#include <charconv>
#include <cstdlib>

#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/heartbeat/accountability_ticker.hpp"
#include "gateway/src/heartbeat/director_seed.hpp"
#include "gateway/src/heartbeat/notifications.hpp"
#include "gateway/src/startup/startup_log.hpp"
#include "gateway/src/startup/store_schemas.hpp"
#include "gateway/src/store/director_store.hpp"
#include "gateway/src/store/webhook_store.hpp"

namespace qv::gateway {
namespace {

// 300 seconds, that is one accountability tick every five minutes.
constexpr std::chrono::seconds kAccountabilityPeriod{300};

// An unset variable gives no value, a variable set to nothing gives an empty string. The text is
// copied because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return std::string(raw);
}

// The stored subscriptions as the dispatcher takes them, each with its secret from the credential
// store (none when it is missing there: the dispatcher then refuses to post unsigned).
class StoredWebhooks final : public WebhookSource {
 public:
  explicit StoredWebhooks(std::shared_ptr<WebhookStore> store) : store_(std::move(store)) {}

  boost::asio::awaitable<Result<std::vector<WebhookSubscription>>> list_by_workspace(
      std::string workspace_id) override {
    auto listed = co_await store_->list_by_workspace(std::move(workspace_id));
    // A failed listing is passed on as an error, so the dispatcher can tell it from a workspace
    // without subscriptions.
    if (!listed) co_return tl::unexpected(std::move(listed.error()));
    std::vector<WebhookSubscription> out;
    for (auto& record : *listed) {
      WebhookSubscription sub;
      // Must come before record.id is moved from on the next line, as the secret is looked up by
      // that id.
      sub.secret = store_->read_secret(record.id).value_or("");
      sub.id = std::move(record.id);
      sub.workspace_id = std::move(record.workspaceId);
      sub.url = std::move(record.url);
      sub.kinds = std::move(record.kinds);
      sub.created_at = std::move(record.createdAt);
      out.push_back(std::move(sub));
    }
    co_return out;
  }

 private:
  std::shared_ptr<WebhookStore> store_;
};

// "host:port" entries separated by commas (IPv6 hosts in brackets); malformed entries are skipped.
}  // namespace

// Both parameters are references that the coroutine uses after suspending, so the caller's objects
// must live until it has finished.
boost::asio::awaitable<void> seed_directors_at_startup(const StoreHandles& stores, const std::string& home) {
  if (!stores.directors) co_return;
  // An empty home is passed as no value, so that no path is built on an empty folder name.
  const auto path = director_seed::seed_path(env("QUORVESSAN_WORLD_AGENTS_SEED"),
                                             home.empty() ? std::nullopt : std::optional<std::string>(home));
  // Only for the log lines; the seeding call gets the path itself, which may be absent.
  const std::string shown = path ? path->string() : std::string("(built-in)");
  auto seeded = co_await director_seed::seed_directors_if_absent(*stores.directors, path);
  if (!seeded) {
    // A failure ends in this warning and is not returned, so start-up goes on without the seeds. A
    // run that inserts nothing logs nothing.
    startup_log()->warn("director seeding failed error={} path={}", seeded.error().joined(), shown);
  } else if (*seeded > 0) {
    startup_log()->info("seeded directors inserted={} path={}", *seeded, shown);
  }
}

std::shared_ptr<NotificationDispatcher> start_notifications(const config::AppConfig& config,
                                                            const StoreHandles& stores,
                                                            std::shared_ptr<HttpClient> client,
                                                            const boost::asio::any_io_executor& executor) {
  NotificationSettings settings;
  settings.mobile_push = config.mobile_push;
  // A blank value counts as unset and leaves push_url at its default; otherwise surrounding blanks
  // are trimmed off.
  if (auto url = env("QUORVESSAN_WORLD_PUSH_URL"); url && !trim_ascii(*url).empty()) {
    settings.push_url = std::string(trim_ascii(*url));
  }
  notify::WebhookRules rules = notify::webhook_rules_from_environment();
  settings.webhook_http_hosts = std::move(rules.http_hosts);
  settings.webhook_addresses = std::move(rules.addresses);
  std::shared_ptr<WebhookSource> webhooks;
  // Without a webhook store the source stays null and is handed to the dispatcher as such.
  if (stores.webhooks) webhooks = std::make_shared<StoredWebhooks>(stores.webhooks);
  // settings is passed without a move because the log line below still reads it.
  auto dispatcher = std::make_shared<NotificationDispatcher>(stores.devices, std::move(webhooks),
                                                             std::move(client), settings);
  dispatcher->start(executor);
  startup_log()->info("companion notification dispatcher started mobile_push={}", settings.mobile_push);
  return dispatcher;
}

std::shared_ptr<PeriodicLoop> start_accountability(std::shared_ptr<ControlState> world,
                                                   std::shared_ptr<const WorldServices> services,
                                                   const StoreHandles& stores,
                                                   const boost::asio::any_io_executor& executor) {
  auto ticker =
      std::make_shared<AccountabilityTicker>(std::move(world), std::move(services), stores.digest_marks);
  // The callback shares ownership of the ticker, which would otherwise be destroyed when this
  // function returns while the loop still calls it.
  return PeriodicLoop::start(executor, kAccountabilityPeriod, MissedTicks::Skip,
                             [ticker] { return ticker->tick(); });
}

}  // namespace qv::gateway
