#pragma once
// The layer that keeps a change's answer behind its commit: once a handler of a method that may
// change something (anything but GET and HEAD) has answered, the world's queued row changes are
// committed before the answer leaves. When the commit fails, the changes it refused are taken back
// (RowJournal::settle) before the answer, which is then 503 {"error": …} naming the cause: a 2xx
// means on disk, a 5xx means nothing changed. A request that began while a refusal was being
// settled and queued something is answered the same way, since some of what it queued may be among
// what was taken back. A request part of whose change is on disk all the same (a row a store of its
// own committed, or rows of its own an earlier commit took) is answered 409 "may have been saved
// only in part" (outcome_partial) instead: the journal cannot take that part back. A refused change
// that another change's row took with it is taken off that row first; when that fails the answer is
// 409 "may have been saved", as the refused value may be on disk.
//
// While more changes wait for a commit than the database can be expected to catch up with soon, a
// change is refused at once (503) instead of queued.

#include <cstddef>
#include <memory>
#include <string>

#include "gateway/src/server/router.hpp"

namespace qv::gateway {

class ControlState;
struct WorldServices;

// More queued rows than this: the database is far behind, new changes are refused.
inline constexpr size_t kJournalBacklogLimit = 50'000;

// A layer that passes every request through when `world` is null. `services` write the rows a refused
// change reached through another's write again before the refusal is answered
// (world/held_in_rows.hpp); null: there are none.
Middleware durable_layer(std::shared_ptr<ControlState> world,
                         std::shared_ptr<const WorldServices> services = nullptr);

// The 503 answer for a change that was not saved, naming the cause in plain words.
Response not_saved_answer(std::string_view error);

}  // namespace qv::gateway
