#pragma once
// Natural-language reminder times ("tonight", "in 2 hours", "tomorrow at 9am", RFC 3339) read as one
// UTC instant relative to a given now. Pure: no clock, no configuration.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/time.hpp"

namespace qv::gateway::reminders {

// The instant `text` denotes, clock times read in the user's `offset_minutes` east of UTC (UTC when
// absent); none when the text is blank or not understood.
std::optional<Timestamp> parse_when_in_timezone(std::string_view text, Timestamp now,
                                                std::optional<int32_t> offset_minutes);

}  // namespace qv::gateway::reminders
