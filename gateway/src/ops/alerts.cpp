/*
 * Posts failure alerts to a webhook taken from the environment. The optional config works as the
 * on/off switch: from_env yields none when there is no usable URL, and notify_failure then returns
 * before building anything. Results of a post go to the log only, so callers have nothing to
 * check.
 */
#include "gateway/src/ops/alerts.hpp"

#include <cstdlib>

#include "common/http_client.hpp"
#include "common/json/value.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::alerts {

namespace {

const std::shared_ptr<spdlog::logger>& alerts_log() {
  // Created on first use, and the language makes that initialisation thread-safe.
  static const auto logger = qv::logger("quorvessan_world::alerts");
  return logger;
}

}  // namespace

std::optional<AlertConfig> AlertConfig::from_env() {
  const char* raw = std::getenv("ALERT_WEBHOOK_URL");
  // The null test has to come first, since the UTF-8 check reads the string.
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  std::string_view url = trim_unicode(raw);
  if (url.empty()) return std::nullopt;
  return AlertConfig{std::string(url)};
}

std::string alert_text(std::string_view what, std::string_view detail) {
  return fmt::format(":warning: Quorvessan gateway \u2014 {} failed: {}", what, detail);
}

boost::asio::awaitable<void> notify_failure(HttpClient& http, const std::optional<AlertConfig>& config,
                                            std::string_view what, std::string detail) {
  if (!config) co_return;
  Json payload = Json::object();
  payload["text"] = alert_text(what, detail);
  HttpRequest request;
  request.method = "POST";
  request.url = config->webhook_url;
  request.headers = {{"Content-Type", "application/json"}};
  // `detail` may hold bytes that are not UTF-8. The replace handler substitutes them, where the
  // default one would throw out of the alert.
  request.body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  HttpLimits limits;
  limits.total_timeout = std::chrono::seconds(10);
  limits.connect_timeout = std::chrono::seconds(10);
  // Only the status counts; a long answer is not worth holding.
  limits.max_body_bytes = 64u << 10;
  limits.truncate_at_max_body = true;
  auto answer = co_await http.send(std::move(request), limits);
  // No answer means no status to look at, so this case must return before the check below.
  if (!answer) {
    alerts_log()->warn("alert webhook request failed error={}", answer.error().joined());
    co_return;
  }
  if (!answer->ok())
    alerts_log()->warn("alert webhook returned non-2xx status={}", http_status_text(answer->status));
}

}  // namespace qv::gateway::alerts
