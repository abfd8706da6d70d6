/*
 * Finds overdue commitments and builds daily digests, writing both to the operator feed. A tick
 * takes one instant, works out which entities are quiet, runs the overdue sweep with that set,
 * then builds the digests, which do not consult it. Both passes gather what they need under the
 * lists' locks, let go, and then await the store and the feed. Both also record a marker before
 * they push: metadata on the task for an overdue notice, a local date per workspace for a digest.
 * A marker that cannot be saved therefore means nothing is pushed for that item on this tick.
 */
#include "gateway/src/heartbeat/accountability_ticker.hpp"

#include <spdlog/logger.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/list_memo.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/heartbeat/accountability.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_runtime.hpp"
#include "gateway/src/store/digest_marks_store.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

// Measured from the first notice, not from the due time, so a task found very late still gets a
// full day between its notice and its escalation.
constexpr int64_t kEscalateAfterSecs = 86'400;
constexpr int64_t kDigestFromSecs = 8 * 3600;
constexpr size_t kFocusLimit = 3;

// The static local is built on the first call and shared afterwards; C++ makes that initialisation
// happen once even with concurrent callers.
const std::shared_ptr<spdlog::logger>& accountability_log() {
  static const auto l = qv::logger("quorvessan_world::accountability");
  return l;
}

// Broken-down time in the process's local zone. The floor drops fractions towards the past, and
// localtime_r fills this function's own buffer, so concurrent calls do not overwrite one another
// as they could with localtime.
struct tm local_tm(Timestamp t) {
  const time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm out {};
  ::localtime_r(&secs, &out);
  return out;
}

// tm counts years from 1900 and months from 0, so tm_year 126, tm_mon 2, tm_mday 5 gives
// "2026-03-05". The text serves as the digest mark and is compared for equality, so changing its
// layout would make every stored mark look like another day.
std::string local_date_text(Timestamp t) {
  const auto tm = local_tm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The workspace an entity belongs to: its owner trimmed, blank meaning "default".
std::string owner_workspace(const Entity& e) {
  if (!e.owner) return "default";
  std::string owner(trim_ascii(*e.owner));
  return owner.empty() ? std::string("default") : owner;
}

// Case and surrounding blanks are ignored, so " Deleted " counts as deleted too.
bool deleted(const Entity& e) {
  return ascii_lower(trim_ascii(e.status)) == "deleted";
}

// What one workspace's digest is made of.
struct WorkspaceDigest {
  std::vector<Task> open;              // its open commitments: the only tasks the figures and focus count
  std::vector<Timestamp> completions;  // when its commitments were completed, for the streak
  uint64_t waiting = 0;
  std::optional<std::string> anchor_entity;  // routes the event to the workspace and shows it there
};

// What the overdue sweep owes a task at `now`.
enum class OverdueStep { None, Notify, Escalate };

// `due` carries a real time when `step` is Notify or Escalate; with None it is just the default
// value.
struct OverdueLook {
  OverdueStep step = OverdueStep::None;
  Timestamp due{};
};

// Decides from the task alone, `now` and the muted set, and changes nothing. That lets the sweep
// ask once under the read lock and again under the write lock. A task gets at most one step per
// look: Notify while no notice time is recorded, Escalate on a later sweep.
OverdueLook overdue_look(const Task& task, Timestamp now, const std::set<std::string>& muted) {
  if (!accountability::is_commitment(task) || !is_open(task.status)) return {};
  const auto due = task_due_at(task);
  // The comparison is strict: a task due exactly at `now` is not overdue yet.
  if (!due || !(*due < now)) return {};
  // Muting delays a step and does not drop it: no marker is written, so the first sweep after the
  // quiet hours finds the task still owed. A task without an entity cannot be muted.
  if (task.entity_id && muted.contains(*task.entity_id)) return {};
  std::optional<Timestamp> notified_at;
  const Json* meta = task.metadata && task.metadata->is_object() ? &*task.metadata : nullptr;
  if (meta && meta->contains("overdueNotifiedAt") && (*meta)["overdueNotifiedAt"].is_string()) {
    notified_at = parse_rfc3339((*meta)["overdueNotifiedAt"].get<std::string>());
  }
  // A marker that is missing, not a string or not a readable time all end up here, and the task
  // counts as not yet notified.
  if (!notified_at) return {OverdueStep::Notify, *due};
  // With a notice at 10:00:00 on Monday, 09:59:59 on Tuesday is 86,399 seconds later and owes
  // nothing; 10:00:00 is 86,400 and goes on to the escalation check.
  if (whole_seconds_between(*notified_at, now) < kEscalateAfterSecs) return {};
  // `meta` cannot be null here, because `notified_at` was read from it. Any string under this key
  // ends the matter, whether or not it parses as a time.
  if (meta->contains("overdueEscalatedAt") && (*meta)["overdueEscalatedAt"].is_string()) return {};
  return {OverdueStep::Escalate, *due};
}

}  // namespace

namespace accountability {

// Whole units, rounded down: 47 hours is "a day", 48 is "2 days", 335 is "13 days" and 336 is "2
// weeks". The switch to weeks waits for 336 hours so that the plural is always right.
std::string humanize_elapsed(int64_t hours) {
  if (hours <= 0) return "under an hour";
  if (hours == 1) return "an hour";
  if (hours < 24) return fmt::format("{} hours", hours);
  if (hours < 48) return "a day";
  if (hours < 336) return fmt::format("{} days", hours / 24);
  return fmt::format("{} weeks", hours / 168);
}

// The weekday is that of the due time in local time, while the elapsed part comes from the
// caller's hours; the two are not checked against each other.
std::string overdue_detail(Timestamp due, int64_t hours_overdue) {
  static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  const auto tm = local_tm(due);
  return fmt::format("You wanted this done {}. That was {} ago.", kDays[tm.tm_wday % 7],
                     humanize_elapsed(hours_overdue));
}

// Zero figures are left out and the rest joined, with ", and " before the last: 3, 1 and 2 give "3
// things slipped, 1 due today, and 2 waiting on you". Two parts also get the comma. The day prefix
// starts at a streak of 2.
std::string digest_title(uint64_t slipped, uint64_t due_today, uint64_t waiting, uint32_t streak_days) {
  std::vector<std::string> parts;
  if (slipped) parts.push_back(fmt::format("{} {} slipped", slipped, slipped == 1 ? "thing" : "things"));
  if (due_today) parts.push_back(fmt::format("{} due today", due_today));
  if (waiting) parts.push_back(fmt::format("{} waiting on you", waiting));
  std::string summary;
  if (parts.empty()) {
    summary = "Nothing outstanding";
  } else if (parts.size() == 1) {
    summary = parts[0];
  } else {
    std::string head;
    for (size_t i = 0; i + 1 < parts.size(); ++i) head += (i ? ", " : "") + parts[i];
    summary = head + ", and " + parts.back();
  }
  if (streak_days >= 2) return fmt::format("Day {} \u2014 {}", streak_days, summary);
  return summary;
}

}  // namespace accountability

// A null clock falls back to the system clock, so the later `clock_->now()` has something to call.
// The in-memory dates start empty for each ticker, so after a restart only the store can tell that
// a digest went out.
AccountabilityTicker::AccountabilityTicker(std::shared_ptr<ControlState> world,
                                           std::shared_ptr<const WorldServices> services,
                                           std::shared_ptr<DigestMarksStore> marks,
                                           std::shared_ptr<Clock> clock)
    : world_(std::move(world)),
      services_(std::move(services)),
      marks_(std::move(marks)),
      clock_(clock ? std::move(clock) : system_clock()),
      sent_in_memory_(std::make_shared<std::map<std::string, std::string>>()) {}

// Copies the ids out, so the result stays usable once the entities' lock is released and across
// the sweep's suspensions.
std::set<std::string> AccountabilityTicker::muted_entities(Timestamp now) const {
  return world_->entities.read([&](const std::vector<Entity>& entities) {
    std::set<std::string> muted;
    for (const auto& e : entities) {
      if (entity_quiet_at(e.entity_runtime, now)) muted.insert(e.id);
    }
    return muted;
  });
}

// Looks under the read lock, marks under the write lock, then commits and pushes with neither
// held. Returns the notices and escalations whose markers were saved.
asio::awaitable<std::pair<uint64_t, uint64_t>> AccountabilityTicker::sweep_overdue(
    Timestamp now, const std::set<std::string>& muted) {
  struct Notice {
    HeldChange<Task> marked;
    std::string text;
    bool escalation = false;
  };
  uint64_t notified = 0;
  uint64_t escalated = 0;
  const std::string stamp = format_rfc3339(now);
  // Most sweeps owe nothing: looked for under the read lock, so they hold no writer up, among the
  // open commitments alone, kept as the list is written.
  static JournaledPicks<Task> open_commitments;
  const bool owed = world_->tasks.read_journaled(
      [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
        // The pick depends on the task alone because its result is kept between sweeps. `now` and
        // `muted` differ from tick to tick, so they are applied afterwards to the picked
        // positions.
        const auto pick = [](const Task& t) { return accountability::is_commitment(t) && is_open(t.status); };
        return open_commitments.use(&world_->tasks, tasks, version, journal, pick,
                                    [&](const std::vector<uint32_t>& at) {
                                      return std::any_of(at.begin(), at.end(), [&](uint32_t i) {
                                        return overdue_look(tasks[i], now, muted).step != OverdueStep::None;
                                      });
                                    });
      });
  if (!owed) co_return std::pair<uint64_t, uint64_t>{0, 0};
  // Each marker is held from other readers until its row commits; a refused one is taken back and
  // its notice left for the next sweep.
  auto notices = world_->tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) {
    std::vector<Notice> out;
    for (size_t i = 0; i < tasks.size(); ++i) {
      Task& task = tasks[i];
      // Asked again because the read lock was released in between: another writer may have closed,
      // changed or marked the task since.
      const OverdueLook look = overdue_look(task, now, muted);
      if (look.step == OverdueStep::None) continue;
      // The copy has to be taken before the metadata is set; it is the earlier state that a
      // refused marker is taken back to.
      Task was = task;
      edits.changed(i);
      // Whole hours, rounded down: 2 h 59 min late is 10,740 s, which gives 2.
      const int64_t hours = std::max<int64_t>(0, whole_seconds_between(look.due, now) / 3600);
      if (look.step == OverdueStep::Notify) {
        task_meta_set_str(task, "overdueNotifiedAt", stamp);
        out.push_back({hold_change(world_->pending_tasks, std::move(was), task),
                       accountability::overdue_detail(look.due, hours)});
        continue;
      }
      task_meta_set_str(task, "overdueEscalatedAt", stamp);
      out.push_back({hold_change(world_->pending_tasks, std::move(was), task),
                     "I flagged this yesterday and it's still open \u2014 " +
                         accountability::humanize_elapsed(hours) + " past when you wanted it.",
                     true});
    }
    return out;
  });
  const WorldServices& services = services_or_none(services_);
  // Notices are handled one at a time, so a refused marker skips its own notice and count and
  // leaves the others to proceed.
  for (auto& n : notices) {
    // The marker is written through before the notice goes out, so a crash cannot send it twice.
    if (const Status saved = co_await commit_held_task(*world_, services, n.marked); !saved) continue;
    ++(n.escalation ? escalated : notified);
    co_await push_operator_feed(*world_, services, OperatorFeedKind::TaskOverdue, n.marked.now, n.text,
                                *clock_);
  }
  co_return std::pair{notified, escalated};
}

// Narrows step by step: the time of day, the workspaces not yet sent today, their open tasks, the
// non-zero figures, and last the completions and the feed event. Each early return spares the
// reads behind it. Returns how many digests were appended.
asio::awaitable<uint64_t> AccountabilityTicker::push_digests(Timestamp now) {
  const auto tm = local_tm(now);
  // The threshold is 28,800 s on the local clock: 07:59:59 gives 28,799 and returns, 08:00:00 goes
  // on.
  if (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec < kDigestFromSecs) co_return 0;
  const std::string today = local_date_text(now);

  // Every workspace that owns an entity, and "default", with its tasks, pending approvals and the
  // entity its digest is shown under (none for "default", whose feed shows events of no entity).
  std::map<std::string, WorkspaceDigest> digests{{"default", {}}};
  std::map<std::string, std::string> workspace_of_entity;
  std::map<std::string, int> anchor_score;
  world_->entities.read([&](const std::vector<Entity>& entities) {
    for (const auto& e : entities) {
      if (deleted(e)) continue;
      const std::string ws = owner_workspace(e);
      workspace_of_entity[e.id] = ws;
      auto& d = digests[ws];
      // The digest is shown under an entity of the workspace whose events are signalled to that same
      // workspace (never one whose signals would reach another's devices); a shared entity is
      // preferred over a personal space.
      if (ws == "default" || !e.workspace_id || *e.workspace_id != ws) continue;
      const int score = e.is_personal ? 0 : 1;
      // The strict comparison keeps the first entity in list order among equals; a shared one (1)
      // replaces a personal one (0), not the reverse.
      if (!d.anchor_entity || score > anchor_score[ws]) {
        d.anchor_entity = e.id;
        anchor_score[ws] = score;
      }
    }
  });
  world_->approvals.read([&](const std::vector<ApprovalRequest>& approvals) {
    for (const auto& a : approvals) {
      if (a.status != ApprovalStatus::Pending) continue;
      auto it = workspace_of_entity.find(a.entityId);
      // An approval whose entity is deleted or unknown is counted under "default".
      digests[it == workspace_of_entity.end() ? std::string("default") : it->second].waiting++;
    }
  });

  // The workspaces still owed today's digest; on every other tick of the day there are none, and
  // the tasks are not read at all.
  std::vector<std::string> owed;
  for (const auto& entry : digests) {
    const std::string& workspace = entry.first;
    if (workspace != "default" && !entry.second.anchor_entity) {
      accountability_log()->debug(
          "accountability ticker: no entity routes to the workspace; digest skipped workspace={}", workspace);
      continue;
    }
    // Checked before the store, so a workspace already handled by this process costs no store read
    // and stays handled even if the store stops answering.
    if (auto it = sent_in_memory_->find(workspace); it != sent_in_memory_->end() && it->second == today)
      continue;
    if (marks_) {
      // No list lock is held across this wait. An unreadable mark skips the workspace for this
      // tick without recording anything, so the next tick asks again.
      auto last = co_await marks_->last_sent(workspace);
      if (!last) {
        accountability_log()->warn(
            "accountability ticker: digest mark unreadable; skipping workspace workspace={} error={}",
            workspace, last.error().joined());
        continue;
      }
      if (*last == today) continue;
    }
    owed.push_back(workspace);
  }
  if (owed.empty()) co_return 0;

  // Of their tasks only what the digest counts is read: their open commitments, and then, only for
  // a digest with something to say, when their commitments were done.
  std::map<std::string, WorkspaceDigest*, std::less<>> owed_digest;
  // Holding pointers into `digests` is sound because std::map nodes do not move and nothing is
  // erased from it. The transparent comparator lets `digest_of` look up by string_view without
  // building a string.
  for (const auto& workspace : owed) owed_digest.emplace(workspace, &digests[workspace]);
  // Null means the task counts towards no digest being prepared. A task without an entity belongs
  // to "default"; one whose entity is deleted or unknown is dropped, unlike an approval in that
  // position.
  auto digest_of = [&](const Task& t) -> WorkspaceDigest* {
    if (!accountability::is_commitment(t)) return nullptr;
    std::string_view workspace = "default";
    if (t.entity_id) {
      auto it = workspace_of_entity.find(*t.entity_id);
      if (it == workspace_of_entity.end()) return nullptr;
      workspace = it->second;
    }
    auto d = owed_digest.find(workspace);
    return d == owed_digest.end() ? nullptr : d->second;
  };
  world_->tasks.read([&](const std::vector<Task>& tasks) {
    for (const auto& t : tasks) {
      if (!is_open(t.status)) continue;
      // Tasks are copied, since the figures and focus are worked out after the lock is gone.
      if (WorkspaceDigest* d = digest_of(t)) d->open.push_back(t);
    }
  });

  struct Figures {
    std::string workspace;
    uint64_t slipped = 0;
    uint64_t due_today = 0;
  };
  std::vector<Figures> outstanding;
  for (const auto& workspace : owed) {
    const WorkspaceDigest& d = digests[workspace];
    Figures f{workspace};
    for (const auto& t : d.open) {
      // The two tests are independent, so nothing here stops a task from counting both as slipped
      // and as due today.
      if (auto due = task_due_at(t); due && *due < now) ++f.slipped;
      if (accountability::task_due_today(t, now)) ++f.due_today;
    }
    if (f.slipped == 0 && f.due_today == 0 && d.waiting == 0) {
      // Removing the workspace makes `digest_of` return null for its tasks, so the completions
      // walk below skips them. It is not marked as sent, so a task or approval that turns up later
      // today can still bring a digest.
      owed_digest.erase(workspace);
      continue;
    }
    outstanding.push_back(std::move(f));
  }
  if (outstanding.empty()) co_return 0;
  world_->tasks.read([&](const std::vector<Task>& tasks) {
    for (const auto& t : tasks) {
      // Status is not looked at here: a recorded completion time is enough.
      if (!t.completed_at) continue;
      WorkspaceDigest* d = digest_of(t);
      if (!d) continue;
      if (const auto completed = parse_rfc3339(*t.completed_at)) d->completions.push_back(*completed);
    }
  });

  uint64_t sent = 0;
  const WorldServices& services = services_or_none(services_);
  for (const Figures& figures : outstanding) {
    const std::string& workspace = figures.workspace;
    WorkspaceDigest& d = digests[workspace];
    std::string detail;
    for (const auto& f : accountability::select_focus(d.open, now, kFocusLimit)) {
      const auto title = trim_ascii(f.title);
      if (title.empty()) continue;
      if (!detail.empty()) detail += " \u00B7 ";
      detail += title;
    }
    const auto streak = accountability::streak_of_completions(d.completions, now);
    OperatorFeedEvent event;
    event.id = new_uuid();
    event.timestamp = format_rfc3339(now);
    event.kind = OperatorFeedKind::DailyDigest;
    event.entityId = d.anchor_entity;
    event.title = accountability::digest_title(figures.slipped, figures.due_today, d.waiting,
                                               streak.current_streak_days);
    if (!detail.empty()) event.detail = detail;
    // The date is recorded first: a digest that could not be marked is not sent, rather than sent on
    // every tick of the day.
    if (marks_) {
      auto recorded = co_await marks_->record_sent(workspace, today);
      if (!recorded) {
        accountability_log()->warn(
            "accountability ticker: digest mark not saved; digest held back workspace={} error={}", workspace,
            recorded.error().joined());
        continue;
      }
    }
    (*sent_in_memory_)[workspace] = today;
    co_await append_operator_feed_event(*world_, services, std::move(event), *clock_);
    ++sent;
  }
  co_return sent;
}

// Both passes share one `now`, so the whole tick agrees on what is overdue and which local day it
// is.
asio::awaitable<AccountabilityTickOutcome> AccountabilityTicker::run_one_tick(Timestamp now) {
  AccountabilityTickOutcome out;
  const auto muted = muted_entities(now);
  auto [notified, escalated] = co_await sweep_overdue(now, muted);
  out.notified = notified;
  out.escalated = escalated;
  out.digests = co_await push_digests(now);
  co_return out;
}

asio::awaitable<void> AccountabilityTicker::tick() {
  const auto out = co_await run_one_tick(clock_->now());
  if (out.notified || out.escalated || out.digests) {
    accountability_log()->info("accountability ticker: pushed notified={} escalated={} digested={}",
                               out.notified, out.escalated, out.digests);
  }
}

}  // namespace qv::gateway
