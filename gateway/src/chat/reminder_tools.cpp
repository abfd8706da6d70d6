/*
 * Turns a request to be reminded into an ordinary task of kind "reminder". The due time is worked
 * out first, from a number of minutes or else from the user's words. It is then stored on the task
 * and in its metadata, and the task goes through the shared creation path. When no time can be
 * worked out the reminder is still saved, and the result tells the model to ask for one.
 */
#include "gateway/src/chat/reminder_tools.hpp"

#include <fmt/format.h>

#include "gateway/src/chat/tool_arg_records.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/chat/tool_support.hpp"
#include "gateway/src/heartbeat/reminder_time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/task_creator.hpp"

namespace qv::gateway::chat {
namespace {

using boost::asio::awaitable;

// The furthest a reminder may be set by minutes: 366 days.
constexpr double kMaxReminderMinutes = 527'040.0;

class CreateReminderTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "set_reminder"; }
  std::string description() const override {
    return "Set a reminder for the user. Use when the user asks to be reminded, nudged, or pinged about "
           "something. "
           "Pass the natural-language 'when' verbatim AND, when the user gave a relative time (e.g. 'in 20 "
           "minutes', 'in 2 hours'), also pass in_minutes with the resolved number of minutes.";
  }
  Json parameters_schema() const override {
    return object_schema(
        {{"what", "string", "What to remind the user about.", {}},
         {"when", "string", "Natural-language time, e.g. 'tomorrow at 9am', 'in 2 hours'. Optional.", {}},
         {"in_minutes",
          "number",
          "Minutes from now until the reminder, when the user's phrasing is relative. E.g. 'in 2 hours' "
          "\xE2\x86\x92 120.",
          {}}},
        {"what"});
  }

  awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<CreateReminderArgs>(arguments);
    if (!args) co_return invalid_args(args.error());
    ControlState* w = world();
    if (w == nullptr) co_return world_unavailable();
    const ChatToolScope& s = scope();

    const std::string what = trimmed(args->what);
    // A missing or blank "when" becomes the empty string, which picks the plain title form. With
    // "in 2 hours" and "water the plants" the title is "Reminder (in 2 hours): water the plants";
    // without a time it is "Reminder: water the plants".
    const std::string when_text = args->when ? trimmed(*args->when) : std::string();
    CreateTaskRequest request;
    request.title = when_text.empty() ? fmt::format("Reminder: {}", what)
                                      : fmt::format("Reminder ({}): {}", when_text, what);

    const Timestamp now = system_clock()->now();
    std::optional<Timestamp> due;
    // The resolved number wins over the wording: 120 gives two hours from now, whatever "when"
    // says. A number above the limit is ignored, not refused, and the wording gets its turn.
    if (args->in_minutes && *args->in_minutes <= kMaxReminderMinutes)
      due = minutes_after(now, *args->in_minutes);
    // The user's time zone offset is needed here because words such as "tomorrow at 9am" mean
    // local time, unlike a count of minutes.
    if (!due && args->when)
      due = reminders::parse_when_in_timezone(*args->when, now, s.timezone_offset_minutes);

    request.content = what;
    request.dept = "General";
    request.entity_id = s.entity_id;
    request.task_kind = "reminder";
    request.director_id = "operations";
    // Also marks whether a time was found: the answer's fires_at and note both depend on it.
    std::optional<std::string> fires_at;
    // Without a due time neither due_at nor the metadata is written.
    if (due) {
      fires_at = format_rfc3339(*due);
      // The task and its metadata get the same formatted string. Code that moves one must move the
      // other, as the reschedule action of update_task does.
      request.due_at = fires_at;
      Json metadata = Json::object();
      metadata["due_at"] = *fires_at;
      // A JSON boolean: the reminder loop fires only what is not the boolean true.
      metadata["reminder_fired"] = false;
      request.metadata = std::move(metadata);
    }
    // The request is moved away here, so the answer below reads fires_at, its own copy of the
    // time.
    auto created = co_await internal_create_task(*w, services(), s.workspace_id, s.actor, std::move(request));
    if (!created) co_return tool_err(fmt::format("set_reminder failed: HTTP {}", created.error()));
    Json out = Json::object();
    out["ok"] = true;
    out["id"] = created->id;
    out["kind"] = "reminder";
    out["fires_at"] = fires_at ? Json(*fires_at) : Json(nullptr);
    // Exactly one of fires_at and note is null, so the model can tell a timed reminder from one
    // that needs a follow-up question.
    out["note"] =
        fires_at ? Json(nullptr)
                 : Json(
                       "time not understood; reminder saved but will not auto-fire \xE2\x80\x94 ask the user "
                       "for a concrete time");
    co_return tool_ok(out);
  }
};

}  // namespace

std::shared_ptr<const tools::Tool> make_set_reminder_tool(const ChatToolScope& scope) {
  return std::make_shared<CreateReminderTool>(scope);
}

}  // namespace qv::gateway::chat
