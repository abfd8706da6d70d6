#pragma once
// Which loop owns a task and whether a director may run it now. Pure rules over the world's records,
// shared by the orchestrator's pick, the mission gap reporter's auto-run check and the mission planner.

#include <optional>
#include <string_view>
#include <vector>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/director.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/organisation.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {

inline constexpr std::string_view kMissionEngineOwned = "mission_engine_owned";
inline constexpr std::string_view kTaskExecutorOwned = "task_executor_owned";
// A personal to-do is the person's own: no director or executor takes it, whatever it says.
inline constexpr std::string_view kPersonalTaskKind = "personal";
// The kind of the to-dos the person makes (in chat, by a capture, by an import): theirs too, kept
// from every agent as a personal one is. Agents take tasks without a kind and tasks of the kinds work
// is routed by (missions' and directors' own).
inline constexpr std::string_view kToDoTaskKind = "task";
inline constexpr std::string_view kPersonOwned = "personal_to_do";
// A reminder is the reminder ticker's to fire at its time, and a note is kept, not worked on: an
// agent that took either would "complete" it with a model's text and the reminder would never go off.
inline constexpr std::string_view kReminderOwned = "reminder_ticker_owned";
inline constexpr std::string_view kNoteKept = "note_kept";

// "personal_to_do" for a task of kind "personal", "reminder_ticker_owned" for a reminder,
// "note_kept" for a note, "mission_engine_owned" for a beat task, "task_executor_owned" for a task
// marked executable (JSON true, or the text "true" in any case); "personal_to_do" also for a to-do
// of kind "task"; none when the orchestrator owns the task.
std::optional<std::string_view> specialized_loop_owner(const Task& task);

// The first reason the director may not run the task, tested in this order:
// "director_heartbeat_disabled", "task_requires_human_approval", the owner label of another loop,
// "entity_heartbeat_off", "task_routed_to_other_director", "director_has_no_agents". None: it may.
std::optional<std::string_view> director_can_run_task(const DirectorState& director,
                                                      const std::vector<Agent>& agents, const Task& task,
                                                      const Entity* entity, const config::AppConfig& config);

}  // namespace qv::gateway
