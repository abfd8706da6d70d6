// Taking back a refused change of a task, entity or mission, and what others are shown while one is
// held (write_through.hpp).
#include "gateway/src/world/write_through.hpp"

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/world/row_writes.hpp"

namespace qv::gateway {

using row_writes::kind_of;
using row_writes::pending_of;

namespace {

// Takes back what one change did to `record`, field by field: each field the change set (before and
// after differ) that still holds what the change left goes back to what it was before; a field
// another change has set since keeps that change's value. So two changes of one record refused
// together are both undone, whichever is taken back first, and a refused change beside a kept one
// takes nothing of the kept one's with it. `was` and `left` are `before` and `after` as JSON.
template <class T>
bool take_back_record(T& record, const T& before, const T& after, const Json& was, const Json& left) {
  if (record == after) {
    record = before;
    return true;
  }
  if (!was.is_object() || !left.is_object()) return false;
  Json current = Json::parse(json::to_json(record), nullptr, false);
  if (!current.is_object()) return false;
  bool restored = false;
  for (const auto& [key, value] : left.items()) {
    const bool had = was.contains(key);
    if (had && was[key] == value) continue;                         // not this change's
    if (!current.contains(key) || current[key] != value) continue;  // set again since
    if (had)
      current[key] = was[key];
    else
      current.erase(key);
    restored = true;
  }
  // Fields the change took away come back where nothing has set them since.
  for (const auto& [key, value] : was.items()) {
    if (left.contains(key) || current.contains(key)) continue;
    current[key] = value;
    restored = true;
  }
  if (!restored) return false;
  auto back = json::from_json<T>(current.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!back) return false;
  record = std::move(*back);
  return true;
}

template <class T>
Json json_of(const T& record) {
  return Json::parse(json::to_json(record), nullptr, false);
}

// Takes `after`'s change back in the list (take_back_record) and, in the same write, releases its
// hold: no reader sees the refused value once the hold is gone.
template <class T>
bool take_back_fields(const ControlState& world, Guarded<std::vector<T>>& list, const T& before,
                      const T& after, PendingHold<T>* hold = nullptr) {
  const Json was = json_of(before);
  const Json left = json_of(after);
  return list.write_noted([&](std::vector<T>& records, ListEdits& edits) {
    struct Release {
      PendingHold<T>* hold;
      ~Release() {
        if (hold) hold->release();
      }
    } release{hold};
    // Another's row took this change with it: the row is made again from the record once it is
    // taken back, before the refusal is answered.
    if (hold && hold->held() && held_change_reached_row(pending_of(world, &after), after))
      ask_row_restore(kind_of(&after), after.id);
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].id != after.id) continue;
      if (!take_back_record(records[i], before, after, was, left)) return false;
      edits.changed(i);
      return true;
    }
    return false;
  });
}

// `live` with every change `pending` holds for it taken back, newest first; none when its making is
// not committed. Called under the list's read lock, as the hold and the take-back are made under its
// write lock.
template <class T>
std::optional<T> committed_view(const PendingChanges<T>& pending, const T& live) {
  if (pending.empty()) return live;
  using Change = typename PendingChanges<T>::Change;
  std::vector<Change> changes = pending.with(
      live.id, [](const std::vector<Change>* held) { return held ? *held : std::vector<Change>{}; });
  if (changes.empty()) return live;
  T shown = live;
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    if (!c->before) return std::nullopt;
    take_back_record(shown, *c->before, c->after, json_of(*c->before), json_of(c->after));
  }
  return shown;
}

}  // namespace

bool take_back_task_change(ControlState& world, const Task& before, const Task& after) {
  return take_back_fields(world, world.tasks, before, after);
}

bool take_back_entity_change(ControlState& world, const Entity& before, const Entity& after) {
  return take_back_fields(world, world.entities, before, after);
}

bool take_back_mission_change(ControlState& world, const Mission& before, const Mission& after) {
  return take_back_fields(world, world.missions, before, after);
}

bool take_back_task_change(ControlState& world, const Task& before, const Task& after,
                           PendingHold<Task>& hold) {
  return take_back_fields(world, world.tasks, before, after, &hold);
}

bool take_back_entity_change(ControlState& world, const Entity& before, const Entity& after,
                             PendingHold<Entity>& hold) {
  return take_back_fields(world, world.entities, before, after, &hold);
}

bool take_back_mission_change(ControlState& world, const Mission& before, const Mission& after,
                              PendingHold<Mission>& hold) {
  return take_back_fields(world, world.missions, before, after, &hold);
}

std::optional<Task> committed_task(const ControlState& world, const Task& live) {
  return committed_view(world.pending_tasks, live);
}

std::optional<Entity> committed_entity(const ControlState& world, const Entity& live) {
  return committed_view(world.pending_entities, live);
}

std::optional<Mission> committed_mission(const ControlState& world, const Mission& live) {
  return committed_view(world.pending_missions, live);
}

}  // namespace qv::gateway
