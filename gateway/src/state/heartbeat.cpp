/*
 * Works out when a beat fires next, reads its condition text into a kind and its texts, and
 * defines its JSON form. Cron matching comes in as a callback, so this code only chooses between
 * cron and cadence. Times are computed as Timestamps and become text through schedule_time_text.
 */
#include "gateway/src/state/heartbeat.hpp"

#include "common/text.hpp"

namespace qv::gateway {

std::optional<Timestamp> add_cadence(Timestamp after, uint64_t seconds) {
  // The count stays unsigned up to the checked addition; narrowing 2^63 to a signed 64-bit count
  // would make it negative and move the fire time into the past.
  return add_checked(after, std::chrono::duration<uint64_t>(seconds));
}

std::optional<Timestamp> next_fire_at(const Heartbeat& beat, Timestamp after, const CronNext& cron_next) {
  // An empty callback is tested first because calling an empty std::function throws; such a caller
  // still gets the cadence.
  if (beat.cron && cron_next) {
    if (auto t = cron_next(*beat.cron, after)) return t;
  }
  // A cadence of 0 would return `after` itself and make the beat due again at once.
  if (beat.cadence_secs && *beat.cadence_secs != 0) return add_cadence(after, *beat.cadence_secs);
  return std::nullopt;
}

std::string schedule_time_text(Timestamp t) {
  return format_rfc3339(t);
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<BeatCondition> parse_beat_condition(const std::optional<std::string>& condition) {
  if (!condition) return std::nullopt;
  std::string_view text = trim(*condition);
  constexpr std::string_view kPrefix = "beat:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::optional<std::string> further;
  // Cutting at the bar before looking for the colon keeps colons in the further part out of the
  // split: "beat: Review : costs | by: Monday" gives kind "review", text "costs" and further "by:
  // Monday".
  if (auto bar = text.find('|'); bar != std::string_view::npos) {
    auto rest = trim(text.substr(bar + 1));
    if (!rest.empty()) further = std::string(rest);
    text = text.substr(0, bar);
  }
  auto colon = text.find(':');
  // The second colon is required even without a text: "beat:setup" is refused, while "beat:setup:"
  // is Setup with an empty text.
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string kind = ascii_lower(trim(text.substr(0, colon)));
  static constexpr std::pair<std::string_view, BeatConditionKind> kKinds[] = {
      {"setup", BeatConditionKind::Setup},
      {"reminder", BeatConditionKind::Reminder},
      {"review", BeatConditionKind::Review},
      {"ideas", BeatConditionKind::Ideas},
      {"drive", BeatConditionKind::Drive}};
  for (const auto& [word, k] : kKinds) {
    if (kind == word) return BeatCondition{k, std::string(trim(text.substr(colon + 1))), further};
  }
  return std::nullopt;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::Heartbeat> {
  using T = qv::gateway::Heartbeat;
  static constexpr std::string_view name = "Heartbeat";
  static constexpr bool array_form = true;
  // A short array leaves its missing optional values absent, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), optional("workspace_id", &T::workspace_id), required("name", &T::name),
      defaulted("enabled", &T::enabled), required("target_kind", &T::target_kind),
      optional("target_id", &T::target_id), required("director_id", &T::director_id),
      optional("cron", &T::cron), optional("cadence_secs", &T::cadence_secs),
      optional("condition", &T::condition), optional("last_fired_at", &T::last_fired_at),
      optional("next_fire_at", &T::next_fire_at), optional("lease_until", &T::lease_until),
      optional("lease_token", &T::lease_token), required("created_at", &T::created_at),
      required("updated_at", &T::updated_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::Heartbeat)
