#include "gateway/src/api/durable_layer.hpp"

#include "common/work_scope.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/server/store_refusal.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/held_in_rows.hpp"
#include "memory/database.hpp"

namespace qv::gateway {

Response not_saved_answer(std::string_view error) {
  return api::not_made_response("change", error);
}

Middleware durable_layer(std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services) {
  return [world, services](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    // The connection's scope names this request's own tickets, and none of the request before it on
    // the connection; without one (a router driven by hand) every ticket handed out while it ran
    // counts as its own.
    WorkScope* scope = current_work_scope();
    if (scope) scope->clear();
    if (!world || req.method == "GET" || req.method == "HEAD") co_return co_await next(req);
    RowJournal& journal = world->journal;
    if (journal.pending() > kJournalBacklogLimit) {
      co_return error_response(503,
                               "The change was not saved: the database is far behind with earlier changes. "
                               "Nothing was changed; try again shortly.");
    }
    const uint64_t before = journal.last_ticket();
    Response answer = co_await next(req);
    // Before anything is answered: a refused change another's row took with it leaves that row.
    if (services) {
      if (Status restored = co_await restore_refused_rows(*world, *services); !restored) {
        co_return error_response(
            kOutcomeUnknownStatus,
            fmt::format("The change may have been saved: another change of the same record was saved "
                        "with it while it waited, and the database did not take it back off ({}). Look "
                        "at the record before sending it again.",
                        memory::failure_cause(restored.error().joined())));
      }
    }
    const uint64_t after = journal.last_ticket();
    Status committed = co_await journal.commit(after);
    if (!committed) co_await journal.settle();
    const bool refused = scope && !scope->overflowed ? journal.refused_for(scope->tickets, before, after)
                                                     : !committed || journal.refused_between(before, after);
    if (refused && answer.status >= 200 && answer.status < 300) {
      const std::string why = committed ? journal.last_refusal() : committed.error().joined();
      // Some of it is on disk (a store's row, or its own rows of an earlier commit): "nothing was
      // changed" would not be true.
      if (scope && !scope->overflowed &&
          (scope->kept_outside_journal || journal.kept_for(scope->tickets, before, after))) {
        co_return outcome_partial("change", why);
      }
      co_return not_saved_answer(why);
    }
    co_return answer;
  };
}

}  // namespace qv::gateway
