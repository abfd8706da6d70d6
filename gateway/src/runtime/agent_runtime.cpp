#include "gateway/src/runtime/agent_runtime.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/agent.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/runtime/dispatch.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/feed_events.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kDetailChars = 400;

std::shared_ptr<spdlog::logger> router_log() {
  static const auto log = qv::logger("quorvessan_world::router");
  return log;
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// How the wait for a run ended: the run's own outcome, or none when the deadline came first.
struct RunEnd {
  std::optional<Result<std::string>> outcome;
};
// Thread-safe, so the run (on its own strand) and the deadline (on the caller's executor) can both
// report into it; the first report wins.
using RunEnds = asio::experimental::concurrent_channel<void(boost::system::error_code, RunEnd)>;

// Keeps the agent alive for as long as its loop runs, also after the dispatch has given up on it.
asio::awaitable<Result<std::string>> run_agent(std::shared_ptr<const agents::Agent> agent, Message message) {
  co_return co_await agent->handle_message(std::move(message));
}

// Runs the agent's loop until it ends or `deadline` passes. At the deadline the loop is asked to
// stop (terminal cancellation) and abandoned without waiting: a model call or tool that ignores
// cancellation must not hold the scheduler.
asio::awaitable<std::optional<Result<std::string>>> run_with_deadline(
    std::shared_ptr<const agents::Agent> agent, Message message, std::chrono::milliseconds deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto ends = std::make_shared<RunEnds>(executor, 2);
  // The loop runs on a strand of its own so the stop request can be delivered to it safely from here.
  auto run_strand = asio::make_strand(executor);
  auto stop = std::make_shared<asio::cancellation_signal>();
  // Set on the run's strand when the run has ended. A stop emitted after that would reach the
  // cancellation handler of the run's last operation, whose object (a timer, a socket) is gone.
  auto ended = std::make_shared<bool>(false);

  auto on_run_end = [ends, stop, ended](std::exception_ptr error, Result<std::string> outcome) {
    *ended = true;
    if (error) outcome = fail(describe(error));
    ends->try_send(boost::system::error_code{}, RunEnd{std::move(outcome)});
  };
  auto run = run_agent(std::move(agent), std::move(message));
  asio::co_spawn(run_strand, std::move(run),
                 asio::bind_cancellation_slot(stop->slot(), std::move(on_run_end)));

  asio::steady_timer timer(executor);
  timer.expires_after(deadline);
  auto on_deadline = [ends](boost::system::error_code ec) {
    if (!ec) ends->try_send(boost::system::error_code{}, RunEnd{std::nullopt});
  };
  timer.async_wait(std::move(on_deadline));

  auto receive = ends->async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec, end] = co_await std::move(receive);
  timer.cancel();
  std::optional<Result<std::string>> outcome;
  if (ec) {
    outcome = fail("scheduled run interrupted: {}", ec.message());
  } else {
    outcome = std::move(end.outcome);
  }
  if (!outcome || ec) {
    auto request_stop = [stop, ended] {
      if (!*ended) stop->emit(asio::cancellation_type::terminal);
    };
    asio::post(run_strand, std::move(request_stop));
  }
  co_return outcome;
}

}  // namespace

AgentRuntime::AgentRuntime(agents::AgentRouter router, RuntimeAgents agents,
                           std::shared_ptr<ControlState> control,
                           std::shared_ptr<const WorldServices> services,
                           std::chrono::milliseconds schedule_timeout)
    : router_(std::make_shared<const agents::AgentRouter>(std::move(router))),
      agents_(std::make_shared<const RuntimeAgents>(std::move(agents))),
      control_(std::move(control)),
      services_(std::move(services)),
      schedule_timeout_(schedule_timeout) {}

asio::awaitable<void> AgentRuntime::dispatch_scheduled_task(ScheduledDispatchParams params) const {
  // Copies of the shared handles, so the dispatch does not depend on this object staying alive.
  const auto agents = agents_;
  const auto control = control_;
  const auto services = services_;
  const auto timeout = schedule_timeout_;
  const auto log = router_log();

  const auto found = agents->find(params.agent_id);
  if (found == agents->end() || !found->second) {
    log->warn("scheduler: no such agent agent_id={} session_id={}", params.agent_id, params.session_id);
    co_return;
  }
  std::shared_ptr<const agents::Agent> agent = found->second;
  const std::string title = scheduled_feed_title(params.task_description);
  Message message = scheduled_message(params);

  auto outcome = co_await run_with_deadline(std::move(agent), std::move(message), timeout);

  std::optional<std::string> detail;
  if (!outcome) {
    log->warn("scheduler task timed out session_id={} timeout_ms={}", params.session_id, timeout.count());
    detail = "Failed: timed out";
  } else if (*outcome) {
    const std::string& reply = **outcome;
    // The reply can be long and hold anything the model wrote: info carries only its size.
    log->info("scheduler task completed session_id={} reply_chars={}", params.session_id,
              qv::utf8_chars(reply).size());
    log->debug("scheduler task reply session_id={} reply={}", params.session_id,
               truncate_chars_with_ellipsis(reply, kDetailChars));
    const std::string_view trimmed = qv::trim_unicode(reply);
    if (!trimmed.empty()) detail = truncate_chars_with_ellipsis(trimmed, kDetailChars);
  } else {
    const std::string error = outcome->error().joined();
    log->warn("scheduler task failed session_id={} error={}", params.session_id, error);
    detail = "Failed: " + error;
  }

  if (control) {
    co_await push_scheduled_fire_feed(*control, services_or_none(services), title, params.entity_id,
                                      params.connection_id, std::move(detail));
  }
}

agents::AgentRouter build_agent_router(const std::vector<config::RoutingRuleEntry>& entries,
                                       std::string default_agent_id) {
  agents::AgentRouter router(std::move(default_agent_id));
  for (const auto& entry : entries) {
    agents::RoutingRule rule{entry.agent_id, entry.peer, std::nullopt};
    if (entry.channel) {
      if (auto kind = parse_channel_kind(*entry.channel)) rule.channel = *kind;
    }
    router.add_rule(std::move(rule));
  }
  return router;
}

std::string default_agent_id(const config::AppConfig& config) {
  return config.agent_list.empty() ? std::string("default") : config.agent_list.front().id;
}

std::optional<std::chrono::seconds> parse_schedule_timeout(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // 32 bits of seconds keep any deadline far from overflowing the steady clock.
  std::uint32_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size() || secs == 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

AgentRuntime build_agent_runtime(const config::AppConfig& config, RuntimeAgents agents,
                                 std::shared_ptr<ControlState> control,
                                 std::shared_ptr<const WorldServices> services) {
  std::chrono::milliseconds timeout = kDefaultScheduleTimeout;
  if (const char* raw = std::getenv(kScheduleTimeoutEnv)) {
    if (auto parsed = parse_schedule_timeout(raw)) {
      timeout = *parsed;
    } else {
      router_log()->warn("ignoring {}: not a positive whole number of seconds value={} timeout_secs={}",
                         kScheduleTimeoutEnv, raw, kDefaultScheduleTimeout.count());
    }
  }
  return AgentRuntime(build_agent_router(config.agent_routing, default_agent_id(config)), std::move(agents),
                      std::move(control), std::move(services), timeout);
}

std::string scheduled_feed_title(std::string_view prompt) {
  return "Scheduled: " + truncate_chars_with_ellipsis(qv::trim_unicode(prompt), kTitleChars);
}

std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  const auto chars = qv::utf8_chars(text);
  if (chars.size() < max_chars) return std::string(text);
  const auto& last_kept = chars[max_chars - 1];  // the first character that gives way
  return std::string(text.substr(0, last_kept.offset)) + "\u2026";
}

Json scheduled_scope(const ScheduledDispatchParams& params) {
  Json scope = Json::object();
  if (params.entity_id) {
    scope["scope_type"] = "entity";
    scope["scope_id"] = *params.entity_id;
    scope["connection_id"] = params.connection_id ? Json(*params.connection_id) : Json(nullptr);
  } else {
    // The task's connection means nothing without its entity, so it is not passed on.
    scope["scope_type"] = "principal";
    scope["scope_id"] = "schedule:" + params.session_id;
  }
  return scope;
}

Message scheduled_message(const ScheduledDispatchParams& params, const Clock& clock) {
  Message message;
  message.conversation_key = params.session_id;
  message.sender = Sender{"scheduler", "Scheduler"};
  message.content = params.task_description;
  message.metadata = Json::object();
  message.metadata["source"] = "scheduler";
  message.metadata["agent_id"] = params.agent_id;
  message.metadata["scope"] = scheduled_scope(params);
  message.id = new_uuid();
  message.timestamp = clock.now();
  return message;
}

}  // namespace qv::gateway
