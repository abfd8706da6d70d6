#pragma once
// Operator alerts for failures nobody is watching (a daily backup, a start-up that lost semantic
// recall): one line posted as {"text": …} to the incoming-webhook URL in ALERT_WEBHOOK_URL. An alert
// never fails its caller; webhook trouble is only logged.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway::alerts {

struct AlertConfig {
  std::string webhook_url;

  // ALERT_WEBHOOK_URL trimmed; nothing when it is unset, not UTF-8 or blank.
  static std::optional<AlertConfig> from_env();
};

// ":warning: Quorvessan gateway — <what> failed: <detail>"
std::string alert_text(std::string_view what, std::string_view detail);

// Posts one alert (10 s in all; no retry). Without settings it does nothing. A failed request logs
// "alert webhook request failed", a status outside 2xx "alert webhook returned non-2xx".
// `http` and `config` must outlive the call.
boost::asio::awaitable<void> notify_failure(HttpClient& http, const std::optional<AlertConfig>& config,
                                            std::string_view what, std::string detail);

}  // namespace qv::gateway::alerts
