/*
 * Decides whether an entity is in its quiet hours at a given instant, and maps the runtime
 * settings to JSON. entity_quiet_at turns the instant into a local time of day and hands it to
 * quiet_hours_active, which parses both ends of the window on each call. A malformed time
 * therefore shows up as "not quiet" rather than as an error.
 */
#include "gateway/src/state/entity_runtime.hpp"

#include <ctime>

#include "common/text.hpp"

namespace qv::gateway {
namespace {

// One or two ASCII digits, no more, no sign.
bool take_field(std::string_view& s, int& out) {
  // Stops after two digits and leaves the rest in s for the caller to judge: "123:00" yields 12,
  // and the next character, 3, is then refused because it is not a colon.
  size_t n = 0;
  out = 0;
  while (n < s.size() && n < 2 && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

}  // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
  std::string_view s = trim_ascii(text);
  int h = 0, m = 0, sec = 0;
  if (!take_field(s, h) || s.empty() || s.front() != ':') return std::nullopt;
  s.remove_prefix(1);
  if (!take_field(s, m)) return std::nullopt;
  if (!s.empty()) {
    if (s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!take_field(s, sec) || !s.empty()) return std::nullopt;
  }
  // Two digits can reach 99, so the ranges are checked once all fields are read; "24:00" is
  // refused.
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
}

bool quiet_hours_active(const QuietHoursLocal& window, TimeOfDay now) {
  const auto end = parse_time_of_day(window.end);
  if (!end) return false;
  const auto start = parse_time_of_day(window.start);
  if (!start) return false;
  // Without this line equal times would reach the last return, which would then hold for the whole
  // day.
  if (*start == *end) return false;
  if (*start < *end) return *start <= now && now < *end;
  // Start is later than end here, so the window crosses midnight. For 22:00 to 06:00, 23:30 passes
  // the first test, 05:59 the second, and 06:00 neither.
  return now >= *start || now < *end;
}

TimeOfDay local_time_of_day(Timestamp t) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the fraction added back below is never negative: half a
  // second before the epoch gives second -1 and a fraction of 0.5.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  // The zone may have changed since the last call (a settings change, a test); pick it up.
  tzset();
  std::tm local{};
  localtime_r(&tt, &local);
  return hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec) + (t - secs);
}

bool entity_quiet_at(const std::optional<EntityRuntimeConfig>& runtime, Timestamp t) {
  if (!runtime || !runtime->quiet_hours_local) return false;
  return quiet_hours_active(*runtime->quiet_hours_local, local_time_of_day(t));
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::QuietHoursLocal> {
  using T = qv::gateway::QuietHoursLocal;
  static constexpr std::string_view name = "QuietHoursLocal";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("start", &T::start), required("end", &T::end));
};

QV_JSON_RECORD_CODEC(qv::gateway::QuietHoursLocal)

template <>
struct qv::json::RecordFields<qv::gateway::EntityRuntimeConfig> {
  using T = qv::gateway::EntityRuntimeConfig;
  static constexpr std::string_view name = "EntityRuntimeConfig";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      defaulted("automationMode", &T::automation_mode), defaulted("heartbeatMode", &T::heartbeat_mode),
      optional("defaultChatSessionId", &T::default_chat_session_id),
      optional("quietHoursLocal", &T::quiet_hours_local));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityRuntimeConfig)
