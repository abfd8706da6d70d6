#pragma once
// The architect's sources over the gateway's world, the architect start-up builds from them, and
// the one call a chat turn makes to start a shadow pass.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "architect/architect.hpp"

namespace qv::gateway {

class ControlState;
class MissionStore;
struct ServerState;

// An entity of the world as the turn's caller may see it (the same visibility rule as every control
// read: not deleted, of that workspace, a personal space only for its own user). Never an error.
class ControlStateEntityReader final : public architect::EntityReader {
 public:
  explicit ControlStateEntityReader(std::shared_ptr<const ControlState> state);
  boost::asio::awaitable<Result<std::optional<Json>>> read_entity(std::optional<std::string> workspace_id,
                                                                  std::string entity_id,
                                                                  std::optional<std::string> actor) override;

 private:
  std::shared_ptr<const ControlState> state_;
};

// Missions from the mission store when one is attached (its rows with status "active"; its errors
// are answered), else every mission of the entity in the world. Open tasks (neither completed nor
// failed) from the world, in its order.
class ControlStateMissionsReader final : public architect::MissionsReader {
 public:
  ControlStateMissionsReader(std::shared_ptr<const ControlState> state,
                             std::shared_ptr<MissionStore> missions);
  boost::asio::awaitable<Result<std::vector<Json>>> active_for_entity(std::string entity_id) override;
  boost::asio::awaitable<Result<std::vector<Json>>> open_tasks_for_entity(std::string entity_id,
                                                                          uint64_t limit) override;

 private:
  std::shared_ptr<const ControlState> state_;
  std::shared_ptr<MissionStore> missions_;
};

// No memories yet: always empty.
class NullMemoryReader final : public architect::MemoryReader {
 public:
  boost::asio::awaitable<Result<std::vector<Json>>> recent_for_entity(std::string entity_id,
                                                                      uint64_t limit) override;
};

// No lessons yet: always empty.
class NullLessonsReader final : public architect::LessonsReader {
 public:
  boost::asio::awaitable<Result<std::vector<Json>>> recent_for_entity(std::string entity_id,
                                                                      uint64_t limit) override;
};

// The architect start-up keeps: its steps recorded by `audit`, the world's entities, null memory and
// lessons sources, and the missions of `missions` (may be null: the world's missions then).
std::shared_ptr<architect::Architect> build_architect(std::shared_ptr<const ControlState> world,
                                                      std::shared_ptr<MissionStore> missions,
                                                      std::shared_ptr<architect::AuditWriter> audit);

// Whether chat turns run the shadow pass: the variable ARCHITECT_SHADOW holds exactly "1".
bool architect_shadow_enabled();

// For a plain chat turn: when the shadow pass is enabled and `state` holds an architect, starts one
// pass of `turn` on `executor` that nobody waits for, and answers true; otherwise starts nothing.
bool start_architect_shadow_pass(const ServerState& state, const boost::asio::any_io_executor& executor,
                                 architect::TurnInput turn);

}  // namespace qv::gateway
