/*
 * Turns failed store and file operations into HTTP answers, with the raw error text kept for the
 * server log. The two functions for failed changes first settle which text applies, then test
 * whether the commit's outcome is unknown, and only then word a partial save or a refusal. That
 * order keeps a change that may exist from being reported as unsaved. The answer gets its cause
 * from memory::failure_cause, while outcome_unknown names no cause and leaves logging to its
 * callers.
 */
#include "gateway/src/server/store_refusal.hpp"

#include <string>

#include <fmt/format.h>

#include "common/work_scope.hpp"
#include "gateway/src/server/server_log.hpp"
#include "memory/database.hpp"

namespace qv::gateway {
namespace {

// The store's text for this answer: the one given, else what the request's scope noted.
std::string_view refused_store_text(std::string_view error) {
  if (!error.empty()) return error;
  // Consulted only when the caller passed no text; outside a scope the result is empty. The
  // returned view owns nothing, so its source must outlive its use.
  if (const WorkScope* scope = current_work_scope()) return scope->store_failure;
  return {};
}

// The store's text on one log line.
std::string refusal_log_line(std::string_view text) {
  // Works on a copy, as the answer is still built from the original text; "a\nb" is logged as "a
  // b".
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

Response outcome_unknown(std::string_view what) {
  return error_response(
      kOutcomeUnknownStatus,
      fmt::format(
          "The {} may have been saved: the database server stopped answering while it was being committed, "
          "and whether the server kept it is not known yet. Look for it before sending it again: once the "
          "server answers, the gateway learns what it kept and shows exactly that. A create sent again with "
          "the same Idempotency-Key header is made at most once.",
          what));
}

Response outcome_partial(std::string_view what, std::string_view error) {
  const std::string_view raw = refused_store_text(error);
  // An unknown outcome takes precedence over the partial wording, which claims that some of the
  // change is kept.
  if (memory::commit_outcome_unknown(raw)) {
    server_log()->warn("a change's outcome is not known what={} error={}", what, refusal_log_line(raw));
    return outcome_unknown(what);
  }
  server_log()->warn("a change was kept only in part what={} error={}", what, refusal_log_line(raw));
  return error_response(
      kOutcomeUnknownStatus,
      fmt::format("The {} may have been saved only in part: some of it is kept, and the database did not "
                  "take a commit that may have held the rest ({}), which was taken back. Look at what it "
                  "changes before sending it again.",
                  what, memory::failure_cause(raw)));
}

Response store_refused(std::string_view what, std::string_view error, std::string_view outcome) {
  const std::string_view raw = refused_store_text(error);
  // Must precede both 503 branches: they say the change was not saved, which cannot be claimed
  // while the commit is in doubt.
  if (memory::commit_outcome_unknown(raw)) {
    server_log()->warn("a change's outcome is not known what={} error={}", what, refusal_log_line(raw));
    return outcome_unknown(what);
  }
  // Neither the caller nor the scope supplied a text, so there is no cause to quote.
  if (raw.empty()) {
    server_log()->warn("a change was refused by the store what={}", what);
    return error_response(
        503, fmt::format("The {} was not saved: the database did not take it (the gateway's log says "
                         "why). {}",
                         what, outcome));
  }
  server_log()->warn("a change was refused by the store what={} error={}", what, refusal_log_line(raw));
  return error_response(
      503, fmt::format("The {} was not saved: {}. {}", what, memory::failure_cause(raw), outcome));
}

Response file_refused(std::string_view what, std::string_view error) {
  // Uses the given text alone: the scope's noted store failure is not consulted, so a database
  // error cannot be named as the cause of a file failure.
  server_log()->warn("a file was refused what={} error={}", what, refusal_log_line(error));
  return error_response(503,
                        fmt::format("The {} was not saved: {}. Nothing was kept; try again.", what,
                                    memory::failure_cause(error, "the gateway could not write its file")));
}

Response store_unreadable(std::string_view what, std::string_view error) {
  server_log()->warn("a read was refused by the store what={} error={}", what, refusal_log_line(error));
  return error_response(503, fmt::format("The {} could not be read: {}. Try again shortly.", what,
                                         memory::failure_cause(error, "the database did not answer")));
}

}  // namespace qv::gateway
