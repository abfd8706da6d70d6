#pragma once
// What the world's row writers share: the changes held for each kind of record, and the noting of a
// row composed while a change of its record is held (held_in_rows.hpp).

#include <cstdint>
#include <functional>

#include "common/digest.hpp"
#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/held_in_rows.hpp"

namespace qv::gateway::row_writes {

// The changes held for each list's records.
inline const PendingChanges<Task>& pending_of(const ControlState& world, const Task*) {
  return world.pending_tasks;
}
inline const PendingChanges<Entity>& pending_of(const ControlState& world, const Entity*) {
  return world.pending_entities;
}
inline const PendingChanges<Mission>& pending_of(const ControlState& world, const Mission*) {
  return world.pending_missions;
}
inline RowKind kind_of(const Task*) {
  return RowKind::Task;
}
inline RowKind kind_of(const Entity*) {
  return RowKind::Entity;
}
inline RowKind kind_of(const Mission*) {
  return RowKind::Mission;
}

// A row composed from `record` while a change of it is held: noted, with the digest the ledger files
// the row under when `with_digest`.
template <class T>
void note_taking(RowTakings& takings, const ControlState& world, const T& record, bool with_digest) {
  std::function<uint64_t()> digest;
  if (with_digest) digest = [&record] { return digest_text(json::to_json(record)); };
  takings.note(pending_of(world, &record), record, digest);
}

}  // namespace qv::gateway::row_writes
