#pragma once
// The one form of an answer to a change the database did not take (or may have taken: its outcome not
// known), or to a read it could not serve:
// 503 {"error": …} saying in words what was not saved and why ("no space left on the disk", "the
// database server does not answer", …). The database's own text (statement, table, row id, driver
// message) goes to the log, never into the answer: the caller can act on the words, not on those.

#include <string_view>

#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {

// What the caller is told beside the cause when nothing of the change remains.
inline constexpr std::string_view kNothingChanged = "Nothing was changed; try again.";

// The status of an answer whose change may have been saved: the database server stopped answering
// as the change was committed and the gateway could not learn in time whether it kept it. Neither a
// 5xx (nothing changed) nor a 2xx (on disk): the caller must look before trying again.
inline constexpr int kOutcomeUnknownStatus = 409;

// 409 {"error": "The <what> may have been saved: …"}: the one wording of an outcome not known, saying
// how to check and when a retry is safe.
Response outcome_unknown(std::string_view what);

// 409 {"error": "The <what> may have been saved only in part: …"}: a change part of which is on disk
// while the database refused a commit that may have held the rest (taken back). Neither a 5xx nor a
// 2xx, as an outcome not known: the caller must look before trying again. `error` as for
// `store_refused`; one whose outcome is not known is answered by `outcome_unknown`.
Response outcome_partial(std::string_view what, std::string_view error);

// 503 "The <what> was not saved: <cause>. <outcome>". `error` is the store's error text; when it is
// empty, the cause the running request's scope noted (note_store_failure) is used, else the answer
// says the log has it. `outcome` says what became of the change (by default that nothing remains).
// An error saying the commit's outcome is not known (memory::commit_outcome_unknown) is answered by
// `outcome_unknown` instead: such a change is never answered as refused.
Response store_refused(std::string_view what, std::string_view error,
                       std::string_view outcome = kNothingChanged);

// 503 "The <what> was not saved: <cause>. Nothing was kept; try again." for a file the gateway could
// not write (a full disk, a folder it may not write to).
Response file_refused(std::string_view what, std::string_view error);

// 503 "The <what> could not be read: <cause>. Try again shortly." for a read the database did not
// serve: an outage is not an empty answer, nor a missing record.
Response store_unreadable(std::string_view what, std::string_view error);

}  // namespace qv::gateway
