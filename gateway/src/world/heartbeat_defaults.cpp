/*
 * Turns an entity into stored heartbeats: its text decides an archetype, the archetype's number
 * picks a row in two plan tables, and the resulting beats get their ids, target and times.
 * Provisioning one entity and backfilling many follow the same order: find which entities already
 * have beats, build the plans, look up who holds the plans' ids, then write. That lookup becomes a
 * map that the writer checks and extends as it goes. The mission-drive beat skips the archetype
 * and does its own check of the id before writing.
 */
#include "gateway/src/world/heartbeat_defaults.hpp"

#include <array>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/mirror/text_util.hpp"
#include "gateway/src/store/heartbeat_schedule.hpp"
#include "gateway/src/store/heartbeat_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

const std::shared_ptr<spdlog::logger>& defaults_log() {
  static const auto log = qv::logger("quorvessan_world::entity_heartbeat_defaults");
  return log;
}

// The kind reaches a stored heartbeat only as a word inside its condition text, through
// `kind_label`.
enum class BeatKind : uint8_t { Setup, Reminder, Review, Ideas };

std::string_view kind_label(BeatKind k) {
  switch (k) {
    case BeatKind::Setup:
      return "setup";
    case BeatKind::Reminder:
      return "reminder";
    case BeatKind::Review:
      return "review";
    case BeatKind::Ideas:
      return "ideas";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new kind lacks a label.
  return "setup";
}

// A planned beat before it has an id, target or times, which `default_heartbeats_for_entity` adds.
// The slug ends up in both the id and the condition, so renaming one gives the beat a new id and a
// write no longer replaces the row stored under the old one.
struct DefaultBeat {
  std::string name;
  std::string prompt;
  std::string slug;
  std::string director;
  std::string cron;
  BeatKind kind;
};

struct PlanRow {
  const char* director;
  const char* cron;
  const char* prompt;
};

// Indexed by Archetype.
constexpr const char* kWeekProgress =
    "Did this week move the goal? Name what progressed, what stalled, and the one correction for next week.";

// Rows must stay in the declaration order of `Archetype`, since `plan_for` indexes with the enum's
// value. Cron texts have six fields with seconds first: "0 30 7 * * *" is 07:30 each day. The
// legal row names a weekday, so that pulse comes once a week, on Tuesday at 09:00.
constexpr std::array<PlanRow, 7> kDailyPulse = {{
    {"full-stack-development", "0 0 8 * * *",
     "Blockers first, then the single highest-leverage change that moves the goal today."},
    {"content-creative", "0 0 8 * * *",
     "What is due to go out, what is half-finished, and the one piece worth finishing today."},
    {"sales-marketing", "0 0 8 * * *",
     "Who is waiting on a reply, what has gone cold, and the one follow-up worth sending today."},
    {"operations", "0 0 8 * * *",
     "Open commitments to this account, anything slipping, and the next thing owed to them."},
    {"law", "0 0 9 * * TUE",
     "Obligations coming due, unsigned or unreviewed documents, and exposure that is growing."},
    {"operations", "0 30 7 * * *",
     "Loose threads from yesterday and the one thing worth protecting time for today."},
    {"operations", "0 0 8 * * *",
     "What is stalled, what is owed to someone else, and the one action that moves the goal today."},
}};

// Same row order as the daily table, but the director may differ: product work has its pulse under
// "full-stack-development" and its review under "strategy-partner". The personal row runs on
// Sunday at 17:00, the others on Monday at 08:30.
constexpr std::array<PlanRow, 7> kWeeklyReview = {{
    {"strategy-partner", "0 30 8 * * MON",
     "Did the build actually move the goal this week? Name what shipped, what slipped, and the correction."},
    {"content-creative", "0 30 8 * * MON", kWeekProgress},
    {"sales-marketing", "0 30 8 * * MON", kWeekProgress},
    {"operations", "0 30 8 * * MON", kWeekProgress},
    {"law", "0 30 8 * * MON",
     "Review the week's obligations and risk posture. Name what closed, what is still open, and the "
     "correction."},
    {"operations", "0 0 17 * * SUN",
     "Look back across the week: what got done, what kept being deferred, and what to drop or reschedule."},
    {"strategy-partner", "0 30 8 * * MON", kWeekProgress},
}};

struct KeywordGroup {
  Archetype archetype;
  std::vector<std::string_view> words;
};

// Words are looked up as plain substrings of lower-cased text, so they must be written in lower
// case, and a stem such as "regulat" matches both "regulation" and "regulatory". The order of the
// groups matters as well, because it settles ties in `classify`.
const std::array<KeywordGroup, 5>& keyword_groups() {
  static const std::array<KeywordGroup, 5> groups = {{
      {Archetype::Product,
       {"product", "app", "platform", "software", "saas", "engineer", "build", "ship", "api", "codebase",
        "repo", "feature", "backend", "frontend", "mvp"}},
      {Archetype::Content,
       {"content", "newsletter", "blog", "podcast", "video", "audience", "editorial", "publish", "media",
        "brand", "social", "youtube", "writing"}},
      {Archetype::Growth,
       {"sales", "pipeline", "lead", "outbound", "revenue", "marketing", "growth", "campaign", "conversion",
        "crm", "deal", "prospect"}},
      {Archetype::Client,
       {"client", "account", "customer", "delivery", "retainer", "agency", "project", "contract work",
        "consult", "stakeholder"}},
      {Archetype::Legal,
       {"legal", "compliance", "contract", "regulat", "licence", "license", "policy", "gdpr", "counsel",
        "litigation"}},
  }};
  return groups;
}

bool present_not_blank(const std::optional<std::string>& v) {
  return v && !mirror::trim_text(*v).empty();
}

// Collects what the keyword scoring may look at. Fields are joined with spaces so that the end of
// one and the start of the next cannot form a word together, and unset fields add nothing. The
// stack and repository fields are left out because `classify` tests them directly.
std::string search_text(const Entity& e) {
  std::string text = e.name + " " + e.dept + " " + e.status;
  for (const auto* field : {&e.description, &e.department, &e.type, &e.profile, &e.goals, &e.active_context,
                            &e.stage, &e.operating_rules, &e.content_pipeline, &e.setup.what_it_is,
                            &e.setup.primary_goal, &e.setup.success_criteria}) {
    if (*field) text += " " + **field;
  }
  text = ascii_lower(text);
  for (const auto& d : e.domains) text += " " + ascii_lower(d);
  for (const auto& m : e.markets) text += " " + ascii_lower(m);
  return text;
}

// The order of the plan carries meaning: whatever is pushed first becomes the beat that is due at
// once. That is the pulse for a ready entity and the setup brief for another, with the weekly
// review last in both cases.
std::vector<DefaultBeat> plan_for(const Entity& entity, Archetype archetype) {
  const auto idx = static_cast<size_t>(archetype);
  const std::string name = mirror::trim_text(entity.name);
  const std::optional<std::string>& goal = entity.goals ? entity.goals : entity.setup.primary_goal;
  // A goal made only of whitespace counts as no goal. With a real goal, 40 percent is ready and 39
  // still gets the setup brief.
  const bool ready = entity.readiness.percent >= 40 && present_not_blank(goal);
  std::vector<DefaultBeat> plan;
  const PlanRow& pulse = kDailyPulse[idx];
  if (ready) {
    plan.push_back({name + " — daily pulse", pulse.prompt, "daily-pulse", pulse.director, pulse.cron,
                    BeatKind::Reminder});
    std::string ideas_prompt =
        archetype == Archetype::Legal
            ? "Two or three ways to reduce standing risk or cut process cost, given the current posture."
        : archetype == Archetype::Content
            ? "Two or three angles or formats worth trying next, given what already landed."
            : "Two or three options the owner has not considered yet, each with the first concrete step.";
    plan.push_back({name + " — ideas", std::move(ideas_prompt), "ideas-scan",
                    archetype == Archetype::Content ? "content-creative" : "strategy-partner",
                    "0 0 15 * * FRI", BeatKind::Ideas});
  } else {
    const std::optional<std::string>& next = entity.readiness.next_question;
    std::string question = next ? mirror::trim_text(*next) : std::string();
    // A missing or blank next question falls back to this one, so the setup prompt has something
    // to ask.
    if (question.empty()) question = "What is the main goal for this entity?";
    plan.push_back({name + " — setup",
                    "Ask exactly one question and stop: " + question +
                        " Say in one line why the answer changes what this entity can do.",
                    "setup-brief", pulse.director, "0 0 9 * * *", BeatKind::Setup});
  }
  // Both branches come through here, which gives a ready entity three beats and another one two.
  const PlanRow& review = kWeeklyReview[idx];
  plan.push_back({name + " — weekly review", review.prompt, "weekly-review", review.director, review.cron,
                  BeatKind::Review});
  return plan;
}

// An entity without runtime settings counts as having its heartbeats on.
bool heartbeats_off(const Entity& entity) {
  return entity.entity_runtime && entity.entity_runtime->heartbeat_mode == EntityHeartbeatMode::Off;
}

// The targets of the beats stored under the ids of a plan, by id.
using TakenIds = std::unordered_map<std::string, HeartbeatTarget>;

TakenIds taken_by_id(std::vector<HeartbeatTarget> targets) {
  TakenIds out;
  for (auto& t : targets) {
    // The id is copied out first because the next statement moves the target that owns it. If two
    // targets share an id, the later one stays.
    std::string id = t.id;
    out.insert_or_assign(std::move(id), std::move(t));
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<Heartbeat>& beats) {
  std::vector<std::string> out;
  out.reserve(beats.size());
  for (const auto& b : beats) out.push_back(b.id);
  return out;
}

// Writes `plan` (the entity's default beats) but a beat whose id `taken` shows aimed at another
// target: ids are derived from the entity id with every other character folded to "_", so
// "acme/web" and "acme_web" share them. What is written is added to `taken`.
asio::awaitable<uint32_t> write_plan(HeartbeatStore& store, const Entity& entity, std::vector<Heartbeat> plan,
                                     TakenIds& taken) {
  // Counts only beats the store accepted. A skipped or refused beat does not stop the rest of the
  // plan, and the caller sees it only as a lower count.
  uint32_t written = 0;
  for (auto& beat : plan) {
    if (auto other = taken.find(beat.id);
        other != taken.end() &&
        (other->second.target_kind != beat.target_kind || other->second.target_id != beat.target_id)) {
      defaults_log()->warn(
          "default heartbeat provisioning: id taken by another target; beat skipped entity_id={} "
          "heartbeat_id={} "
          "other_target_id={}",
          entity.id, beat.id, other->second.target_id.value_or(""));
      continue;
    }
    // Kept aside because `beat` is moved into the store, while the failure log and `taken` still
    // need its id and target afterwards.
    HeartbeatTarget target{beat.id, beat.target_kind, beat.target_id};
    auto s = co_await store.upsert(std::move(beat));
    if (!s) {
      defaults_log()->warn(
          "default heartbeat provisioning: upsert failed entity_id={} heartbeat_id={} error={}", entity.id,
          target.id, s.error().joined());
      continue;
    }
    std::string id = target.id;
    // Recorded only after a successful upsert, so a failed write does not block a later beat that
    // folds to the same id.
    taken.insert_or_assign(std::move(id), std::move(target));
    ++written;
  }
  if (written > 0) {
    defaults_log()->info("provisioned default heartbeats entity_id={} entity_name={} archetype={} beats={}",
                         entity.id, entity.name, archetype_label(classify(entity)), written);
  }
  co_return written;
}

}  // namespace

// The labels follow the declaration order of `Archetype`; adding or moving an enumerator means
// changing this array and both plan tables with it.
std::string_view archetype_label(Archetype a) {
  static constexpr std::array<std::string_view, 7> labels = {"product", "content",  "growth", "client",
                                                             "legal",   "personal", "venture"};
  return labels[static_cast<size_t>(a)];
}

// The tests run from the strongest sign to the weakest: the personal flag or type wins over a
// named stack, and a named stack wins over the wording.
Archetype classify(const Entity& entity) {
  if (entity.is_personal) return Archetype::Personal;
  if (entity.type && *entity.type == "personal") return Archetype::Personal;
  const std::string text = search_text(entity);
  for (const auto* field : {&entity.setup.backend_stack, &entity.setup.frontend_stack,
                            &entity.setup.database_stack, &entity.setup.repo_path}) {
    // One filled field is enough and no scoring takes place, so an entity full of legal terms is
    // still a product once it has a repository path.
    if (present_not_blank(*field)) return Archetype::Product;
  }
  // A word adds one point however often it occurs. Text whose only hit is "contract work" scores
  // one for client and, through "contract", one for legal, and legal wins as the later group. The
  // test for a score above zero is what keeps venture as the fallback: without it, 0 >= 0 would
  // let the last group win on no match at all.
  int best_score = 0;
  Archetype best = Archetype::Venture;
  for (const auto& group : keyword_groups()) {
    int score = 0;
    for (auto word : group.words) score += text.find(word) != std::string::npos ? 1 : 0;
    // A tie goes to the group later in the table.
    if (score > 0 && score >= best_score) {
      best_score = score;
      best = group.archetype;
    }
  }
  return best;
}

std::string beat_id(std::string_view entity_id) {
  std::string out;
  for (size_t i = 0; i < entity_id.size();) {
    // `next_code_point` also moves `i` on, which is why the loop has no step of its own. Reading
    // whole code points makes a multi-byte character a single "_": "café/1" becomes "caf__1".
    const char32_t c = mirror::next_code_point(entity_id, i);
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// Builds the beats without touching the store. One `now` serves the stamps and the cron
// calculation, so the whole plan is dated from the same moment.
std::vector<Heartbeat> default_heartbeats_for_entity(const Entity& entity,
                                                     const std::optional<std::string>& workspace_id,
                                                     Timestamp now) {
  const std::string stamp = format_rfc3339(now);
  const std::optional<std::string> workspace = workspace_id ? workspace_id : entity.workspace_id;
  std::vector<Heartbeat> out;
  for (auto& beat : plan_for(entity, classify(entity))) {
    Heartbeat hb;
    // Only the entity id is folded; the slug keeps its hyphen. Entity "acme/web" with the daily
    // pulse gives "hb_acme_web_daily-pulse".
    hb.id = "hb_" + beat_id(entity.id) + "_" + beat.slug;
    hb.workspace_id = workspace;
    hb.name = std::move(beat.name);
    hb.enabled = true;
    hb.target_kind = "entity";
    hb.target_id = entity.id;
    hb.director_id = std::move(beat.director);
    hb.cron = std::move(beat.cron);
    // Kind and slug travel in front of the prompt, as in "beat:ideas:ideas-scan | Two or three
    // options...". The slug and prompt are still intact here because only the name, director and
    // cron were moved out above.
    hb.condition = "beat:" + std::string(kind_label(beat.kind)) + ":" + beat.slug + " | " +
                   mirror::trim_text(beat.prompt);
    hb.created_at = stamp;
    hb.updated_at = stamp;
    // `out` is empty only for the first beat, which therefore gets no next fire time. A later beat
    // whose cron yields no time is left without one too.
    if (!out.empty()) {
      if (auto next = heartbeat_store::next_fire_at(hb, now)) hb.next_fire_at = schedule_time_text(*next);
    }
    out.push_back(std::move(hb));
  }
  return out;
}

// The entity and workspace are taken by value so that the coroutine owns them across its
// suspensions; `clock` is a reference and must outlive the call.
asio::awaitable<Result<uint32_t>> provision_default_heartbeats(std::shared_ptr<HeartbeatStore> store,
                                                               Entity entity,
                                                               std::optional<std::string> workspace_id,
                                                               const Clock& clock) {
  if (heartbeats_off(entity)) co_return 0u;
  // Named, not braced in the call: g++ 12 cannot build an initializer list inside a co_await.
  std::vector<std::string> target{entity.id};
  auto aimed = co_await store->targets_aimed_at("entity", std::move(target));
  if (!aimed) co_return tl::unexpected(std::move(aimed.error()));
  // One beat aimed at the entity is enough to stop here, whatever its slug, and a stored
  // mission-drive beat counts.
  if (!aimed->empty()) co_return 0u;
  std::vector<Heartbeat> plan = default_heartbeats_for_entity(entity, workspace_id, clock.now());
  // A second lookup, by id this time: the first one filters on the target, so it cannot show a
  // beat of another entity whose id folds to the same text.
  auto taken = co_await store->targets_of(ids_of(plan));
  if (!taken) co_return tl::unexpected(std::move(taken.error()));
  TakenIds by_id = taken_by_id(std::move(*taken));
  co_return co_await write_plan(*store, entity, std::move(plan), by_id);
}

// Gathers the ids of all entities first and asks the store twice in total, instead of twice per
// entity; only the upserts grow with the number of beats.
asio::awaitable<Result<uint32_t>> backfill_default_heartbeats(std::shared_ptr<HeartbeatStore> store,
                                                              std::vector<Entity> entities,
                                                              const Clock& clock) {
  std::vector<std::string> wanted;
  for (const auto& entity : entities) {
    if (!heartbeats_off(entity)) wanted.push_back(entity.id);
  }
  auto aimed = co_await store->targets_aimed_at("entity", std::move(wanted));
  if (!aimed) co_return tl::unexpected(std::move(aimed.error()));
  std::unordered_set<std::string> with_beats;
  for (auto& t : *aimed) {
    if (t.target_id) with_beats.insert(std::move(*t.target_id));
  }
  const Timestamp now = clock.now();
  // The pointers refer to elements of `entities`, which lives in this coroutine's frame. The
  // vector must not be resized or reordered before the last plan is written.
  std::vector<std::pair<const Entity*, std::vector<Heartbeat>>> plans;
  std::vector<std::string> plan_ids;
  for (const auto& entity : entities) {
    if (heartbeats_off(entity) || with_beats.contains(entity.id)) continue;
    auto plan = default_heartbeats_for_entity(entity, entity.workspace_id, now);
    for (const auto& b : plan) plan_ids.push_back(b.id);
    plans.emplace_back(&entity, std::move(plan));
  }
  auto taken = co_await store->targets_of(std::move(plan_ids));
  if (!taken) co_return tl::unexpected(std::move(taken.error()));
  TakenIds by_id = taken_by_id(std::move(*taken));
  uint32_t total = 0;
  // All plans share one `by_id`, so a beat written for one entity is seen by the plans after it:
  // with "acme/web" first, the beats of "acme_web" are skipped.
  for (auto& [entity, plan] : plans) total += co_await write_plan(*store, *entity, std::move(plan), by_id);
  if (total > 0) defaults_log()->info("backfilled default heartbeats beats={}", total);
  co_return total;
}

Heartbeat mission_drive_beat(const Entity& entity, const std::string& workspace_id, Timestamp now) {
  const std::string stamp = format_rfc3339(now);
  Heartbeat hb;
  hb.id = "hb_" + beat_id(entity.id) + "_mission-drive";
  hb.workspace_id = workspace_id;
  hb.name = "Drive active mission";
  hb.enabled = true;
  hb.target_kind = "entity";
  hb.target_id = entity.id;
  hb.director_id = "operations";
  hb.cron = "0 0 * * * *";
  // The kind "drive" has no enumerator in `BeatKind`, so the condition is spelled out here in the
  // same "beat:kind:slug | prompt" form that the default beats use.
  hb.condition =
      "beat:drive:mission-drive | Push the active mission one iteration toward its definition of done.";
  hb.created_at = stamp;
  hb.updated_at = stamp;
  return hb;
}

// Unlike the default plan, this does not ask whether the entity already has beats; only the beat
// holding this one id matters.
asio::awaitable<Status> provision_drive_beat(std::shared_ptr<HeartbeatStore> store, Entity entity,
                                             std::string workspace_id, const Clock& clock) {
  if (heartbeats_off(entity)) co_return Status{};
  Heartbeat beat = mission_drive_beat(entity, workspace_id, clock.now());
  auto stored = co_await store->get(beat.id);
  if (!stored) co_return fail(std::move(stored.error()));
  // An empty result means the id is free. A stored beat with the same kind and target passes as
  // well and is replaced by the upsert below.
  if (*stored && ((*stored)->target_kind != beat.target_kind || (*stored)->target_id != beat.target_id)) {
    co_return fail("heartbeat {} belongs to another target", beat.id);
  }
  co_return co_await store->upsert(std::move(beat));
}

}  // namespace qv::gateway
