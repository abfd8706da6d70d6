#pragma once
// The seed documents that fill an empty world at start-up: `entities_seed.json` and
// `agents_seed.json`, each looked for in the working directory and then in ~/.quorvessan-world, and
// the agents seed compiled into the program as the fallback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

struct EntitiesSeedFile {
  uint32_t version = 0;
  std::optional<std::string> source;
  std::vector<Entity> entities;
};

struct AgentsSeedFile {
  uint32_t version = 0;
  std::optional<std::string> source;
  std::vector<AgentGroup> groups;
  std::vector<Agent> agents;
};

// The built-in agents seed: 6 groups and 9 agents, in the `AgentsSeedFile` form. The director seed
// falls back to the same text.
std::string_view embedded_agents_seed();

// Where a seed file named `name` is looked for, in order: the working directory (left out when it
// cannot be determined), then "~/.quorvessan-world/<name>" with "~" expanded from HOME.
std::vector<std::string> seed_candidate_paths(std::string_view name);

// Fills an empty entity list from the first candidate entities seed that reads and is not empty.
// Holds the entity list's lock across the reads so the emptiness test and the fill are one step.
// Unreadable and unparsable candidates are logged and skipped. Never fails.
boost::asio::awaitable<void> load_entities_seed_if_empty(ControlState& world);

// When the world has no agent group: applies the agents seed the director seed reads (the file named
// by QUORVESSAN_WORLD_AGENTS_SEED, else ~/.quorvessan-world/agents_seed.json) when it parses (even
// with empty lists), else the embedded seed. Never fails.
boost::asio::awaitable<void> load_agents_seed_if_empty(ControlState& world);

// Replaces the agent groups and the agents by the seed's, and gives each seed group without a
// director state a default one (heartbeat off, no automatic task kinds). Writes no table.
boost::asio::awaitable<void> apply_agents_seed(ControlState& world, AgentsSeedFile seed);

// Gives every agent group that has none a default director state. Removes and changes nothing.
boost::asio::awaitable<void> ensure_director_states_synced(ControlState& world);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntitiesSeedFile);
QV_JSON_CODEC(qv::gateway::AgentsSeedFile);
