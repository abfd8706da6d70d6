#pragma once
// The text contract with a coding agent that works in beats: the instructions for one mission beat,
// the status line it is asked to end its reply with (also read from task runs), where the next try
// goes after its usage window ran out, and the numbers kept as text in a beat task's metadata.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {

inline constexpr std::string_view kMissionStatusMarker = "MISSION_STATUS";
inline constexpr std::string_view kTaskStatusMarker = "TASK_STATUS";

// The instructions for beat `beat` of `mission`: title, goal and context, the pinned notes, where
// the previous beat left off, and how to work for about `work_minutes` and report its status.
std::string build_beat_prompt(const Mission& mission, const std::vector<std::string>& pinned_notes,
                              const std::optional<std::string>& last_summary, uint64_t beat,
                              uint32_t work_minutes);

struct Trailer {
  std::string value;                    // ASCII lower case; may be empty
  std::optional<std::string> sentence;  // absent rather than empty

  bool operator==(const Trailer&) const = default;
};

// The last line of `reply` that, after markdown bullets, headings and bold marks, starts with
// "<prefix>:" (or the same with spaces for underscores). The value ends at the first '-', ':' or em
// dash; the rest is the sentence. Trailing colons of `prefix` are ignored. None without such a line.
std::optional<Trailer> parse_trailer_prefixed(std::string_view reply, std::string_view prefix);

enum class BeatStatus { Continuing, Blocked, Complete };

// How a mission beat ended by its trailer: "complete…", then "block…", else (or without a trailer)
// continuing.
BeatStatus beat_status(const std::optional<Trailer>& trailer);

// When to try again after the coding agent reported its usage window spent: one minute after the
// reported reset (seconds since the epoch) when that lies beyond five minutes from now, else five
// minutes from now. RFC 3339 text.
std::string next_beat_after_rate_limit(Timestamp now, std::optional<int64_t> reset_epoch_secs);

// Numbers the beat bookkeeping keeps as JSON strings in the task's metadata object; any other JSON
// type, a missing key or unreadable text counts as absent (0.0, or the caller's default).
double meta_f64(const Task& task, std::string_view key);
int64_t meta_i64(const Task& task, std::string_view key, int64_t fallback);

}  // namespace qv::gateway
