#include "gateway/src/state/world_text.hpp"

#include <bitset>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/digest.hpp"
#include "gateway/src/state/control_state_snapshot_fields.hpp"

namespace qv::gateway {
namespace {

template <class G>
struct GuardedValue;
template <class T>
struct GuardedValue<Guarded<T>> {
  using type = T;
};
template <class T>
struct GuardedValue<AsyncGuarded<T>> {
  using type = T;
};
template <class T>
struct GuardedValue<DurableList<T>> {
  using type = std::vector<T>;
};
template <class V>
struct GuardedValue<DurableMap<V>> {
  using type = std::map<std::string, V>;
};

template <class G>
constexpr bool kDurableMember = false;
template <class T>
constexpr bool kDurableMember<DurableList<T>> = true;
template <class V>
constexpr bool kDurableMember<DurableMap<V>> = true;

template <class F>
struct FieldMember;
template <class R, class M>
struct FieldMember<json::Field<R, M>> {
  using type = M;
};

template <class T>
struct ListOf {
  using row = void;
};
template <class R>
struct ListOf<std::vector<R>> {
  using row = R;
};

// Records of a list told apart by their id can be read one at a time; the others are read whole.
template <class R>
concept RecordWithId = requires(const R& r) {
  { r.id } -> std::convertible_to<const std::string&>;
};

// The world's collections in the snapshot's order; the checks below keep the two in step.
constexpr auto kMembers = std::make_tuple(
    &ControlState::departments, &ControlState::tasks, &ControlState::entities, &ControlState::missions,
    &ControlState::llm_providers, &ControlState::llm_models, &ControlState::llm_mode,
    &ControlState::current_model_display, &ControlState::cloud_config, &ControlState::storage_backends,
    &ControlState::storage_items, &ControlState::orchestration_rules, &ControlState::agent_messages,
    &ControlState::agent_groups, &ControlState::agents, &ControlState::director_states,
    &ControlState::action_events, &ControlState::operator_feed, &ControlState::mission_metrics,
    &ControlState::routing_task_kind_overrides, &ControlState::routing_model_tier_overrides,
    &ControlState::entity_connections, &ControlState::entity_connection_sessions,
    &ControlState::entity_connection_events, &ControlState::approvals, &ControlState::entity_files,
    &ControlState::chat_attachments, &ControlState::raw_captures, &ControlState::external_agent_runs,
    &ControlState::verifications);

using SnapshotFields = std::remove_cvref_t<decltype(json::RecordFields<ControlStateSnapshot>::fields)>;
static_assert(std::tuple_size_v<SnapshotFields> == kWorldCollections);
static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(kMembers)>> == kWorldCollections);

template <size_t I>
using MemberType = std::remove_cvref_t<decltype(std::declval<const ControlState&>().*std::get<I>(kMembers))>;
template <size_t I>
using MemberValue = typename GuardedValue<MemberType<I>>::type;

template <size_t... I>
constexpr bool members_match_fields(std::index_sequence<I...>) {
  return (
      std::is_same_v<MemberValue<I>, typename FieldMember<std::tuple_element_t<I, SnapshotFields>>::type> &&
      ...);
}
static_assert(members_match_fields(std::make_index_sequence<kWorldCollections>{}),
              "the world's collections and the snapshot's fields must name the same types in the same order");

// While the task table keeps the tasks, the snapshot's `tasks` is saved as [] under the list's
// version with this bit set, so that a copy saved one way never passes for a copy saved the other.
constexpr size_t kTasksAt = 1;
static_assert(std::get<kTasksAt>(kMembers) == &ControlState::tasks);
constexpr size_t kMissionsAt = 3;
static_assert(std::get<kMissionsAt>(kMembers) == &ControlState::missions);
constexpr unsigned long long kKeptByTable = 1ULL << 63;

// The collections whose stores write every change through and read them back at start-up, though
// they keep the world's plain lists: the snapshot holds them empty, as it holds the durable ones.
constexpr std::array<size_t, 6> kWrittenThroughAt = {16, 17, 24, 26, 27, 29};
static_assert(std::get<16>(kMembers) == &ControlState::action_events);
static_assert(std::get<17>(kMembers) == &ControlState::operator_feed);
static_assert(std::get<24>(kMembers) == &ControlState::approvals);
static_assert(std::get<26>(kMembers) == &ControlState::chat_attachments);
static_assert(std::get<27>(kMembers) == &ControlState::raw_captures);
static_assert(std::get<29>(kMembers) == &ControlState::verifications);

template <size_t I>
constexpr bool kept_by_own_table() {
  if constexpr (kDurableMember<MemberType<I>>) {
    return true;
  } else {
    return std::find(kWrittenThroughAt.begin(), kWrittenThroughAt.end(), I) != kWrittenThroughAt.end();
  }
}
// The version a collection kept by its table shows: fixed, since what the snapshot holds of it
// never changes.
template <size_t I>
constexpr unsigned long long kept_version() {
  return kKeptByTable | (I + 1);
}

// Where the text of the collections goes; with neither form, only digests are made.
struct Output {
  json::JsonWriter* pretty = nullptr;
  std::string* compact = nullptr;
  std::string row;              // one record's compact JSON
  bool tasks_in_table = false;  // the tasks are left out
};

template <class R>
void put_row(const R& row, Output& out, ListDigest& digest, bool& first) {
  out.row.clear();
  json::JsonWriter w(out.row);
  json::write(w, row);
  digest.add(out.row);
  if (out.compact) {
    if (!first) out.compact->push_back(',');
    out.compact->append(out.row);
  }
  if (out.pretty) json::write(*out.pretty, row);
  first = false;
}

template <size_t I>
unsigned long long version_of(const ControlState& world, const FeedCopy& feed, bool tasks_in_table) {
  if constexpr (kept_by_own_table<I>()) {
    return kept_version<I>();
  } else if constexpr (std::is_same_v<MemberType<I>, AsyncGuarded<MemberValue<I>>>) {
    return feed.version;
  } else {
    const unsigned long long version = (world.*std::get<I>(kMembers)).version();
    if constexpr (I == kTasksAt) {
      if (tasks_in_table) return version | kKeptByTable;
    }
    if constexpr (I == kMissionsAt) {
      // Whatever the missions hold, the snapshot's [] stays the same.
      if (world.missions_in_table.load()) return kept_version<I>();
    }
    return version;
  }
}

// Collection I: its member in the text and its version and digest in `print`. `whole`: a list is
// copied whole under one hold of its lock. False when a list was reshaped while it was read a record
// at a time; what was put out of it is then no list.
template <size_t I>
bool put_collection(const ControlState& world, const FeedCopy& feed, Output& out, bool whole,
                    WorldPrint& print) {
  using M = MemberValue<I>;
  const auto& member = world.*std::get<I>(kMembers);
  const std::string_view key = std::get<I>(json::RecordFields<ControlStateSnapshot>::fields).key;
  if (out.pretty) out.pretty->key(key);
  if (out.compact) {
    if (I > 0) out.compact->push_back(',');
    out.compact->push_back('"');
    out.compact->append(key);
    out.compact->append("\":");
  }
  // A collection its table keeps: written empty, under the version that tells how it is kept.
  const auto put_kept = [&](unsigned long long version) {
    constexpr bool is_map = std::is_void_v<typename ListOf<M>::row>;
    if (out.pretty) {
      if (is_map) {
        out.pretty->begin_object();
        out.pretty->end_object();
      } else {
        out.pretty->begin_array();
        out.pretty->end_array();
      }
    }
    if (out.compact) out.compact->append(is_map ? "{}" : "[]");
    print.versions[I] = version;
    print.digests[I] = is_map ? digest_text("{}") : ListDigest{}.value();
    return true;
  };
  if constexpr (kept_by_own_table<I>()) {
    (void)member;
    return put_kept(kept_version<I>());
  }
  if constexpr (I == kMissionsAt) {
    if (world.missions_in_table.load()) return put_kept(kept_version<I>());
  }
  if constexpr (I == kTasksAt) {
    if (out.tasks_in_table) return put_kept(member.version() | kKeptByTable);
  }
  if constexpr (std::is_same_v<MemberType<I>, AsyncGuarded<M>>) {
    // The feed: read under its own lock by the caller.
    (void)member;
    ListDigest digest;
    bool first = true;
    if (out.pretty) out.pretty->begin_array();
    if (out.compact) out.compact->push_back('[');
    for (const auto& row : feed.events) put_row(row, out, digest, first);
    if (out.pretty) out.pretty->end_array();
    if (out.compact) out.compact->push_back(']');
    print.versions[I] = feed.version;
    print.digests[I] = digest.value();
    return true;
  } else if constexpr (!std::is_void_v<typename ListOf<M>::row>) {
    using R = typename ListOf<M>::row;
    ListDigest digest;
    bool first = true;
    if (out.pretty) out.pretty->begin_array();
    if (out.compact) out.compact->push_back('[');
    auto visit = [&](const R& row) { put_row(row, out, digest, first); };
    bool read = true;
    if constexpr (RecordWithId<R>) {
      if (!whole) {
        print.versions[I] = member.version();
        read = visit_rows(member, visit);
      }
    } else {
      whole = true;
    }
    if (whole) {
      auto [copy, version] =
          member.read_versioned([](const M& v, unsigned long long at) { return std::pair(v, at); });
      print.versions[I] = version;
      for (const auto& row : copy) visit(row);
    }
    if (!read) return false;
    if (out.pretty) out.pretty->end_array();
    if (out.compact) out.compact->push_back(']');
    print.digests[I] = digest.value();
    return true;
  } else {
    auto [copy, version] =
        member.read_versioned([](const M& v, unsigned long long at) { return std::pair(v, at); });
    out.row.clear();
    json::JsonWriter w(out.row);
    json::write(w, copy);
    if (out.compact) out.compact->append(out.row);
    if (out.pretty) json::write(*out.pretty, copy);
    print.versions[I] = version;
    print.digests[I] = digest_text(out.row);
    return true;
  }
}

template <class F>
void for_each_collection(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<size_t, I>{}), ...);
  }(std::make_index_sequence<kWorldCollections>{});
}

}  // namespace

void ListDigest::add(std::string_view record_json) {
  value_ = digest_combine(value_, digest_text(record_json));
}

boost::asio::awaitable<FeedCopy> copy_feed(const ControlState& world) {
  auto feed = co_await world.operator_feed.read();
  FeedCopy copy{world.operator_feed.version(), *feed};
  feed.unlock();
  co_return copy;
}

std::array<unsigned long long, kWorldCollections> world_versions(const ControlState& world,
                                                                 const FeedCopy& feed, bool tasks_in_table) {
  std::array<unsigned long long, kWorldCollections> versions{};
  for_each_collection([&](auto i) { versions[i] = version_of<i>(world, feed, tasks_in_table); });
  return versions;
}

WorldPrint current_print(const ControlState& world, const FeedCopy& feed,
                         const std::vector<const WorldPrint*>& known, bool tasks_in_table) {
  WorldPrint print;
  Output digests_only;
  digests_only.tasks_in_table = tasks_in_table;
  for_each_collection([&](auto i) {
    const unsigned long long version = version_of<i>(world, feed, tasks_in_table);
    for (const WorldPrint* k : known) {
      if (k && k->versions[i] == version) {
        print.versions[i] = version;
        print.digests[i] = k->digests[i];
        return;
      }
    }
    if (auto digest = world.known_digest(version)) {
      print.versions[i] = version;
      print.digests[i] = *digest;
      return;
    }
    if (!put_collection<i>(world, feed, digests_only, false, print)) {
      put_collection<i>(world, feed, digests_only, true, print);
    }
    world.remember_digest(print.versions[i], print.digests[i]);
  });
  return print;
}

WorldText world_text(const ControlState& world, const FeedCopy& feed, bool pretty, bool compact,
                     size_t pretty_reserve, size_t compact_reserve, bool tasks_in_table) {
  std::bitset<kWorldCollections> whole;
  while (true) {
    WorldText text;
    if (pretty) text.pretty.reserve(pretty_reserve);
    if (compact) text.compact.reserve(compact_reserve);
    text.began = std::chrono::system_clock::now();
    std::optional<json::JsonWriter> pretty_writer;
    if (pretty) {
      pretty_writer.emplace(text.pretty, true);
      pretty_writer->begin_object();
    }
    if (compact) text.compact.push_back('{');
    Output out{
        pretty_writer ? &*pretty_writer : nullptr, compact ? &text.compact : nullptr, {}, tasks_in_table};
    std::optional<size_t> torn;
    for_each_collection([&](auto i) {
      if (!torn && !put_collection<i>(world, feed, out, whole[i], text.print)) torn = i;
    });
    if (!torn) {
      if (pretty_writer) pretty_writer->end_object();
      if (compact) text.compact.push_back('}');
      return text;
    }
    // Rare: a list was reshaped under the reading. It is read whole this time, so this ends.
    whole[*torn] = true;
  }
}

}  // namespace qv::gateway
