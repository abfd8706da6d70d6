/*
 * Lists captures for a caller and carries out the review steps on a single one: edit, dismiss,
 * route, file under an entity, or promote to a task, a memory note or a narrative entry. Listing
 * goes through CaptureListIndex, kept in a cache between calls and brought up to date from the
 * list's journal. A step does its outside work first (creating the task, writing the note), then
 * changes the world and the row through change_capture, and last hands the changed copy to
 * mirror_capture_change. Errors are HTTP status numbers, and the first one ends the step.
 */
#include "gateway/src/capture/capture_review.hpp"

#include <algorithm>
#include <functional>

#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/capture/capture_creator.hpp"
#include "gateway/src/capture/capture_persistence.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::capture {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kCapturedNote = "Captured note";
// Counted in UTF-8 characters, not bytes, so a cut title never ends inside a character.
constexpr size_t kReviewTitleChars = 120;
// Inclusive: a suggestion of exactly 0.8 is applied when the caller asked for it.
constexpr double kAutoApplyConfidence = 0.8;

// The logger is fetched on the first call and kept in a function-local static, whose
// initialization the language makes thread-safe.
const std::shared_ptr<spdlog::logger>& api_log() {
  static const auto log = qv::logger("quorvessan_world::control_api");
  return log;
}

// Answers a copy, because a pointer into the vector would be good only during the read. The scan
// is linear over all entities and takes no account of who may see them; usable_entity adds that
// check.
std::optional<Entity> find_entity(const ControlState& world, const std::string& id) {
  return world.entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
    for (const auto& e : entities) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  });
}

// The entity `id` when the caller may use it: 400 unknown, 403 not visible.
tl::expected<Entity, int> usable_entity(const ControlState& world, const Caller& caller,
                                        const std::string& id) {
  auto entity = find_entity(world, id);
  // An unknown entity is a mistake in the request, hence 400; 404 is left for the capture itself.
  if (!entity) return tl::unexpected(400);
  if (!is_entity_visible(*entity, caller.workspace_id, caller.actor)) return tl::unexpected(403);
  return std::move(*entity);
}

// Runs blocking file work on the world's file pool (on this thread for a world without one).
template <class F>
asio::awaitable<Result<mirror::fs::path>> file_work(const ControlState& world, F work) {
  // The work is moved in, but what it captures by reference still belongs to the calling
  // coroutine. Callers therefore await this directly, which keeps their frame and its locals alive
  // until the work is done.
  co_return co_await run_blocking_or_inline(world.file_pool.load(), std::move(work));
}

// Reads a status word without regard to case, outer blanks or hyphens: " Promoted-To-Task "
// becomes "promoted_to_task" and matches. Any other word gives none, which listed_captures answers
// with an empty list and not with an error.
std::optional<RawCaptureStatus> status_filter_value(std::string_view text) {
  std::string word = ascii_lower(trim_unicode(text));
  std::replace(word.begin(), word.end(), '-', '_');
  static constexpr std::pair<std::string_view, RawCaptureStatus> kWords[] = {
      {"raw", RawCaptureStatus::Raw},
      {"dismissed", RawCaptureStatus::Dismissed},
      {"promoted_to_task", RawCaptureStatus::PromotedToTask},
      {"promoted_to_memory", RawCaptureStatus::PromotedToMemory},
      {"narrative_updated", RawCaptureStatus::NarrativeUpdated},
  };
  // "raw" and "dismissed" have no hyphen spelling; turning hyphens into underscores cannot make
  // another word out of them.
  for (const auto& [w, s] : kWords) {
    if (word == w) return s;
  }
  return std::nullopt;
}

}  // namespace

// Takes the first line of the summary, or of the raw text when the summary is missing or blank. A
// raw text of "Call the plumber\r\nabout the sink" gives "Call the plumber". The result is never
// empty, so the promotions can use it as a title without a further check.
std::string capture_title(const RawCapture& capture) {
  std::string_view source = capture.summary ? trim_unicode(*capture.summary) : std::string_view{};
  if (source.empty()) source = trim_unicode(capture.raw_text);
  if (source.empty()) return std::string(kCapturedNote);
  std::string_view line = source.substr(0, source.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_unicode(line);
  const auto chars = utf8_chars(line);
  // With 121 or more characters the entry at index 120 exists, and its byte offset is where the
  // first 120 characters end.
  if (chars.size() > kReviewTitleChars) line = line.substr(0, chars[kReviewTitleChars].offset);
  if (line.empty()) return std::string(kCapturedNote);
  return std::string(line);
}

// A missing entity is written as an explicit null, so the object has the same five keys whether or
// not a match was found.
Json route_suggestion_json(const RouteSuggestion& s) {
  Json out = Json::object();
  out["entityId"] = s.entity_id ? Json(*s.entity_id) : Json();
  out["entityName"] = s.entity_name ? Json(*s.entity_name) : Json();
  out["confidence"] = s.confidence;
  out["reason"] = s.reason;
  out["signals"] = s.signals;
  return out;
}

// Copies, so that route_capture can go on using them after the read has ended and across its
// awaits.
std::vector<Entity> visible_entity_copies(const ControlState& world, const Caller& caller) {
  return world.entities.read([&](const std::vector<Entity>& entities) {
    std::vector<Entity> out;
    for (const auto& e : entities) {
      if (is_entity_visible(e, caller.workspace_id, caller.actor)) out.push_back(e);
    }
    return out;
  });
}

namespace {

// What the list's filters read of a capture, as one text (the workspace's length first, so that no
// two different captures' fields join to the same text).
std::string filter_key(const RawCapture& c) {
  std::string key = std::to_string(c.workspace_id.size()) + ':' + c.workspace_id;
  if (c.entity_id) key += *c.entity_id;
  // The sign keeps a capture with no entity apart from one whose entity id is an empty string. The
  // key has to cover every field the filters in listed_captures look at: a filter on a further
  // field would need that field added here.
  key += c.entity_id ? '+' : '-';
  key += static_cast<char>(c.status);
  return key;
}

}  // namespace

// Sorts positions, not captures, and keeps the mapping both ways: order_ leads from rank to
// position, rank_of_ from position to rank. With times 10:00, 09:00 and 10:00 at positions 0, 1
// and 2, order_ is 1, 2, 0 and rank_of_ is 2, 0, 1. Read backwards this lists 0, 2, 1: newest
// first, and ties in the world's order.
CaptureListIndex::CaptureListIndex(const std::vector<RawCapture>& captures) {
  order_.resize(captures.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // Oldest first, ties in the world's order reversed: the listing read backwards.
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    // Times are compared as text, so the order is chronological only while created_at is written
    // in one format that sorts that way.
    const int by_time = captures[a].created_at.compare(captures[b].created_at);
    return by_time != 0 ? by_time < 0 : a > b;
  });
  rank_of_.resize(captures.size());
  created_.resize(captures.size());
  std::vector<uint32_t> key_of(order_.size());
  for (uint32_t r = 0; r < order_.size(); ++r) {
    const RawCapture& c = captures[order_[r]];
    rank_of_[order_[r]] = r;
    // Only a hash of the time is kept, by position. It is enough for follow to notice that a
    // capture's time was changed.
    created_[order_[r]] = std::hash<std::string>{}(c.created_at);
    // Keys are numbered by rank, not by position, because pages are cut from the sorted order.
    // Captures with equal filter keys share a number.
    key_of[r] = numbers_(filter_key(c));
  }
  if (!order_.empty()) newest_ = captures[order_.back()].created_at;
  keys_ = PageIndex(std::move(key_of), numbers_.count());
}

// Brings the index from `version` up to the present list without sorting again. It handles two
// kinds of change: captures altered in place with their time unchanged, and captures appended with
// newer times than all before. Anything else answers false, and the index is then still as it was.
bool CaptureListIndex::follow(const std::vector<RawCapture>& captures, unsigned long long version,
                              const ListJournal& journal) {
  const std::optional<ListChanges> changes = journal.since(version, captures.size());
  // Appended captures must start exactly where the index ends, and the list must not have shrunk;
  // otherwise the stored positions would no longer point at the same captures.
  if (!changes || changes->appended_from != order_.size() || captures.size() < order_.size()) return false;
  // Looked at whole before anything changes.
  for (size_t p : changes->changed) {
    // A changed time could move the capture to another rank, which would mean sorting again.
    if (std::hash<std::string>{}(captures[p].created_at) != created_[p]) return false;
  }
  std::string_view newest = newest_;
  for (size_t p = changes->appended_from; p < captures.size(); ++p) {
    // Strictly newer: a tie would go after the captures of its time in the listing, not at its head.
    if (!order_.empty() || p > changes->appended_from) {
      if (captures[p].created_at <= newest) return false;
    }
    newest = captures[p].created_at;
  }
  for (size_t p : changes->changed) {
    const uint32_t key = numbers_(filter_key(captures[p]));
    // The key may have just received a new number, so the room for numbers is widened before it is
    // stored.
    keys_.widen(numbers_.count());
    keys_.set_key(rank_of_[p], key);
  }
  for (size_t p = changes->appended_from; p < captures.size(); ++p) {
    const uint32_t key = numbers_(filter_key(captures[p]));
    keys_.widen(numbers_.count());
    // A new capture is the newest, so its rank is the old size of order_. Its position is the same
    // number, as appending starts where the index ended, and that is why push_back puts its
    // entries at the right index in rank_of_ and created_.
    rank_of_.push_back(static_cast<uint32_t>(order_.size()));
    order_.push_back(static_cast<uint32_t>(p));
    created_.push_back(std::hash<std::string>{}(captures[p].created_at));
    keys_.append(key);
  }
  if (!order_.empty()) newest_ = captures[order_.back()].created_at;
  return true;
}

// Answers the positions in the world's list of the admitted captures from place `begin` up to but
// not including `end`, counted from the newest. An end past the total is cut back, and an empty or
// reversed range gives no positions.
std::vector<uint32_t> CaptureListIndex::page(const std::vector<char>& admitted, uint64_t begin,
                                             uint64_t end) const {
  const uint64_t total = keys_.count(admitted);
  end = std::min(end, total);
  if (begin >= end) return {};
  // Places counted from the newest are ranks counted from the oldest, read backwards.
  std::vector<uint32_t> ranks = keys_.slice(admitted, total - end, total - begin);
  std::vector<uint32_t> out;
  out.reserve(ranks.size());
  for (auto r = ranks.rbegin(); r != ranks.rend(); ++r) out.push_back(order_[*r]);
  return out;
}

namespace {

// The inbox's index for the list as it stands, followed from the last one kept or built afresh.
std::shared_ptr<const CaptureListIndex> current_index(const std::vector<RawCapture>& list,
                                                      unsigned long long version, const ListJournal& journal,
                                                      CaptureListCache& cache) {
  // List, version and journal have to come from one and the same read, or the index would be filed
  // under a version it does not describe. The builder starts from the list alone and makes no use
  // of the index it is handed.
  return cache.get(
      version, [&](const CaptureListIndex*) { return CaptureListIndex(list); },
      [&](CaptureListIndex& kept, unsigned long long at) { return kept.follow(list, at, journal); });
}

}  // namespace

// Builds or follows the index ahead of a request, so that a listing at the same version need not
// do that work. The index itself stays in the cache; the returned pointer is dropped.
void warm_capture_list(const ControlState& world, CaptureListCache& cache) {
  world.raw_captures.read_journaled(
      [&](const std::vector<RawCapture>& list, unsigned long long version, const ListJournal& journal) {
        (void)current_index(list, version, journal, cache);
      });
}

CaptureSlice listed_captures(const ControlState& world, const Caller& caller, const CaptureQuery& query,
                             CaptureListCache& cache,
                             const std::function<std::pair<uint64_t, uint64_t>(uint64_t total)>& cut) {
  std::optional<std::optional<RawCaptureStatus>> status;  // outer: a filter; inner none: unknown word
  if (query.status) status = status_filter_value(*query.status);
  // `cut` is called with 0 here as well, so a caller that learns the total through it is told on
  // this path too.
  if (status && !*status) {
    cut(0);
    return {};
  }
  // Taken before the list is read, so the entities are not being read inside the captures' read.
  // The ids are those of this moment.
  const VisibleIds visible = visible_entity_ids(world, caller.workspace_id, caller.actor);
  return world.raw_captures.read_journaled(
      [&](const std::vector<RawCapture>& list, unsigned long long version, const ListJournal& journal) {
        // Index, filter and copying share one read: the positions the page answers are valid only
        // for this state of the list.
        const std::shared_ptr<const CaptureListIndex> index = current_index(list, version, journal, cache);
        // Every capture of one key passes or fails alike, so one of them answers for all.
        const std::vector<char> admitted = index->admit(list, [&](const RawCapture& c) {
          if (!capture_visible(c, caller.workspace_id, visible)) return false;
          // A capture without an entity never equals a given id, so it drops out. Asking for an
          // entity together with filed=false therefore lists nothing.
          if (query.entity_id && c.entity_id != query.entity_id) return false;
          if (query.filed && c.entity_id.has_value() != *query.filed) return false;
          return !status || c.status == **status;
        });
        CaptureSlice out;
        // The total counts all matches before the page is cut, and `cut` turns it into the range
        // to copy. Only the captures of that page are copied.
        out.total = index->count(admitted);
        const auto [begin, end] = cut(out.total);
        for (uint32_t position : index->page(admitted, begin, end)) out.items.push_back(list[position]);
        return out;
      });
}

asio::awaitable<tl::expected<RawCapture, int>> update_capture(ControlState& world,
                                                              const WorldServices& services, Caller caller,
                                                              std::string id, UpdateCaptureRequest request) {
  const VisibleIds visible = visible_entity_ids(world, caller.workspace_id, caller.actor);
  std::function<bool(RawCapture&)> change = [&](RawCapture& c) {
    // A blank summary comes back as none and so clears the field, while an absent one skips this
    // line. Metadata is replaced as a whole, not merged.
    if (request.summary) c.summary = trimmed_or_none(request.summary);
    if (request.status) c.status = *request.status;
    if (request.metadata) c.metadata = *request.metadata;
    // True even when the request had no members: the capture still gets a new time stamp and its
    // row is written.
    return true;
  };
  auto changed =
      co_await change_capture(world, services, caller.workspace_id, visible, id, std::move(change));
  if (!changed) co_return changed;
  // Comes after the change has been saved, so the mirror is given the stored copy with its new
  // time stamp. The answer does not depend on it.
  co_await mirror_capture_change(world, services, *changed);
  co_return changed;
}

asio::awaitable<tl::expected<RawCapture, int>> dismiss_capture(ControlState& world,
                                                               const WorldServices& services, Caller caller,
                                                               std::string id) {
  const VisibleIds visible = visible_entity_ids(world, caller.workspace_id, caller.actor);
  std::function<bool(RawCapture&)> change = [](RawCapture& c) {
    // Only the status changes: the entity and an earlier promoted task id stay. Dismissing twice
    // is no error and merely renews the time stamp.
    c.status = RawCaptureStatus::Dismissed;
    return true;
  };
  auto changed =
      co_await change_capture(world, services, caller.workspace_id, visible, id, std::move(change));
  if (!changed) co_return changed;
  co_await mirror_capture_change(world, services, *changed);
  co_return changed;
}

// Suggests an entity for the capture and files it there only when four things hold: the caller
// asked for it, the confidence is at least 0.8, an entity was found, and the capture is not
// already under it. In all other cases the capture is answered as found, with applied false.
asio::awaitable<tl::expected<RouteOutcome, int>> route_capture(ControlState& world,
                                                               const WorldServices& services, Caller caller,
                                                               std::string id, RouteCaptureRequest request) {
  auto found = find_visible_capture(world, caller.workspace_id, caller.actor, id);
  if (!found) co_return tl::unexpected(404);
  const std::vector<Entity> entities = visible_entity_copies(world, caller);
  RouteOutcome out{*found, suggest_route(*found, entities, request.selected_entity_id), false};
  const bool apply = request.auto_apply.value_or(false) &&
                     out.suggestion.confidence >= kAutoApplyConfidence && out.suggestion.entity_id &&
                     found->entity_id != out.suggestion.entity_id;
  if (!apply) co_return out;

  // Built from the same copies the suggestion was made from, so the suggestion and the look-up in
  // change_capture go by one view of the entities.
  VisibleIds visible;
  for (const auto& e : entities) visible.insert(e.id);
  const std::string target = *out.suggestion.entity_id;
  std::function<bool(RawCapture&)> change = [&](RawCapture& c) {
    c.entity_id = target;
    return true;
  };
  auto changed =
      co_await change_capture(world, services, caller.workspace_id, visible, id, std::move(change));
  if (!changed) co_return tl::unexpected(changed.error());
  co_await mirror_capture_change(world, services, *changed);
  out.capture = std::move(*changed);
  out.applied = true;
  co_return out;
}

asio::awaitable<tl::expected<RawCapture, int>> attach_capture(ControlState& world,
                                                              const WorldServices& services, Caller caller,
                                                              std::string id, AttachCaptureRequest request) {
  const std::string entity_id(trim_unicode(request.entity_id));
  if (entity_id.empty()) co_return tl::unexpected(400);
  // Checks the entity the capture is to go to. The `visible` set below serves the other side: it
  // decides whether the caller may see the capture under the entity it has now.
  if (auto entity = usable_entity(world, caller, entity_id); !entity)
    co_return tl::unexpected(entity.error());
  const VisibleIds visible = visible_entity_ids(world, caller.workspace_id, caller.actor);
  std::function<bool(RawCapture&)> change = [&](RawCapture& c) {
    c.entity_id = entity_id;
    return true;
  };
  auto changed =
      co_await change_capture(world, services, caller.workspace_id, visible, id, std::move(change));
  if (!changed) co_return changed;
  co_await mirror_capture_change(world, services, *changed);
  co_return changed;
}

// Makes a task out of the capture and notes the task's id on it. Asking again while that task
// still exists answers the same pair and creates nothing; if the task is gone, a new one is made
// and its id replaces the old one.
asio::awaitable<tl::expected<TaskPromotion, int>> promote_capture_task(ControlState& world,
                                                                       const WorldServices& services,
                                                                       Caller caller, std::string id,
                                                                       PromoteCaptureTaskRequest request) {
  auto found = find_visible_capture(world, caller.workspace_id, caller.actor, id);
  if (!found) co_return tl::unexpected(404);
  if (found->promoted_task_id) {
    auto existing = world.tasks.read([&](const std::vector<Task>& tasks) -> std::optional<Task> {
      for (const auto& t : tasks) {
        if (t.id == *found->promoted_task_id) return t;
      }
      return std::nullopt;
    });
    if (existing) co_return TaskPromotion{*found, std::move(*existing)};
  }
  if (request.priority && !is_valid_priority(*request.priority)) co_return tl::unexpected(400);

  CreateTaskRequest task_request;
  // Title, priority and kind get defaults here ("medium" and "capture-promotion" for the last
  // two). The department, director and approval flag are passed on as they came, absent ones
  // included.
  task_request.title = trimmed_or_none(request.title).value_or(capture_title(*found));
  task_request.dept = request.dept;
  task_request.entity_id = found->entity_id;
  task_request.priority = request.priority.value_or("medium");
  task_request.requires_human_approval = request.requires_human_approval;
  task_request.task_kind = request.task_kind.value_or("capture-promotion");
  task_request.content = found->raw_text;
  task_request.director_id = request.director_id;
  task_request.external_source = "capture";
  // Ties the task back to the capture, as captureId in the metadata does; the capture gets its
  // link to the task further down.
  task_request.external_id = found->id;
  Json metadata = Json::object();
  metadata["captureId"] = found->id;
  metadata["source"] = found->source;
  metadata["provider"] = found->provider ? Json(*found->provider) : Json();
  task_request.metadata = std::move(metadata);

  // The task comes first because its id is what the capture has to record. When it cannot be
  // created, the capture is left untouched.
  auto task = co_await internal_create_task(world, services, caller.workspace_id, caller.actor,
                                            std::move(task_request));
  if (!task) co_return tl::unexpected(task.error());

  const VisibleIds visible = visible_entity_ids(world, caller.workspace_id, caller.actor);
  const std::string task_id = task->id;
  std::function<bool(RawCapture&)> change = [&](RawCapture& c) {
    c.status = RawCaptureStatus::PromotedToTask;
    c.promoted_task_id = task_id;
    return true;
  };
  auto changed =
      co_await change_capture(world, services, caller.workspace_id, visible, id, std::move(change));
  if (!changed) co_return tl::unexpected(changed.error());
  co_await mirror_capture_change(world, services, *changed);
  co_return TaskPromotion{std::move(*changed), std::move(*task)};
}

// Writes the capture as a note into the mirror and marks it as promoted. The file is written
// before the capture changes, so a failed write answers 507 with the capture as it was. The given
// summary serves only as the note's body and does not replace the capture's own.
asio::awaitable<tl::expected<CaptureReview, int>> promote_capture_memory(
    ControlState& world, const WorldServices& services, Caller caller, std::string id,
    PromoteCaptureMemoryRequest request) {
  auto found = find_visible_capture(world, caller.workspace_id, caller.actor, id);
  if (!found) co_return tl::unexpected(404);
  std::optional<std::string> entity_id = trimmed_or_none(request.entity_id);
  // An entity in the request wins over the capture's own, but either one has to be visible to the
  // caller. With neither, the note is written with no entity, passed on as a null pointer.
  if (!entity_id) entity_id = found->entity_id;
  std::optional<Entity> entity;
  if (entity_id) {
    auto usable = usable_entity(world, caller, *entity_id);
    if (!usable) co_return tl::unexpected(usable.error());
    entity = std::move(*usable);
  }
  const std::string kind = ascii_lower(trim_unicode(request.kind.value_or("")));
  // "Lesson" and " lessons " both lead to the lessons area; any other kind, or none, leads to
  // canonical.
  const std::string area = kind == "lesson" || kind == "lessons" ? "lessons" : "canonical";
  const std::string title = trimmed_or_none(request.title).value_or(capture_title(*found));
  const std::string body = trimmed_or_none(request.summary).value_or(found->raw_text);

  // The note is written for the entity chosen here: its front matter names that entity, also when
  // the capture was filed under another one until now.
  RawCapture noted = *found;
  if (entity_id) noted.entity_id = entity_id;
  auto write = [&, noted = std::move(noted)]() {
    return mirror::write_memory_note(entity ? &*entity : nullptr, caller.workspace_id, area, title, body,
                                     noted);
  };
  auto written = co_await file_work(world, std::move(write));
  if (!written) {
    api_log()->warn("failed to write memory note capture_id={} error={}", id, written.error().joined());
    co_return tl::unexpected(kCaptureFileNotWritten);
  }

  // Read again after the file work: entities may have changed while this coroutine was waiting.
  const VisibleIds visible = visible_entity_ids(world, caller.workspace_id, caller.actor);
  std::function<bool(RawCapture&)> change = [&](RawCapture& c) {
    // When no entity was chosen the capture's field is left alone, so one set while the note was
    // being written is kept.
    if (entity_id) c.entity_id = entity_id;
    c.status = RawCaptureStatus::PromotedToMemory;
    return true;
  };
  auto changed =
      co_await change_capture(world, services, caller.workspace_id, visible, id, std::move(change));
  if (!changed) co_return tl::unexpected(changed.error());
  co_await mirror_capture_change(world, services, *changed);
  co_return CaptureReview{std::move(*changed), lossy_utf8(written->string())};
}

asio::awaitable<tl::expected<CaptureReview, int>> update_capture_narrative(
    ControlState& world, const WorldServices& services, Caller caller, std::string id,
    UpdateCaptureNarrativeRequest request) {
  auto found = find_visible_capture(world, caller.workspace_id, caller.actor, id);
  if (!found) co_return tl::unexpected(404);
  std::optional<std::string> entity_id = trimmed_or_none(request.entity_id);
  if (!entity_id) entity_id = found->entity_id;
  // Unlike a memory note, a narrative entry needs an entity to belong to, so having none is a 400.
  if (!entity_id) co_return tl::unexpected(400);
  auto entity = usable_entity(world, caller, *entity_id);
  if (!entity) co_return tl::unexpected(entity.error());
  // A blank summary says nothing: the raw text is the entry then.
  std::optional<std::string> text = trimmed_or_none(request.note);
  if (!text) text = trimmed_or_none(found->summary);
  if (!text) text = trimmed_or_none(found->raw_text);
  if (!text) co_return tl::unexpected(400);

  // Captures by reference the entity, id and text held in this coroutine's frame, which outlives
  // the awaited file work.
  auto append = [&]() {
    return mirror::append_entity_narrative_note(*entity, caller.workspace_id, id, *text);
  };
  auto written = co_await file_work(world, std::move(append));
  if (!written) {
    api_log()->warn("failed to append narrative note capture_id={} error={}", id, written.error().joined());
    co_return tl::unexpected(kCaptureFileNotWritten);
  }

  const VisibleIds visible = visible_entity_ids(world, caller.workspace_id, caller.actor);
  const std::string chosen = *entity_id;
  std::function<bool(RawCapture&)> change = [&](RawCapture& c) {
    // Also files the capture under the entity whose narrative received the entry, even if it was
    // under another one before.
    c.entity_id = chosen;
    c.status = RawCaptureStatus::NarrativeUpdated;
    return true;
  };
  auto changed =
      co_await change_capture(world, services, caller.workspace_id, visible, id, std::move(change));
  if (!changed) co_return tl::unexpected(changed.error());
  co_await mirror_capture_change(world, services, *changed);
  // The path is turned into valid UTF-8 for the answer, since a file name may hold bytes that are
  // not; the file itself keeps its name.
  co_return CaptureReview{std::move(*changed), lossy_utf8(written->string())};
}

}  // namespace qv::gateway::capture
