#pragma once
// Which held changes reached a row through another's write. A row is written from its record as the
// world holds it when the database writes it, so the write carries every change held for that record
// at that moment, other requests' included (their holds only hide them from readers). A change that
// is then refused is taken back in memory, but its value is on disk in the other's row: a restart, or
// a cut before the next pass, would bring back a change that was answered "Nothing was changed".
//
// So a write notes what it took (`RowTaking`: the newest change held for the record when it composed
// the row) and, once it has its outcome, whether the row kept it. A refusal whose change a write took
// that committed, or that is still under way, asks for the row to be made again from the world
// (`ask_row_restore`): written as the record now stands, or deleted when the refused change made the
// record. Whoever answers the refusal writes them (`restore_refused_rows`) before it answers, so that
// the answer is true: a 5xx only once the refused value is off the disk.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/pending_changes.hpp"

namespace qv::gateway {

class ControlState;
struct WorldServices;

enum class RowKind { Task, Entity, Mission };

// One write's taking of the changes held for one record.
struct RowTaking {
  const void* list = nullptr;  // the PendingChanges the holds live in
  std::string id;
  uint64_t upto = 0;  // the newest change number held when the row was composed
};

namespace held_rows {

// Notes that a write composes `id`'s row while `upto` is the newest change held for it. What is known
// of records of the list with no change held any more (`held` says) is forgotten first: what is kept
// follows the changes held, not the list.
RowTaking taking(const void* list, std::string id, uint64_t upto,
                 const std::function<bool(const std::string&)>& held);
// The write's outcome: whether the row it composed was committed.
void taken(const RowTaking& taking, bool committed);
// Whether a write that took change `number` of `id` committed or is still under way.
bool reached(const void* list, const std::string& id, uint64_t number);

}  // namespace held_rows

// The taking of a row being composed now from `id`'s record, when a change of it is held: called
// where the write reads the record, under the list's read lock.
template <class T>
std::optional<RowTaking> note_row_taking(const PendingChanges<T>& pending, const std::string& id) {
  if (pending.empty()) return std::nullopt;
  using Change = typename PendingChanges<T>::Change;
  const uint64_t upto = pending.with(id, [](const std::vector<Change>* held) -> uint64_t {
    return held && !held->empty() ? held->back().number : 0;
  });
  if (upto == 0) return std::nullopt;
  return held_rows::taking(&pending, id, upto, [&pending](const std::string& other) {
    return pending.with(other, [](const std::vector<Change>* held) { return held && !held->empty(); });
  });
}

// What one write took of the changes held for the records it composed, told their outcome together.
class RowTakings {
 public:
  RowTakings() = default;
  RowTakings(const RowTakings&) = delete;
  RowTakings& operator=(const RowTakings&) = delete;
  // A write left before its outcome was told (its coroutine dropped) may have committed.
  ~RowTakings() { settle(true); }

  // `record` is being composed into a row now (under its list's lock). `digest` (asked only when a
  // change of it is held) names the row for the ledger, for a write that commits rows apart.
  template <class T>
  void note(const PendingChanges<T>& pending, const T& record, const std::function<uint64_t()>& digest = {}) {
    auto taking = note_row_taking(pending, record.id);
    if (!taking) return;
    const uint64_t named = digest ? digest() : 0;
    std::lock_guard lock(mutex_);
    taken_.emplace_back(std::move(*taking), named);
  }
  // The write answered: `committed` when all of it was. Else a row counts as kept when `kept(id,
  // digest)` says so (what the ledger holds), for a write that commits rows in several transactions.
  void settle(bool committed, const std::function<bool(const std::string&, uint64_t)>& kept = {});

 private:
  std::mutex mutex_;
  std::vector<std::pair<RowTaking, uint64_t>> taken_;
};

// Whether the change held for `after`'s record that left it as `after` (no `before`: the one that
// made it, when `made`) reached a row through a write that committed or is under way.
template <class T>
bool held_change_reached_row(const PendingChanges<T>& pending, const T& after, bool made = false) {
  if (pending.empty()) return false;
  using Change = typename PendingChanges<T>::Change;
  const uint64_t number = pending.with(after.id, [&](const std::vector<Change>* held) -> uint64_t {
    if (!held) return 0;
    for (const auto& c : *held) {
      if (made ? !c.before : c.after == after) return c.number;
    }
    return 0;
  });
  return number != 0 && held_rows::reached(&pending, after.id, number);
}

// Asks, in the running request's scope (or outside any, for the engine's own writers), that the row
// of `id` be made again from the world before the refusal is answered.
void ask_row_restore(RowKind kind, std::string id);

// Writes every row asked for in the running scope again from the world: the record as it stands, or
// the row deleted when the record is gone. The first failure: the refused value may then be on disk.
boost::asio::awaitable<Status> restore_refused_rows(const ControlState& world, const WorldServices& services);

}  // namespace qv::gateway
