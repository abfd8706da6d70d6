/*
 * Turns the assembled server state into two periodic loops, one running heartbeat passes and one
 * running reminder passes. HeartbeatLoops::start gathers the dispatcher's inputs, wraps them in a
 * ticker and gives the loop a callback that owns that ticker. The dispatcher finds directors
 * through a DirectorLookup chosen once at start: the director store when the services have one,
 * otherwise the world's agent groups. Both kinds of lookup have the same three functions, so the
 * dispatcher is built the same way for either. The caller keeps the returned object and calls stop
 * on it at shutdown.
 */
#include "gateway/src/startup/heartbeat_loops.hpp"
#include "gateway/src/store/director_store.hpp"

#include "common/logging.hpp"
#include "gateway/src/api/missions/missions_api.hpp"
#include "gateway/src/capture/operations_model.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/heartbeat/heartbeat_ticker.hpp"
#include "gateway/src/heartbeat/reminder_ticker.hpp"
#include "gateway/src/missions/mission_replanner.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& loops_log() {
  static const auto log = qv::logger("quorvessan_world::heartbeat");
  return log;
}

// The fields are copied while the groups are being read, so the result holds no reference into the
// world's list. Each call builds a fresh list.
std::vector<Director> group_directors(const ControlState& world) {
  return world.agent_groups.read([](const std::vector<AgentGroup>& groups) {
    std::vector<Director> out;
    for (const auto& g : groups) {
      Director d;
      d.id = g.id;
      d.slug = g.id;
      d.name = g.name;
      d.kind = "group";
      d.description = g.description;
      d.scope = "global";
      d.group_id = g.id;
      out.push_back(std::move(d));
    }
    return out;
  });
}

}  // namespace

DirectorLookup store_director_lookup(std::shared_ptr<DirectorStore> store) {
  DirectorLookup lookup;
  // A store that cannot be read finds nothing: the beat then falls back as for an unknown director.
  lookup.get = [store](std::string id) -> asio::awaitable<std::optional<Director>> {
    // Two cases fold into one here: a failed read and a successful read without a match both give
    // no director.
    auto found = co_await store->get(std::move(id));
    co_return found ? std::move(*found) : std::nullopt;
  };
  lookup.get_by_slug = [store](std::string slug) -> asio::awaitable<std::optional<Director>> {
    auto found = co_await store->get_by_slug(std::move(slug));
    co_return found ? std::move(*found) : std::nullopt;
  };
  lookup.list_all = [store]() -> asio::awaitable<std::vector<Director>> {
    auto all = co_await store->list_all();
    // A failed listing looks like an empty store to the caller.
    co_return all ? std::move(*all) : std::vector<Director>{};
  };
  return lookup;
}

DirectorLookup world_director_lookup(std::shared_ptr<ControlState> world) {
  DirectorLookup lookup;
  // One function can serve both lookups because group_directors gives id and slug the same value.
  // It reads the groups anew on each call, so a group added later is found without a restart.
  auto find = [world](std::string key) -> asio::awaitable<std::optional<Director>> {
    for (auto& d : group_directors(*world)) {
      if (d.id == key) co_return std::move(d);
    }
    co_return std::nullopt;
  };
  lookup.get = find;
  lookup.get_by_slug = find;
  lookup.list_all = [world]() -> asio::awaitable<std::vector<Director>> {
    co_return group_directors(*world);
  };
  return lookup;
}

std::shared_ptr<HeartbeatLoops> HeartbeatLoops::start(const ServerState& state,
                                                      std::shared_ptr<const LlmAdapterFactory> adapters,
                                                      DirectorKeyResolver resolve_key,
                                                      const asio::any_io_executor& executor) {
  // Null means that no loop was started, so the caller must check before calling stop.
  if (!state.control_state || !state.world_services) return nullptr;
  auto loops = std::make_shared<HeartbeatLoops>();
  // A state without a configuration gets a default one, since config is dereferenced below.
  const auto config = state.app_config ? state.app_config : std::make_shared<const config::AppConfig>();

  // Without a heartbeat store this block is skipped and heartbeats_ stays null, while the reminder
  // loop still starts.
  if (state.world_services->heartbeats) {
    HeartbeatDispatchInputs in;
    in.world = state.control_state;
    in.services = state.world_services;
    in.results = state.heartbeat_results_store;
    in.directors = state.world_services->directors ? store_director_lookup(state.world_services->directors)
                                                   : world_director_lookup(state.control_state);
    // The runner keeps its own copy of the configuration.
    in.runner = std::make_shared<LlmDirectorRunner>(
        std::make_shared<const config::AppConfig>(*config), state.control_state, std::move(adapters),
        std::move(resolve_key), operations_capture_preferences, LlmDirectorRunner::kModelTimeout,
        [](std::string_view key_env) {
          // The secret store is fetched at each call instead of being captured, so the answer
          // comes from the store installed at that moment.
          return CredentialResolver(process_secret_store()).llm_key_locked_in_vault(key_env);
        });
    in.context.embedder = state.embedding_provider;
    in.context.lessons = state.director_lessons_store;
    in.context.memory = state.memory;
    // A replan gets its own, longer time limit than a new mission's first plan.
    PlannerModel replanner = api::gateway_planner_model();
    replanner.timeout = kReplannerTimeout;
    // The drive shares this function's config pointer, unlike the runner above with its copy.
    in.drive = DriveLoop{state.control_state, state.world_services, config, std::move(replanner)};
    auto ticker = std::make_shared<HeartbeatTicker>(state.world_services->heartbeats,
                                                    std::make_shared<ChatHeartbeatDispatcher>(std::move(in)),
                                                    kHeartbeatPeriodSecs, system_clock(), executor);
    // The callback's shared pointer keeps the ticker alive for as long as the loop holds the
    // callback; nothing else here does once start returns. The period is read from the ticker, so
    // the two cannot disagree.
    loops->heartbeats_ = PeriodicLoop::start(
        executor, ticker->period(), MissedTicks::Skip, [ticker]() -> asio::awaitable<void> {
          auto pass = co_await ticker->run_one_tick();
          // An error result is logged and goes no further, so the loop sees a finished pass.
          if (!pass) loops_log()->warn("heartbeat tick error: {}", pass.error().joined());
        });
  }

  auto reminders =
      std::make_shared<ReminderTicker>(state.control_state, state.world_services, kReminderPeriodSecs);
  loops->reminders_ =
      PeriodicLoop::start(executor, reminders->period(), MissedTicks::Skip,
                          [reminders]() -> asio::awaitable<void> { co_await reminders->run_one_tick(); });
  return loops;
}

void HeartbeatLoops::stop() {
  // Either pointer may be unset, as heartbeats_ is when there was no heartbeat store.
  if (heartbeats_) heartbeats_->stop();
  if (reminders_) reminders_->stop();
}

}  // namespace qv::gateway
