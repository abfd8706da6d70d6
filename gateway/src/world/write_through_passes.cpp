// The whole-list passes of write_through.hpp: each writes the rows that do not hold their records.
#include "gateway/src/world/write_through.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <boost/asio/thread_pool.hpp>

#include "common/digest.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/state/world_text.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/row_writes.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using row_writes::note_taking;

// What one look over a list of the world found.
struct ListScan {
  std::vector<RowRef> changed;        // records whose rows do not hold them
  std::unordered_set<uint64_t> seen;  // the keys of the ids seen, when the table is pruned
  bool whole = true;     // false: the list was reshaped under the look, which may have missed records
  bool partial = false;  // only the records changed since the last clean look were looked at
};

// Reads the list one record at a time, digesting each record's compact JSON and asking the ledger
// whether its row holds it. The list's digest, the snapshot's for this collection, is left with the
// world under `version` (the list's before the look), so the snapshot step need not read it again.
template <class T>
ListScan scan_list(const ControlState& world, const Guarded<std::vector<T>>& list, unsigned long long version,
                   const RowLedger& ledger, bool keep_seen) {
  ListScan scan;
  std::string text;
  size_t position = 0;
  ListDigest digest;
  scan.whole = visit_rows(list, [&](const T& record) {
    text.clear();
    json::JsonWriter writer(text);
    json::write(writer, record);
    digest.add(text);
    if (!ledger.holds(record.id, digest_text(text))) scan.changed.push_back({record.id, position});
    if (keep_seen) scan.seen.insert(RowLedger::key_of(record.id));
    ++position;
  });
  if (scan.whole) world.remember_digest(version, digest.value());
  return scan;
}

// The look of a pass that follows what changed since the last look that found nothing to write
// (`mark`): the records at the positions the list's noted writes changed or added since then, and
// those whose rows the ledger heard of since then (a row written from a copy the list no longer
// holds). The rest are as they were when their rows held them. None when that cannot be told: a write
// to the list that did not note what it did, a row read back, a ledger note older than it keeps, or
// a row noted whose record the list lacks (only a whole look may prune it).
template <class T>
std::optional<ListScan> scan_changes(const Guarded<std::vector<T>>& list, const RowLedger& ledger,
                                     const CleanMark& mark) {
  std::optional<std::vector<std::string>> noted = ledger.noted_since(mark.generation);
  if (!noted) return std::nullopt;
  using List = Guarded<std::vector<T>>;
  std::optional<std::vector<size_t>> positions =
      list.read_indexed([&](const std::vector<T>& records, unsigned long long, const ListJournal& journal,
                            const auto& find) -> std::optional<std::vector<size_t>> {
        std::optional<ListChanges> changes = journal.since(mark.version, records.size());
        if (!changes) return std::nullopt;
        std::vector<size_t> at = std::move(changes->changed);
        for (size_t p = changes->appended_from; p < records.size(); ++p) at.push_back(p);
        for (const std::string& id : *noted) {
          const size_t p = find(id);
          if (p == List::npos) return std::nullopt;
          at.push_back(p);
        }
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        return at;
      });
  if (!positions) return std::nullopt;
  ListScan scan;
  scan.partial = true;
  std::string text;
  // A few records under the lock at a time: a writer waits for no more than their encoding.
  constexpr size_t kPerHold = 64;
  for (size_t from = 0; from < positions->size() && scan.whole; from += kPerHold) {
    const size_t to = std::min(positions->size(), from + kPerHold);
    list.read([&](const std::vector<T>& records) {
      for (size_t k = from; k < to; ++k) {
        const size_t p = (*positions)[k];
        // Moved under the look: only a write that did not note itself moves records, and the next
        // pass then looks at the whole list.
        if (p >= records.size()) {
          scan.whole = false;
          return;
        }
        text.clear();
        json::JsonWriter writer(text);
        json::write(writer, records[p]);
        if (!ledger.holds(records[p].id, digest_text(text))) scan.changed.push_back({records[p].id, p});
      }
    });
  }
  return scan;
}

// The record `ref` names as the list holds it now: at the position the pass saw it when it is still
// there, else the last record with its id; none when it is gone. What the row takes of the changes
// held for it is noted under the list's lock, so that a take-back after it knows.
template <class T>
std::optional<T> current_record(const ControlState& world, const Guarded<std::vector<T>>& list,
                                const RowRef& ref, RowTakings& takings) {
  return list.read([&](const std::vector<T>& records) -> std::optional<T> {
    const T* found = nullptr;
    if (ref.position < records.size() && records[ref.position].id == ref.id) {
      found = &records[ref.position];
    } else {
      for (auto r = records.rbegin(); r != records.rend() && !found; ++r) {
        if (r->id == ref.id) found = &*r;
      }
    }
    if (!found) return std::nullopt;
    note_taking(takings, world, *found, true);
    return *found;
  });
}

template <class T>
bool holds_id(const Guarded<std::vector<T>>& list, const std::string& id) {
  return list.read([&](const std::vector<T>& records) {
    for (const auto& r : records) {
      if (r.id == id) return true;
    }
    return false;
  });
}

// One pass of a list over its store: see write_through.hpp. `kPrune`: rows of records gone from the
// list are deleted.
template <bool kPrune, class T, class Store>
asio::awaitable<Status> sync_list(const ControlState& world, const Guarded<std::vector<T>>& list,
                                  Store& store, PassRounds rounds) {
  ListSync& sync = store.sync();
  const int looks = rounds == PassRounds::One ? 1 : 4;
  Status outcome;
  for (int look = 0; look < looks; ++look) {
    const CleanMark before{list.version(), sync.ledger.generation()};
    if (sync.clean.copy() == std::optional<CleanMark>(before)) co_return outcome;

    const std::optional<CleanMark> last_clean = sync.clean.copy();
    std::function<Result<ListScan>()> scan_job = [&world, &list, &sync, &before,
                                                  &last_clean]() -> Result<ListScan> {
      if (last_clean) {
        if (std::optional<ListScan> changes = scan_changes(list, sync.ledger, *last_clean))
          return std::move(*changes);
      }
      return scan_list(world, list, before.version, sync.ledger, kPrune);
    };
    // Reading a large list is slow enough to keep off the coroutine threads.
    Result<ListScan> scan = co_await run_blocking_or_inline(world.file_pool.load(), std::move(scan_job));
    if (!scan) co_return fail(std::move(scan.error()));

    Status written;
    if (!scan->changed.empty()) {
      RowTakings takings;
      std::function<std::optional<T>(const RowRef&)> current = [&world, &list, &takings](const RowRef& ref) {
        return current_record(world, list, ref, takings);
      };
      written = co_await store.write_rows(std::move(scan->changed), std::move(current));
      takings.settle(static_cast<bool>(written), [&sync](const std::string& id, uint64_t digest) {
        return sync.ledger.holds(id, digest);
      });
    }
    Status pruned;
    if constexpr (kPrune) {
      // A look at the changes alone saw no record leave the list (that is a write that does not
      // note itself), so there is nothing to prune.
      if (scan->whole && !scan->partial && sync.ledger.knows_beyond(scan->seen)) {
        std::function<bool(const std::string&)> in_world = [&list](const std::string& id) {
          return holds_id(list, id);
        };
        pruned = co_await store.prune(std::move(scan->seen), std::move(in_world));
      }
    }
    outcome = !written ? written : pruned;
    if (outcome && scan->whole) sync.clean.write([&](auto& mark) { mark = before; });
    if (!outcome) co_return outcome;
    // Settled when nothing was written to the list during the look; else another look catches what
    // changed after it passed.
    if (scan->whole && list.version() == before.version) co_return outcome;
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<Status> sync_tasks_to_store(ControlState& world, const WorldServices& services,
                                            PassRounds rounds) {
  auto store = services.tasks;
  if (!store) co_return Status{};
  Status outcome = co_await sync_list<false>(world, world.tasks, *store, rounds);
  // While the table is behind the list, the snapshot carries the tasks again.
  store->set_behind(!outcome);
  co_return outcome;
}

asio::awaitable<Status> sync_entities_to_store(ControlState& world, const WorldServices& services,
                                               PassRounds rounds) {
  auto store = services.entities;
  if (!store) co_return Status{};
  co_return co_await sync_list<true>(world, world.entities, *store, rounds);
}

asio::awaitable<Status> sync_missions_to_store(ControlState& world, const WorldServices& services,
                                               PassRounds rounds) {
  auto store = services.missions;
  if (!store) co_return Status{};
  co_return co_await sync_list<true>(world, world.missions, *store, rounds);
}

}  // namespace qv::gateway
