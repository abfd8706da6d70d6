#pragma once
// A collection of the world kept in a table of its own, one row per record. It reads like a
// Guarded list, but a writer reaches the records only through an editor that notes every record it
// hands out for change, adds or removes; when the writer returns (the lock still held) the rows of
// those records are queued on the world's journal (row_journal.hpp), so no change can stay in memory
// only. Each record keeps a sequence number that orders its row: records pushed at the back take the
// next higher one, records pushed at the front the next lower one, and a changed record keeps its
// own, so rows read back in sequence order give the list in its order.
//
// Each queued row carries the record as it was before the change, so that a change the tables refused
// can be taken back (RowJournal::settle): the editor notes a record's old form when it first hands the
// record out.
//
// Records are told apart by their `id` (a map's rows by their key).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "gateway/src/state/row_journal.hpp"

namespace qv::gateway {

template <class T>
class DurableList;

// What start-up needs of a collection kept row by row, whatever its records.
class DurableCollection {
 public:
  virtual ~DurableCollection() = default;
  virtual const char* table() const = 0;
  // The rows that would make the table hold the collection as it stands.
  virtual std::vector<RowChange> rows_to_write() const = 0;
  // Makes the collection the rows read back, in their order; writes nothing. A row that does not read
  // as its record is left out: its id is named in `unreadable`, the first reason in `first_error`.
  struct Loaded {
    std::vector<std::string> unreadable;
    std::string first_error;
  };
  virtual Loaded load_rows(const std::vector<StoredRow>& rows) = 0;
};

// A record's compact JSON, as its row in a world table holds it, and the record read back from it
// (false, with the reason in `error`, when it does not read). Instantiated once for each record the
// world keeps row by row (world_rows.cpp).
template <class T>
std::string world_row_json(const T& record);
template <class T>
bool world_row_read(std::string_view data, T& out, std::string& error);
template <class T>
using RowDecode = bool (*)(std::string_view data, T& out, std::string& error);

// Hashes an id given as any string type, for look-ups without a copy.
struct RowIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};

// The list's rows and their sequence numbers, side by side, and where each id is: the sequence
// number of every record by its id. Sequence numbers rise along the list, so a record's place is a
// binary search away and stays right when records before it come or go.
template <class T>
struct DurableRows {
  std::vector<T> rows;
  std::vector<int64_t> seqs;
  int64_t low = 0;   // the lowest sequence number handed out
  int64_t high = 0;  // the highest
  std::unordered_multimap<std::string, int64_t, RowIdHash, std::equal_to<>> by_id;

  static constexpr size_t npos = static_cast<size_t>(-1);
  void index_all() {
    by_id.clear();
    by_id.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) by_id.emplace(rows[i].id, seqs[i]);
  }
  void index_add(const std::string& id, int64_t seq) { by_id.emplace(id, seq); }
  void index_drop(std::string_view id, int64_t seq) {
    auto [it, end] = by_id.equal_range(id);
    for (; it != end; ++it) {
      if (it->second == seq) {
        by_id.erase(it);
        return;
      }
    }
  }
  // The place of the first record with `id`, npos when there is none.
  size_t position_of(std::string_view id) const {
    auto [it, end] = by_id.equal_range(id);
    if (it == end) return npos;
    int64_t first = it->second;
    for (++it; it != end; ++it) first = std::min(first, it->second);
    auto at = std::lower_bound(seqs.begin(), seqs.end(), first);
    if (at != seqs.end() && *at == first) {
      const size_t i = static_cast<size_t>(at - seqs.begin());
      if (rows[i].id == id) return i;
    }
    // Only if the numbers were not in order after all: look the slow way rather than answer wrong.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == id) return i;
    }
    return npos;
  }
};

// What a writer of a durable list works through. Every way to change a record marks it: `at`,
// `find`, `find_if` and `update_if` hand out records for change, the pushes add, the erases remove.
// A reference handed out stays valid until the next push or erase, as with a vector.
template <class T>
class RowEditor {
 public:
  const std::vector<T>& rows() const { return in_.rows; }
  size_t size() const { return in_.rows.size(); }
  bool empty() const { return in_.rows.empty(); }
  const T& operator[](size_t i) const { return in_.rows[i]; }
  auto begin() const { return in_.rows.cbegin(); }
  auto end() const { return in_.rows.cend(); }

  // The record at `i`, for change.
  T& at(size_t i) {
    touched_.push_back(Touch{i, encode_(in_.rows[i]), in_.seqs[i], in_.rows[i].id});
    return in_.rows[i];
  }
  // Whether a record has this id; what it costs does not follow the list.
  bool contains(std::string_view id) const { return in_.position_of(id) != DurableRows<T>::npos; }
  // The record with this id, for change; nullptr when there is none.
  T* find(std::string_view id) {
    const size_t i = in_.position_of(id);
    return i == DurableRows<T>::npos ? nullptr : &at(i);
  }
  // The first record `pred` accepts, for change; nullptr when there is none.
  template <class P>
  T* find_if(P&& pred) {
    for (size_t i = 0; i < in_.rows.size(); ++i) {
      if (pred(std::as_const(in_.rows[i]))) return &at(i);
    }
    return nullptr;
  }
  // Calls `change(T&)` on every record; those for which it answers true are written.
  template <class F>
  size_t update_if(F&& change) {
    size_t changed = 0;
    for (size_t i = 0; i < in_.rows.size(); ++i) {
      T before = in_.rows[i];
      if (change(in_.rows[i])) {
        touched_.push_back(Touch{i, encode_(before), in_.seqs[i], before.id});
        ++changed;
      }
    }
    return changed;
  }

  T& push_back(T record) {
    in_.rows.push_back(std::move(record));
    in_.seqs.push_back(++in_.high);
    in_.index_add(in_.rows.back().id, in_.high);
    touched_.push_back(Touch{in_.rows.size() - 1, std::nullopt, 0, in_.rows.back().id});
    return in_.rows.back();
  }
  T& push_front(T record) {
    settle();  // positions move
    in_.rows.insert(in_.rows.begin(), std::move(record));
    in_.seqs.insert(in_.seqs.begin(), --in_.low);
    in_.index_add(in_.rows.front().id, in_.low);
    touched_.push_back(Touch{0, std::nullopt, 0, in_.rows.front().id});
    return in_.rows.front();
  }

  // Removes every record `pred` accepts; answers how many.
  template <class P>
  size_t erase_if(P&& pred) {
    settle();
    size_t kept = 0;
    const size_t before = in_.rows.size();
    for (size_t i = 0; i < before; ++i) {
      if (pred(std::as_const(in_.rows[i]))) {
        removed(in_.rows[i], in_.seqs[i]);
        continue;
      }
      if (kept != i) {
        in_.rows[kept] = std::move(in_.rows[i]);
        in_.seqs[kept] = in_.seqs[i];
      }
      ++kept;
    }
    in_.rows.resize(kept);
    in_.seqs.resize(kept);
    return before - kept;
  }
  // Removes the records with this id, found by the index: the look does not follow the list.
  bool erase(std::string_view id) {
    size_t i = in_.position_of(id);
    if (i == DurableRows<T>::npos) return false;
    settle();  // positions move
    do {
      removed(in_.rows[i], in_.seqs[i]);
      in_.rows.erase(in_.rows.begin() + static_cast<std::ptrdiff_t>(i));
      in_.seqs.erase(in_.seqs.begin() + static_cast<std::ptrdiff_t>(i));
      i = in_.position_of(id);
    } while (i != DurableRows<T>::npos);
    return true;
  }

 private:
  friend class DurableList<T>;
  using Encode = std::string (*)(const T&);
  RowEditor(DurableRows<T>& in, const char* table, Encode encode) : in_(in), table_(table), encode_(encode) {}

  // A record handed out for change, with its old form (none: it is new) and its id as first handed
  // out (a writer may change the id: the index follows).
  struct Touch {
    size_t index;
    std::optional<std::string> before;
    int64_t before_seq;
    std::string id;
  };
  // Turns what was noted so far into row changes, while positions still mean what they meant.
  void settle() {
    if (touched_.empty()) return;
    std::stable_sort(touched_.begin(), touched_.end(),
                     [](const Touch& a, const Touch& b) { return a.index < b.index; });
    touched_.erase(std::unique(touched_.begin(), touched_.end(),
                               [](const Touch& a, const Touch& b) { return a.index == b.index; }),
                   touched_.end());
    for (Touch& t : touched_) {
      if (t.index >= in_.rows.size()) continue;
      const size_t i = t.index;
      if (in_.rows[i].id != t.id) {
        in_.index_drop(t.id, in_.seqs[i]);
        in_.index_add(in_.rows[i].id, in_.seqs[i]);
      }
      changes_.push_back(RowChange{table_, in_.rows[i].id, in_.seqs[i], encode_(in_.rows[i]),
                                   std::move(t.before), t.before_seq});
    }
    touched_.clear();
  }
  // Changes queue in the order they were made, so a record removed and added again within one
  // write keeps its new row, and one changed and then removed has none.
  void removed(const T& record, int64_t seq) {
    in_.index_drop(record.id, seq);
    changes_.push_back(RowChange{table_, record.id, 0, std::nullopt, encode_(record), seq});
  }
  std::vector<RowChange> finish() {
    settle();
    return std::move(changes_);
  }

  DurableRows<T>& in_;
  const char* table_;
  Encode encode_;
  std::vector<Touch> touched_;
  std::vector<RowChange> changes_;
};

template <class T>
class DurableList final : public DurableCollection, private RowOwner {
 public:
  using value_type = std::vector<T>;
  using Encode = std::string (*)(const T&);

  DurableList(RowJournal& journal, const char* table)
      : journal_(&journal), table_(table), encode_(&world_row_json<T>), decode_(&world_row_read<T>) {
    journal.enroll(table, this);
    pending_ = &journal.pending_rows(table);
  }
  DurableList(const DurableList&) = delete;
  DurableList& operator=(const DurableList&) = delete;

  const char* table() const override { return table_; }

  template <class F>
  auto read(F&& f) const {
    return rows_.read([&](const DurableRows<T>& in) { return std::forward<F>(f)(in.rows); });
  }
  template <class F>
  auto read_versioned(F&& f) const {
    return rows_.read_versioned(
        [&](const DurableRows<T>& in, unsigned long long v) { return std::forward<F>(f)(in.rows, v); });
  }
  std::vector<T> copy() const {
    return rows_.read([](const DurableRows<T>& in) { return in.rows; });
  }
  // Whether a record has this id, and a copy of it; what they cost does not follow the list.
  bool contains(std::string_view id) const {
    return rows_.read([&](const DurableRows<T>& in) { return in.position_of(id) != DurableRows<T>::npos; });
  }
  std::optional<T> find_copy(std::string_view id) const {
    return rows_.read([&](const DurableRows<T>& in) -> std::optional<T> {
      const size_t i = in.position_of(id);
      if (i == DurableRows<T>::npos) return std::nullopt;
      return in.rows[i];
    });
  }
  unsigned long long version() const { return rows_.version(); }

  // ---- what other readers are shown: the records as their rows are committed ----
  // While a change of a record waits for its commit (queued, or in the commit in flight), its row is
  // shown as the table holds it: a record changed as before the change, one made not at all, one
  // removed still in its place. So no reader acts on a change the database may yet refuse, and none
  // waits for the database: the journal keeps the image of each pending row (`PendingRows`), and a
  // read looks up each record it shows there, under the list's read lock (a refusal puts the rows
  // back under the write lock, so the image and the record agree). Nothing pending: the records as
  // they are. The writer's own answer is made from its own copy, as before.

  // The committed records `keep` accepts, in list order.
  template <class P>
  std::vector<T> committed_where(P&& keep) const {
    return rows_.read([&](const DurableRows<T>& in) {
      std::vector<T> out;
      if (pending_->empty()) {
        for (const T& record : in.rows) {
          if (keep(record)) out.push_back(record);
        }
        return out;
      }
      std::vector<std::pair<int64_t, T>> gone = removed_pending(in);
      size_t g = 0;
      for (size_t i = 0; i < in.rows.size(); ++i) {
        for (; g < gone.size() && gone[g].first < in.seqs[i]; ++g) {
          if (keep(std::as_const(gone[g].second))) out.push_back(std::move(gone[g].second));
        }
        std::optional<T> shown = committed_of(in.rows[i]);
        if (shown && keep(std::as_const(*shown))) out.push_back(std::move(*shown));
      }
      for (; g < gone.size(); ++g) {
        if (keep(std::as_const(gone[g].second))) out.push_back(std::move(gone[g].second));
      }
      return out;
    });
  }
  // Runs `f(rows, committed)` under the read lock, for a reader that walks the list its own way:
  // `committed(record)` is the record as committed (none: its making is not). Records removed and
  // not yet committed are not in `rows`.
  template <class F>
  auto read_committed(F&& f) const {
    return rows_.read([&](const DurableRows<T>& in) {
      const auto committed = [&](const T& live) -> std::optional<T> {
        return pending_->empty() ? std::optional<T>(live) : committed_of(live);
      };
      return std::forward<F>(f)(in.rows, committed);
    });
  }
  std::vector<T> committed_copy() const {
    return committed_where([](const T&) { return true; });
  }
  // The committed record with this id; what it costs does not follow the list.
  std::optional<T> committed_find(std::string_view id) const {
    return rows_.read([&](const DurableRows<T>& in) -> std::optional<T> {
      const size_t i = in.position_of(id);
      if (i != DurableRows<T>::npos)
        return pending_->empty() ? std::optional<T>(in.rows[i]) : committed_of(in.rows[i]);
      if (pending_->empty()) return std::nullopt;
      std::optional<std::string> data = pending_->with(
          id, [](const PendingRows::Image* image) { return image ? image->data : std::nullopt; });
      return data ? decoded(*data) : std::nullopt;
    });
  }

  // Runs `f(RowEditor<T>&)` under the exclusive lock, then queues the rows it changed. Answers what
  // `f` answers. A writer that throws has its changes so far queued all the same. What it costs
  // follows the records it touches, not the list.
  template <class F>
  auto write(F&& f) {
    static_assert(std::is_invocable_v<F&, RowEditor<T>&>,
                  "a writer takes the editor; one that rewrites the whole list asks for rewrite_all");
    return write_edited(std::forward<F>(f));
  }

  // Runs `f(std::vector<T>&)`, which may change anything: every record is then written, the rows of
  // the ids it removed deleted, and the records numbered afresh in their order. That costs the whole
  // list (twice: the old form of every record is kept to take a refused rewrite back), so it is for
  // short lists and rare rewrites.
  template <class F>
  auto rewrite_all(F&& f) {
    return rows_.write([&](DurableRows<T>& in) {
      struct Queue {
        DurableList& self;
        DurableRows<T>& in;
        std::map<std::string, std::pair<std::string, int64_t>, std::less<>> before;
        ~Queue() {
          self.journal_->queue(self.rewrite(in, before));
          in.index_all();
        }
      } queue{*this, in, images_of(in)};
      return std::forward<F>(f)(in.rows);
    });
  }

 private:
  using Images = std::map<std::string, std::pair<std::string, int64_t>, std::less<>>;
  Images images_of(const DurableRows<T>& in) const {
    Images images;
    for (size_t i = 0; i < in.rows.size(); ++i)
      images.insert_or_assign(in.rows[i].id, std::pair{encode_(in.rows[i]), in.seqs[i]});
    return images;
  }
  // The rows that make the table hold `in` whole after a writer changed it freely.
  std::vector<RowChange> rewrite(DurableRows<T>& in, Images& before) {
    std::vector<RowChange> out;
    in.seqs.resize(in.rows.size());
    in.low = 0;
    in.high = 0;
    for (size_t i = 0; i < in.rows.size(); ++i) {
      in.seqs[i] = ++in.high;
      RowChange change{table_, in.rows[i].id, in.seqs[i], encode_(in.rows[i])};
      if (auto it = before.find(in.rows[i].id); it != before.end()) {
        change.before = std::move(it->second.first);
        change.before_seq = it->second.second;
        before.erase(it);
      }
      out.push_back(std::move(change));
    }
    // What is left was removed.
    for (auto& [id, image] : before)
      out.push_back(RowChange{table_, id, 0, std::nullopt, std::move(image.first), image.second});
    return out;
  }

  std::optional<T> decoded(const std::string& data) const {
    T record{};
    std::string error;
    if (!decode_(data, record, error)) return std::nullopt;  // its own encoding: reads back
    return record;
  }
  // `live` as its row is committed (none: its making is not). Under the list's read lock.
  std::optional<T> committed_of(const T& live) const {
    std::optional<std::optional<std::string>> image = pending_->with(
        live.id, [](const PendingRows::Image* found) -> std::optional<std::optional<std::string>> {
          if (!found) return std::nullopt;
          return found->data;
        });
    if (!image) return live;
    if (!*image) return std::nullopt;
    std::optional<T> record = decoded(**image);
    return record ? record : std::optional<T>(live);
  }
  // The records removed whose removal is not committed, by their place (sequence number) in the list.
  std::vector<std::pair<int64_t, T>> removed_pending(const DurableRows<T>& in) const {
    std::vector<std::pair<int64_t, std::string>> images;
    pending_->each([&](std::string_view id, const PendingRows::Image& image) {
      if (image.data && in.position_of(id) == DurableRows<T>::npos)
        images.emplace_back(image.seq, *image.data);
    });
    std::vector<std::pair<int64_t, T>> gone;
    for (auto& [seq, data] : images) {
      if (std::optional<T> record = decoded(data)) gone.emplace_back(seq, std::move(*record));
    }
    std::stable_sort(gone.begin(), gone.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return gone;
  }

  // Puts the rows a refused commit held back as they were, newest change first.
  void undo_refused() override {
    rows_.write([&](DurableRows<T>& in) { restore_all(in, journal_->take_queued(table_)); });
  }
  void put_stored(const std::vector<RowChange>& rows) override {
    rows_.write([&](DurableRows<T>& in) { restore_all(in, rows); });
  }
  void restore_all(DurableRows<T>& in, const std::vector<RowChange>& refused) {
    for (auto it = refused.rbegin(); it != refused.rend(); ++it) restore(in, *it);
    if (!std::is_sorted(in.seqs.begin(), in.seqs.end())) {
      std::vector<size_t> order(in.rows.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return in.seqs[a] < in.seqs[b]; });
      std::vector<T> rows;
      std::vector<int64_t> seqs;
      rows.reserve(order.size());
      seqs.reserve(order.size());
      for (size_t i : order) {
        rows.push_back(std::move(in.rows[i]));
        seqs.push_back(in.seqs[i]);
      }
      in.rows = std::move(rows);
      in.seqs = std::move(seqs);
    }
    // Numbers handed out stay handed out: a later push must not take one a restored row holds.
    for (int64_t s : in.seqs) {
      in.low = std::min(in.low, s);
      in.high = std::max(in.high, s);
    }
    in.index_all();
  }
  void restore(DurableRows<T>& in, const RowChange& change) {
    size_t at = in.rows.size();
    for (size_t i = 0; i < in.rows.size(); ++i) {
      if (in.rows[i].id == change.id) {
        at = i;
        break;
      }
    }
    if (!change.before) {
      if (at < in.rows.size()) {
        in.rows.erase(in.rows.begin() + static_cast<std::ptrdiff_t>(at));
        in.seqs.erase(in.seqs.begin() + static_cast<std::ptrdiff_t>(at));
      }
      return;
    }
    T record{};
    std::string error;
    if (!decode_(*change.before, record, error)) return;  // its own encoding: reads back
    if (at < in.rows.size()) {
      in.rows[at] = std::move(record);
      in.seqs[at] = change.before_seq;
      return;
    }
    auto pos = std::upper_bound(in.seqs.begin(), in.seqs.end(), change.before_seq);
    const auto offset = pos - in.seqs.begin();
    in.seqs.insert(pos, change.before_seq);
    in.rows.insert(in.rows.begin() + offset, std::move(record));
  }
  template <class F>
  auto write_edited(F&& f) {
    return rows_.write([&](DurableRows<T>& in) {
      RowEditor<T> editor(in, table_, encode_);
      struct Queue {
        RowEditor<T>& editor;
        RowJournal& journal;
        ~Queue() { journal.queue(editor.finish()); }
      } queue{editor, *journal_};
      return std::forward<F>(f)(editor);
    });
  }

 public:
  // Keeps the shared lock for as long as the hold lives (see Guarded::hold_read).
  class ReadHold {
   public:
    const std::vector<T>& operator*() const { return (*hold_).rows; }
    const std::vector<T>* operator->() const { return &(*hold_).rows; }

   private:
    friend class DurableList;
    explicit ReadHold(typename Guarded<DurableRows<T>>::ReadHold hold) : hold_(std::move(hold)) {}
    typename Guarded<DurableRows<T>>::ReadHold hold_;
  };
  ReadHold hold_read() const { return ReadHold(rows_.hold_read()); }

  // ---- start-up ----

  // The list as its rows were read back, with their sequence numbers, in that order. Writes nothing.
  void load(std::vector<T> rows, std::vector<int64_t> seqs) {
    rows_.write([&](DurableRows<T>& in) {
      in.rows = std::move(rows);
      in.seqs = std::move(seqs);
      in.seqs.resize(in.rows.size(), 0);
      in.low = 0;
      in.high = 0;
      for (int64_t s : in.seqs) {
        in.low = std::min(in.low, s);
        in.high = std::max(in.high, s);
      }
      in.index_all();
    });
  }
  // The list from somewhere other than its table (an older snapshot, a seed), numbered in order.
  // Writes nothing; `rows_to_write` gives the rows that would make the table hold it.
  void assign_unwritten(std::vector<T> rows) {
    std::vector<int64_t> seqs(rows.size());
    for (size_t i = 0; i < seqs.size(); ++i) seqs[i] = static_cast<int64_t>(i) + 1;
    load(std::move(rows), std::move(seqs));
  }
  std::vector<RowChange> rows_to_write() const override {
    return rows_.read([&](const DurableRows<T>& in) {
      std::vector<RowChange> out;
      out.reserve(in.rows.size());
      for (size_t i = 0; i < in.rows.size(); ++i)
        out.push_back(RowChange{table_, in.rows[i].id, in.seqs[i], encode_(in.rows[i])});
      return out;
    });
  }
  Loaded load_rows(const std::vector<StoredRow>& stored) override {
    Loaded loaded;
    std::vector<T> rows;
    std::vector<int64_t> seqs;
    rows.reserve(stored.size());
    seqs.reserve(stored.size());
    std::string error;
    for (const auto& row : stored) {
      T record{};
      if (!decode_(row.data, record, error)) {
        if (loaded.unreadable.empty()) loaded.first_error = error;
        loaded.unreadable.push_back(row.id);
        continue;
      }
      rows.push_back(std::move(record));
      seqs.push_back(row.seq);
    }
    load(std::move(rows), std::move(seqs));
    return loaded;
  }

 private:
  RowJournal* journal_;
  const char* table_;
  Encode encode_;
  RowDecode<T> decode_;
  const PendingRows* pending_ = nullptr;
  Guarded<DurableRows<T>> rows_;
};

// What a writer of a durable map works through: every key it looks up for change or sets has its row
// written. A writer that removes keys takes the map itself (DurableMap::write).
template <class V>
class MapEditor {
 public:
  using Map = std::map<std::string, V>;
  const Map& rows() const { return map_; }
  bool contains(const std::string& key) const { return map_.contains(key); }

  // The value of `key`, made when absent, for change.
  V& operator[](const std::string& key) {
    note(key);
    return map_[key];
  }
  V& set(const std::string& key, V value) {
    note(key);
    return map_.insert_or_assign(key, std::move(value)).first->second;
  }
  // `set`, the row ordered by `seq` (a map whose rows are found by something of their own, such as
  // their age, through the table's index on it); rows set otherwise have 0.
  V& set(const std::string& key, V value, int64_t seq) {
    seqs_.insert_or_assign(key, seq);
    return set(key, std::move(value));
  }
  // Removes `key`; its row is deleted. False when it was absent.
  bool erase(const std::string& key) {
    if (!map_.contains(key)) return false;
    note(key);
    map_.erase(key);
    return true;
  }

 private:
  template <class>
  friend class DurableMap;
  using Encode = std::string (*)(const V&);
  MapEditor(Map& map, const char* table, Encode encode) : map_(map), table_(table), encode_(encode) {}

  // The value's old form as first touched (none: the key was absent).
  void note(const std::string& key) {
    if (touched_.contains(key)) return;
    auto it = map_.find(key);
    touched_.emplace(key, it == map_.end() ? std::nullopt : std::optional<std::string>(encode_(it->second)));
  }
  std::vector<RowChange> finish() {
    std::vector<RowChange> out;
    out.reserve(touched_.size());
    for (auto& [key, before] : touched_) {
      auto it = map_.find(key);
      RowChange change{table_, key, 0, std::nullopt, std::move(before), 0};
      if (it != map_.end()) change.data = encode_(it->second);
      if (auto seq = seqs_.find(key); seq != seqs_.end() && change.data) change.seq = seq->second;
      out.push_back(std::move(change));
    }
    return out;
  }

  Map& map_;
  const char* table_;
  Encode encode_;
  std::map<std::string, std::optional<std::string>, std::less<>> touched_;
  std::map<std::string, int64_t, std::less<>> seqs_;
};

template <class V>
class DurableMap final : public DurableCollection, private RowOwner {
 public:
  using Map = std::map<std::string, V>;
  using value_type = Map;
  using Encode = std::string (*)(const V&);

  DurableMap(RowJournal& journal, const char* table)
      : journal_(&journal), table_(table), encode_(&world_row_json<V>), decode_(&world_row_read<V>) {
    journal.enroll(table, this);
    pending_ = &journal.pending_rows(table);
  }
  DurableMap(const DurableMap&) = delete;
  DurableMap& operator=(const DurableMap&) = delete;

  const char* table() const override { return table_; }

  template <class F>
  auto read(F&& f) const {
    return map_.read(std::forward<F>(f));
  }
  template <class F>
  auto read_versioned(F&& f) const {
    return map_.read_versioned(std::forward<F>(f));
  }
  Map copy() const { return map_.copy(); }
  unsigned long long version() const { return map_.version(); }

  // What other readers are shown, as DurableList's `committed_copy`: each key as its row is
  // committed (a value changed as before, a key set anew absent, one removed still there). What it
  // costs beyond `copy` follows the rows pending.
  Map committed_copy() const {
    return map_.read([&](const Map& live) {
      Map out = live;
      if (pending_->empty()) return out;
      pending_->each([&](std::string_view key, const PendingRows::Image& image) {
        const std::string k(key);
        if (!image.data) {
          out.erase(k);
          return;
        }
        V value{};
        std::string error;
        if (decode_(*image.data, value, error)) out.insert_or_assign(k, std::move(value));
      });
      return out;
    });
  }
  // The committed value of `key` (none: absent, or set anew and not yet committed).
  std::optional<V> committed_find(const std::string& key) const {
    return map_.read([&](const Map& live) -> std::optional<V> {
      if (!pending_->empty()) {
        std::optional<std::optional<std::string>> image = pending_->with(
            key, [](const PendingRows::Image* found) -> std::optional<std::optional<std::string>> {
              if (!found) return std::nullopt;
              return found->data;
            });
        if (image) {
          if (!*image) return std::nullopt;
          V value{};
          std::string error;
          if (decode_(**image, value, error)) return value;
        }
      }
      auto it = live.find(key);
      if (it == live.end()) return std::nullopt;
      return it->second;
    });
  }

  // Runs `f(MapEditor<V>&)` under the exclusive lock, then queues the rows of the keys it touched.
  template <class F>
  auto write(F&& f) {
    static_assert(std::is_invocable_v<F&, MapEditor<V>&>,
                  "a writer takes the editor; one that removes keys asks for rewrite_all");
    return write_edited(std::forward<F>(f));
  }
  // Sets `key` to `value` as the table already holds it (another store's transaction wrote the row):
  // nothing is queued, and a later change of the key taken back returns to it.
  void keep_stored(const std::string& key, V value) {
    map_.write([&](Map& map) { map.insert_or_assign(key, std::move(value)); });
  }
  // Runs `f(Map&)`, which may change anything: every value is then written and the rows of the keys
  // it removed deleted (for short maps).
  template <class F>
  auto rewrite_all(F&& f) {
    return map_.write([&](Map& map) {
      struct Queue {
        DurableMap& self;
        Map& map;
        std::map<std::string, std::string, std::less<>> before;
        ~Queue() {
          std::vector<RowChange> out;
          for (const auto& [key, value] : map) {
            RowChange change{self.table_, key, 0, self.encode_(value)};
            if (auto it = before.find(key); it != before.end()) {
              change.before = std::move(it->second);
              before.erase(it);
            }
            out.push_back(std::move(change));
          }
          for (auto& [key, image] : before)
            out.push_back(RowChange{self.table_, key, 0, std::nullopt, std::move(image), 0});
          self.journal_->queue(std::move(out));
        }
      } queue{*this, map, images_of(map)};
      return std::forward<F>(f)(map);
    });
  }

 private:
  std::map<std::string, std::string, std::less<>> images_of(const Map& map) const {
    std::map<std::string, std::string, std::less<>> images;
    for (const auto& [key, value] : map) images.emplace(key, encode_(value));
    return images;
  }
  void undo_refused() override {
    map_.write([&](Map& map) { restore_all(map, journal_->take_queued(table_)); });
  }
  void put_stored(const std::vector<RowChange>& rows) override {
    map_.write([&](Map& map) { restore_all(map, rows); });
  }
  void restore_all(Map& map, const std::vector<RowChange>& refused) {
    for (auto it = refused.rbegin(); it != refused.rend(); ++it) {
      if (!it->before) {
        map.erase(it->id);
        continue;
      }
      V value{};
      std::string error;
      if (decode_(*it->before, value, error)) map.insert_or_assign(it->id, std::move(value));
    }
  }
  template <class F>
  auto write_edited(F&& f) {
    return map_.write([&](Map& map) {
      MapEditor<V> editor(map, table_, encode_);
      struct Queue {
        MapEditor<V>& editor;
        RowJournal& journal;
        ~Queue() { journal.queue(editor.finish()); }
      } queue{editor, *journal_};
      return std::forward<F>(f)(editor);
    });
  }

 public:
  using ReadHold = typename Guarded<Map>::ReadHold;
  ReadHold hold_read() const { return map_.hold_read(); }

  // ---- start-up (see DurableList) ----
  void load(Map map) {
    map_.write([&](Map& m) { m = std::move(map); });
  }
  void assign_unwritten(Map map) { load(std::move(map)); }
  std::vector<RowChange> rows_to_write() const override {
    return map_.read([&](const Map& m) {
      std::vector<RowChange> out;
      out.reserve(m.size());
      for (const auto& [key, value] : m) out.push_back(RowChange{table_, key, 0, encode_(value)});
      return out;
    });
  }
  Loaded load_rows(const std::vector<StoredRow>& stored) override {
    Loaded loaded;
    Map values;
    std::string error;
    for (const auto& row : stored) {
      V value{};
      if (!decode_(row.data, value, error)) {
        if (loaded.unreadable.empty()) loaded.first_error = error;
        loaded.unreadable.push_back(row.id);
        continue;
      }
      values.insert_or_assign(row.id, std::move(value));
    }
    load(std::move(values));
    return loaded;
  }

 private:
  RowJournal* journal_;
  const char* table_;
  Encode encode_;
  RowDecode<V> decode_;
  const PendingRows* pending_ = nullptr;
  Guarded<Map> map_;
};

}  // namespace qv::gateway
