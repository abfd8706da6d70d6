#pragma once
// The in-process runtime agents as the cron scheduler reaches them: the agents by id, the routing
// rules built from the configuration and the world whose operator feed hears of every scheduled run.
// Built once at start-up and never changed afterwards; copies are cheap and share everything.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/router.hpp"
#include "common/conversation.hpp"
#include "common/time.hpp"
#include "gateway/src/config/routing_records.hpp"

namespace qv::agents {
struct Agent;
}  // namespace qv::agents

namespace qv::gateway::config {
struct AppConfig;
}  // namespace qv::gateway::config

namespace qv::gateway {

class ControlState;
struct WorldServices;            // gateway/src/world/world_services.hpp
struct ScheduledDispatchParams;  // gateway/src/runtime/dispatch.hpp

// How long one scheduled run may take before it is abandoned.
inline constexpr std::chrono::seconds kDefaultScheduleTimeout{600};
// Overrides the default deadline when it holds a positive whole number of seconds.
inline constexpr const char* kScheduleTimeoutEnv = "QUORVESSAN_WORLD_SCHEDULE_TIMEOUT_SECS";

// Runtime agents keyed by the id of their `[[agents.list]]` entry.
using RuntimeAgents = std::map<std::string, std::shared_ptr<agents::Agent>>;

class AgentRuntime {
 public:
  // Takes the router and the agents; `control` may be absent, and then runs are only logged.
  // `services` may be absent too: the feed events then stay in memory and the mirror.
  AgentRuntime(agents::AgentRouter router, RuntimeAgents agents, std::shared_ptr<ControlState> control,
               std::shared_ptr<const WorldServices> services,
               std::chrono::milliseconds schedule_timeout = kDefaultScheduleTimeout);

  const agents::AgentRouter& router() const { return *router_; }
  const RuntimeAgents& agents() const { return *agents_; }
  const std::shared_ptr<ControlState>& control() const { return control_; }
  std::chrono::milliseconds schedule_timeout() const { return schedule_timeout_; }

  // Runs the task's prompt through the agent it names (exact id) in the session it names, and tells
  // the outcome in the log and, when the world is present, as one "scheduled_task_fired" feed event:
  // the trimmed reply cut to 400 characters as detail (none when blank), or "Failed: <error>", or
  // "Failed: timed out" when the run outlasts the deadline. A timed-out run is asked to stop and left
  // behind; this returns at the deadline whether or not it has stopped. An unknown agent is only
  // logged. Never fails.
  boost::asio::awaitable<void> dispatch_scheduled_task(ScheduledDispatchParams params) const;

 private:
  std::shared_ptr<const agents::AgentRouter> router_;
  std::shared_ptr<const RuntimeAgents> agents_;
  std::shared_ptr<ControlState> control_;
  std::shared_ptr<const WorldServices> services_;
  std::chrono::milliseconds schedule_timeout_;
};

// One rule per entry, in order, with the entry's agent id and peer; the channel only when its text
// names a known channel (any letter case), otherwise the rule has none. Never fails.
agents::AgentRouter build_agent_router(const std::vector<config::RoutingRuleEntry>& entries,
                                       std::string default_agent_id);

// The id of the first `[[agents.list]]` entry, or "default" when there is none.
std::string default_agent_id(const config::AppConfig& config);

// The runtime start-up builds: the router from `[[agents.routing]]` in file order with the default
// agent id, the given agents, world and world services, and the deadline from `kScheduleTimeoutEnv`
// when it is set and valid (a warning is logged when it is set and not).
AgentRuntime build_agent_runtime(const config::AppConfig& config, RuntimeAgents agents,
                                 std::shared_ptr<ControlState> control,
                                 std::shared_ptr<const WorldServices> services);

// The deadline a value of `kScheduleTimeoutEnv` gives: a positive whole number of seconds, digits
// only; none otherwise.
std::optional<std::chrono::seconds> parse_schedule_timeout(std::string_view text);

// "Scheduled: " and the prompt without surrounding Unicode white space, cut to 80 characters.
std::string scheduled_feed_title(std::string_view prompt);

// `text` when it has fewer than `max_chars` characters (Unicode scalar values); otherwise its first
// `max_chars` - 1 characters and "…", so the result never has more than `max_chars` characters and
// is never cut inside a character. Empty for a limit of 0.
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t max_chars);

// Where the agent's tools may act during the run: the task's entity (with its connection id, or
// null) when it names one, otherwise the principal "schedule:<session id>".
Json scheduled_scope(const ScheduledDispatchParams& params);

// The message handed to the agent: the session and prompt of the task, sent by the scheduler, with
// metadata {"source", "agent_id", "scope"}, a new UUID and the clock's current time.
Message scheduled_message(const ScheduledDispatchParams& params, const Clock& clock = *system_clock());

}  // namespace qv::gateway
