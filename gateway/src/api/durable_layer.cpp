#include "gateway/src/api/durable_layer.hpp"

#include <fmt/format.h>

#include "gateway/src/state/control_state.hpp"
#include "memory/database.hpp"

namespace qv::gateway {

Response not_saved_answer(std::string_view error) {
  return error_response(503, fmt::format("The change was not saved: {} ({}). Nothing was changed; try again.",
                                         memory::failure_cause(error), error));
}

Middleware durable_layer(std::shared_ptr<ControlState> world) {
  return [world](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    if (!world || req.method == "GET" || req.method == "HEAD") co_return co_await next(req);
    RowJournal& journal = world->journal;
    if (journal.pending() > kJournalBacklogLimit) {
      co_return error_response(503, "The change was not saved: the database is far behind with earlier changes. "
                                    "Nothing was changed; try again shortly.");
    }
    const uint64_t before = journal.last_ticket();
    Response answer = co_await next(req);
    const uint64_t after = journal.last_ticket();
    Status committed = co_await journal.commit(after);
    if (!committed) co_await journal.settle();
    const bool refused = !committed || journal.refused_between(before, after);
    if (refused && answer.status >= 200 && answer.status < 300) {
      co_return not_saved_answer(committed ? journal.last_refusal() : committed.error().joined());
    }
    co_return answer;
  };
}

}  // namespace qv::gateway
