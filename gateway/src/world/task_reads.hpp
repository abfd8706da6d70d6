#pragma once
// Reads of the task list that copy only the tasks asked for. The list holds every task a home ever
// made; a loop or a handler that needs a few of them copies those few, under the read lock, instead
// of the whole list.

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

// The tasks whose mission is `mission_id`, in list order.
std::vector<Task> tasks_of_mission(const ControlState& world, std::string_view mission_id);

// The tasks of each mission of `mission_ids`, in list order, in one pass over the list. A mission
// without tasks has no entry.
std::unordered_map<std::string, std::vector<Task>> tasks_of_missions(
    const ControlState& world, const std::unordered_set<std::string>& mission_ids);

}  // namespace qv::gateway
