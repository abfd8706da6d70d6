#pragma once
// The snapshot text straight from the live world. Saving a large world must not copy it whole under
// its locks, nor write it again when nothing in it changed. The functions below read a list
// collection one record at a time (see visit_rows) and digest what they read: a list's digest folds
// the digests of its records' compact JSON in order, any other collection's is the digest of its
// compact JSON. They do blocking work. The text's format is the snapshot document's
// (control_state_snapshot.hpp).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

// A list's digest, folded record by record from each record's compact JSON, in order.
class ListDigest {
 public:
  void add(std::string_view record_json);
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0x51a7c0de5eedULL;
};

// The operator feed as read under its own asynchronous lock, with its version: the one collection
// the synchronous readers below cannot lock themselves.
struct FeedCopy {
  unsigned long long version = 0;
  std::vector<OperatorFeedEvent> events;
};
boost::asio::awaitable<FeedCopy> copy_feed(const ControlState& world);

// `tasks_in_table`, below: the task table keeps the tasks, and the snapshot leaves them out (its
// `tasks` is []); the tasks' version then carries a mark of its own, so that a copy saved with the
// tasks never passes for one saved without them, or the other way round.

// Each collection's version now (the feed's is `feed`'s).
std::array<unsigned long long, kWorldCollections> world_versions(const ControlState& world,
                                                                 const FeedCopy& feed,
                                                                 bool tasks_in_table = false);

// The world's print now. A collection whose version some print in `known` holds takes that print's
// digest (the content is the one that print was made from), as does one whose digest the world
// knows (ControlState::known_digest); any other is read and digested, and the world told.
WorldPrint current_print(const ControlState& world, const FeedCopy& feed,
                         const std::vector<const WorldPrint*>& known, bool tasks_in_table = false);

// The snapshot text of the world as it stands: its pretty form when asked, its compact form when
// asked (each byte for byte what `snapshot_to_json` makes of a snapshot holding what was read), and
// the print of what it holds. Nothing changed before `began` is missing from it. The `reserve`
// sizes, the caller's guess of each form's length, spare copying the text as it grows.
struct WorldText {
  std::string pretty;
  std::string compact;
  WorldPrint print;
  Timestamp began{};
};
WorldText world_text(const ControlState& world, const FeedCopy& feed, bool pretty, bool compact,
                     size_t pretty_reserve = 0, size_t compact_reserve = 0, bool tasks_in_table = false);

}  // namespace qv::gateway
