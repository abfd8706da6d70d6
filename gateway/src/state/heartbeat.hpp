#pragma once
// A heartbeat: a scheduled check-in of a director on a target (the system's beats target an entity),
// on a cron schedule or at a fixed cadence, with the lease by which one ticker pass claims it.
//
// Times are text. The store claims a beat by comparing `lease_until` and `next_fire_at` with the
// current time as text, so every time written into a beat must come from `format_rfc3339`
// (common/time.hpp); `next_fire_at_text` below is the one way schedules produce it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/time.hpp"

namespace qv::gateway {

struct Heartbeat {
  std::string id;  // in a row, the record key
  std::optional<std::string> workspace_id;
  std::string name;
  bool enabled = true;
  std::string target_kind;  // "entity" for every beat the system makes
  std::optional<std::string> target_id;
  std::string director_id;               // the built-in beats name an agent-group id
  std::optional<std::string> cron;       // six fields, seconds first
  std::optional<uint64_t> cadence_secs;  // 0 counts as no cadence
  std::optional<std::string> condition;
  std::optional<std::string> last_fired_at;
  std::optional<std::string> next_fire_at;
  std::optional<std::string> lease_until;
  std::optional<std::string> lease_token;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Heartbeat&) const = default;
};

// The first time strictly after a given instant that a cron expression matches, or none when the
// expression is invalid or has no further match. Supplied by whoever owns cron parsing.
using CronNext = std::function<std::optional<Timestamp>(std::string_view expression, Timestamp after)>;

// The beat's next fire time after `after`: the cron match when `cron` is present and `cron_next`
// yields one; otherwise `after` + `cadence_secs` when that is present and not 0; otherwise none (no
// valid schedule). A cadence whose sum cannot be represented counts as no valid schedule.
std::optional<Timestamp> next_fire_at(const Heartbeat& beat, Timestamp after, const CronNext& cron_next);

// `after` + `seconds`, or none when the sum leaves the representable range. Never overflows.
std::optional<Timestamp> add_cadence(Timestamp after, uint64_t seconds);

// The text form a beat stores for a fire time, lease or claim: `format_rfc3339`.
std::string schedule_time_text(Timestamp t);

enum class BeatConditionKind : uint8_t { Setup, Reminder, Review, Ideas, Drive };

struct BeatCondition {
  BeatConditionKind kind;
  std::string text;                    // trimmed; may be empty
  std::optional<std::string> further;  // the trimmed text behind the first "|", when not empty
  bool operator==(const BeatCondition&) const = default;
};

// Reads "beat:<kind>:<text>[|<further>]" (surrounding white space ignored, prefix case-sensitive,
// kind trimmed and ASCII-lower-cased). Anything else, or an unknown kind, is no beat condition.
std::optional<BeatCondition> parse_beat_condition(const std::optional<std::string>& condition);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::Heartbeat);
