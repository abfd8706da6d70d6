/*
 * Tells browser tabs about changes in their workspace over a long-lived event stream, and
 * publishes the changes that the API itself makes. The two halves meet only in the ChangeHub: the
 * middleware publishes to it after a successful change, and each open stream holds a subscription
 * to it. Opening a stream answers at once with a body fed by a line channel, while a detached
 * coroutine moves messages from the subscription into that channel until the client goes, a send
 * fails or the subscription ends.
 */
#include "gateway/src/api/system/events_api.hpp"

#include <array>
#include <memory>
#include <utility>

#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/chat/line_channel.hpp"
#include "gateway/src/world/change_hub.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

namespace asio = boost::asio;

// Asks the client's reader to wait 3 s before reconnecting on its own.
constexpr std::string_view kOpening = "retry: 3000\nevent: ready\ndata: {}\n\n";
// In an event stream a line that starts with a colon is a comment, so the client's reader drops it
// and no event fires.
constexpr std::string_view kKeepAlive = ": still here\n\n";

asio::awaitable<void> relay(std::shared_ptr<ChangeSubscription> subscription, chat::LineSender& sender) {
  using namespace asio::experimental::awaitable_operators;
  // A false result from a send ends the relay, here and in the loop; the caller then closes the
  // channel.
  if (!co_await sender.send(std::string(kOpening))) co_return;
  asio::steady_timer clock(co_await asio::this_coro::executor);
  for (;;) {
    // Set again on each round, so the wait counts from the last message: after an event at second
    // 15 the next keep-alive is due at second 35, not at 20.
    clock.expires_after(kEventsKeepAlive);
    // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto waited = subscription->next() || clock.async_wait(asio::use_awaitable) || sender.wait_gone();
    auto outcome = co_await std::move(waited);
    // The index follows the order of the operands above: 0 is a message, 1 the timer, 2 the client
    // gone. Reordering them means changing these tests too.
    if (outcome.index() == 2) co_return;
    std::string message;
    if (outcome.index() == 0) {
      auto next = std::get<0>(std::move(outcome));
      // An empty result means that the subscription is over, so the stream ends instead of waiting
      // again.
      if (!next) co_return;
      message = std::move(*next);
    } else {
      message = std::string(kKeepAlive);
    }
    if (!co_await sender.send(std::move(message))) co_return;
  }
}

asio::awaitable<Response> open_events(ServerState state, const WorkspaceCtx& ctx) {
  const auto* services = state.world_services.get();
  if (!services || !services->changes) co_return error_response(503, "Changes are not told on this gateway");
  auto executor = co_await asio::this_coro::executor;
  // Subscribing comes before the answer and before "ready", so a tab is never told that its stream
  // is open while nothing listens for it yet.
  auto subscription = services->changes->subscribe(executor, ctx.workspace_id, ctx.actor);
  auto ends = chat::make_line_channel(executor);
  asio::co_spawn(
      executor,
      [subscription = std::move(subscription),
       sender = std::move(ends.sender)]() mutable -> asio::awaitable<void> {
        try {
          co_await relay(std::move(subscription), *sender);
        } catch (const std::exception& e) {
          control_api_log()->debug("events: stream ended error={}", e.what());
        }
        // Stands after the try block because a coroutine cannot co_await inside a catch handler;
        // here both a normal end and a caught exception reach it, and the body does not stay open.
        co_await sender->close();
      },
      asio::detached);
  Response r;
  r.status = 200;
  r.content_type = "text/event-stream; charset=utf-8";
  r.headers.set("cache-control", "no-store");
  // Tells an nginx proxy in front not to buffer the answer, which would hold events back until its
  // buffer fills.
  r.headers.set("x-accel-buffering", "no");
  r.stream = std::move(ends.body);
  co_return r;
}

// Matches whole path segments: "/api/tasks" covers "/api/tasks" and "/api/tasks/7" but not
// "/api/tasksheet". The size test comes first, so the index stays within the path.
bool under(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

std::string_view change_topic_of(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTopics = {{
      {"/api/tasks", "tasks"},
      {"/api/missions", "missions"},
      {"/api/captures", "captures"},
      {"/api/capture/commit", "captures"},
      {"/api/entities", "entities"},
      {"/api/approvals", "approvals"},
      {"/api/heartbeats", "checkins"},
      {"/api/directors", "directors"},
      {"/api/connections", "entities"},
  }};
  // No prefix in the table lies under another, so the order of the rows does not matter; keep that
  // in mind when adding a longer path.
  for (const auto& [prefix, topic] : kTopics) {
    if (under(path, prefix)) return topic;
  }
  return {};
}

// With no hub the layer stays in place but only passes requests through.
Middleware change_notice_layer(const ServerState& state) {
  std::shared_ptr<ChangeHub> hub = state.world_services ? state.world_services->changes : nullptr;
  return [hub](Request& req, const Handler& next) -> asio::awaitable<Response> {
    Response r = co_await next(req);
    // The status is known only after the inner handler has answered, so a refused or failed change
    // is not announced.
    if (!hub || req.method == "GET" || req.method == "HEAD" || r.status < 200 || r.status >= 300) co_return r;
    const std::string_view topic = change_topic_of(req.path);
    if (topic.empty()) co_return r;
    // The workspace resolved for the request wins over the one in the credentials; with neither
    // there is nobody to tell, and the change goes unannounced.
    const std::string* workspace = req.workspace ? &req.workspace->workspace_id
                                   : req.auth    ? &req.auth->workspace_id
                                                 : nullptr;
    if (workspace) hub->publish(*workspace, topic, Json{{"path", req.path}});
    co_return r;
  };
}

void register_events_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler open = [state](Request&, const WorkspaceCtx& ctx) { return open_events(state, ctx); };
  api.get("/api/events", Access::SignedIn, std::move(open));
}

}  // namespace qv::gateway::api
