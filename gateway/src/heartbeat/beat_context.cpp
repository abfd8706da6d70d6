/*
 * Collects what a director is told about a beat, in three parts that run one after another:
 * lessons, the brief, then the entity's memory lines. The parts do not depend on each other, so
 * when a source is null or its recall fails, the later parts still run. History and memory are
 * read only for a beat with a scope_entity_id. The result feeds summarize_beat, where the brief's
 * kind also decides whether a mission loop is driven.
 */
#include "gateway/src/heartbeat/beat_context.hpp"
#include "common/text.hpp"
#include "gateway/src/state/entity_workspace.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "gateway/src/store/director_lessons_store.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/lesson_embeddings.hpp"
#include "gateway/src/world/entity_memory.hpp"
#include "memory/embedding.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// Used twice below: as the number asked of the store and as the cut afterwards.
constexpr size_t kLessons = 6;
constexpr size_t kRecentBeats = 3;
constexpr uint64_t kLongLines = 10;
constexpr uint64_t kShortLines = 5;

const std::shared_ptr<spdlog::logger>& context_log() {
  static const auto log = qv::logger("quorvessan_world::heartbeat_dispatcher");
  return log;
}

// The query's vector, or none when there is no fit embedder, it fails, or it outlasts the limit.
asio::awaitable<std::optional<std::vector<float>>> embed_within(
    std::shared_ptr<memory::EmbeddingProvider> embedder, std::string text) {
  using namespace asio::experimental::awaitable_operators;
  // Checked before the timer exists, so without a fit provider the beat waits for nothing and
  // recall goes straight to recency.
  if (!lessons::provider_fit(embedder)) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, kLessonEmbedTimeout);
  auto work = lessons::embed_query(std::move(embedder), std::move(text));
  // as_tuple hands the timer's error code back as a value, so cancelling the timer when the
  // embedding finishes first throws nothing here.
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever side finishes first cancels the other. Index 0 of the variant is the embedding,
  // index 1 the timer, so swapping the operands would turn the check below around.
  auto outcome = co_await (std::move(work) || std::move(expiry));
  if (outcome.index() == 1) {
    context_log()->warn("lesson query embedding failed; using recency recall error={}", "timed out");
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

Entity placeholder_entity(const std::string& id) {
  Entity e;
  e.id = id;
  e.name = id;
  return e;
}

// For an entity "Shop" with the mission "Launch" and one note "call Bob" the text is
// "Shop\nLaunch\ncall Bob"; without a mission its line is left out rather than left empty.
std::string lesson_query(const BeatScope& scope) {
  std::string out = scope.entity_name;
  if (scope.active_mission) out += "\n" + scope.active_mission->title;
  for (const auto& note : scope.pinned_notes) out += "\n" + note;
  return out;
}

asio::awaitable<BeatContext> gather_beat_context(const Heartbeat& beat, const BeatScope& scope,
                                                 BeatContextSources sources) {
  BeatContext context;

  if (sources.lessons) {
    auto query = co_await embed_within(sources.embedder, lesson_query(scope));
    // Lessons are filed under the key the beat names, also when it names a group.
    // Lessons are learned and recalled per workspace: the beat's own, else its target entity's.
    std::string workspace = beat.workspace_id ? std::string(trim_ascii(*beat.workspace_id)) : std::string();
    // A workspace_id of only spaces trims to empty and counts as absent. The entity is asked only
    // when the beat targets one, because otherwise scope.entity may be a mere placeholder; such a
    // beat uses "default".
    if (workspace.empty()) workspace = scope.scope_entity_id ? entity_workspace(scope.entity) : "default";
    auto recalled = co_await sources.lessons->recall_lessons(beat.director_id, std::move(workspace), kLessons,
                                                             std::move(query));
    if (recalled) {
      context.lessons = std::move(*recalled);
      // Keeps the bound of 6 that BeatContext states, however many lessons the store answers with.
      if (context.lessons.size() > kLessons) context.lessons.resize(kLessons);
    } else {
      context_log()->warn(
          "heartbeat dispatcher: lesson recall failed; continuing without lessons heartbeat_id={} "
          "director_id={} "
          "error={}",
          beat.id, beat.director_id, recalled.error().joined());
    }
  }

  // A condition that does not parse leaves the brief unset; user_prompt then asks its general
  // question, and summarize_beat does not take the drive path.
  if (auto condition = parse_beat_condition(beat.condition)) {
    BeatBrief brief;
    brief.kind = condition->kind;
    brief.standing_brief = condition->further;
    // The kind and standing brief are set already, so a failed history recall costs only the list
    // of recent beats.
    if (scope.scope_entity_id && sources.results) {
      auto recent = co_await sources.results->list_for_entity(*scope.scope_entity_id, kRecentBeats);
      if (recent) {
        for (const auto& r : *recent) brief.recent_beats.push_back(r.summary);
      } else {
        context_log()->warn(
            "heartbeat: prior-beat recall failed; running without history heartbeat_id={} error={}", beat.id,
            recent.error().joined());
      }
    }
    context.brief = std::move(brief);
  }

  if (sources.memory && scope.scope_entity_id) {
    context.memories =
        co_await entity_memory::recall_entity_long(*sources.memory, *scope.scope_entity_id, kLongLines);
    auto short_lines =
        co_await entity_memory::recall_entity_short(*sources.memory, *scope.scope_entity_id, kShortLines);
    for (auto& line : short_lines) {
      // The search runs over the growing list, so a line repeated within the short-term lines is
      // dropped too. Long-term a, b and short-term b, c, c give a, b, c. Only identical text
      // counts as a repeat.
      if (std::find(context.memories.begin(), context.memories.end(), line) == context.memories.end()) {
        context.memories.push_back(std::move(line));
      }
    }
  }
  co_return context;
}

}  // namespace qv::gateway
