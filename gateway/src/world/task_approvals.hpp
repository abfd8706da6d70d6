#pragma once
// Work that nothing runs until the user approves it, and the approval requests that ask for it.
//
// A task waits for approval when it says so itself (`requires_human_approval`), or when it is handed
// to the task executor, which runs an unattended coding agent with permission checks off: on an
// entity that is not set to run work automatically, and on an entity without runtime settings when a
// model made the task up, the executor takes it only once an approval has stamped `approvedAt` on it.
// Whoever plans such work files the request, so that it shows in the approval queue instead of
// waiting unseen.

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Metadata `executable` is JSON true or the text "true" in any ASCII case: the task executor's.
bool marked_executable(const Task& task);

// Metadata `planner` names a model's plan: "llm" (a new mission's plan) or "replanner" (a goal
// loop's follow-up).
bool model_planned(const Task& task);

// Whether the task executor runs this executable task of `entity` only once it carries `approvedAt`:
// the entity's runtime settings are not "auto_run", or it has none and a model planned the task.
bool executor_needs_approval(const Task& task, const Entity& entity);

// Whether nothing will run the task until the user approves it: it requires human approval, or it is
// marked executable, carries no non-blank `approvedAt`, and the executor needs one for it on
// `entity` (an unknown entity: no executor run at all, so only the task's own flag counts).
bool awaits_approval(const Task& task, const Entity* entity);

// For each of `tasks` that awaits approval on its entity as the world holds it now, files one
// pending approval request (action: the task's title; detail: why it waits, naming `mission`;
// createdBy: `planner`) through the world's approval queue, which lists it and announces it in the
// feed. Tasks without an entity are left out. Failures to write a request's row are logged there.
boost::asio::awaitable<void> request_task_approvals(ControlState& world, const WorldServices& services,
                                                    const Mission& mission, const std::vector<Task>& tasks,
                                                    std::string_view planner);

// When `task` is finished (completed, failed or cancelled, by whatever path), each approval request
// still pending for it is closed as expired: there is nothing left to decide, and a pending request
// would keep asking (the queue, the daily review, the digest) for work that is over. Each change is
// written through and announced in the feed ("approval_request_resolved", detail
// "status=expired reason=task_finished"). Nothing for a task still open.
boost::asio::awaitable<void> settle_approvals_of_finished_task(ControlState& world,
                                                               const WorldServices& services,
                                                               const Task& task);

}  // namespace qv::gateway
