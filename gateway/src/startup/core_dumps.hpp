#pragma once
// A core of the running gateway holds what it keeps in memory: the gateway token, sessions, model
// keys, an unlocked vault's key and items. So the gateway keeps itself out of core dumps (and out of
// reach of other programs of the same user that would read its memory), unless
// QUORVESSAN_WORLD_CORE_DUMPS is exactly "1". Programs it starts are not affected: the flag is reset
// when a program is executed.

#include <optional>
#include <string_view>

namespace qv::gateway {

// Applies the rule for `setting` (the variable's value, none when unset); answers whether the
// process may now be dumped.
bool keep_out_of_core_dumps(std::optional<std::string_view> setting);

// The same, with the variable read from the environment.
bool keep_out_of_core_dumps_from_env();

}  // namespace qv::gateway
