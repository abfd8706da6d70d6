#pragma once
// What the capture endpoints do to one capture of the caller's workspace, and the capture list.
// Every operation finds the capture under the list's visibility rule (capture_persistence.hpp: a
// capture of another workspace, or attached to an entity the caller cannot see, is not found: 404),
// writes the change through before it answers, and mirrors the changed capture's note afterwards,
// with no lock of the world held. Failures are HTTP statuses; the handlers answer them bare.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/guarded.hpp"
#include "common/json/value.hpp"
#include "common/page_index.hpp"
#include "gateway/src/capture/capture_requests.hpp"
#include "gateway/src/capture/route_suggestion.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/raw_capture.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway {
class ControlState;
struct WorldServices;
}  // namespace qv::gateway

namespace qv::gateway::capture {

// Who asks: the workspace the request works in and the user it acts for (none: no user, so no
// personal space is visible).
struct Caller {
  std::string workspace_id;
  std::optional<std::string> actor;
};

// A short title: the first line of the trimmed summary (or, when that is blank, of the trimmed raw
// text), trimmed and cut to 120 characters; "Captured note" when nothing is left.
std::string capture_title(const RawCapture& capture);

// The suggestion's JSON form: `entityId`, `entityName` (null when absent), `confidence`, `reason`,
// `signals`, in this order.
Json route_suggestion_json(const RouteSuggestion& suggestion);

// Copies of the entities the caller may see, in the world's order.
std::vector<Entity> visible_entity_copies(const ControlState& world, const Caller& caller);

// The capture list in its order (newest first by `created_at`, ties in the world's order) with a
// key per capture for the fields the filters read; kept between listings and brought up to date by
// what the writes since did (Guarded::write_noted): a capture changed in place moves to its new key,
// a capture newer than every other one comes at the head. Anything else (a list reshaped, a
// creation time changed, a capture that is not the newest) derives the index again.
class CaptureListIndex {
 public:
  explicit CaptureListIndex(const std::vector<RawCapture>& captures);
  // Follows the writes since `version` (the list's version this index was made at) when `journal`
  // knows them and they are of the kinds above (true); otherwise changes nothing (false).
  bool follow(const std::vector<RawCapture>& captures, unsigned long long version,
              const ListJournal& journal);

  size_t size() const { return order_.size(); }
  // One flag per key: whether `passes(capture)` for a capture of that key.
  template <class Passes>
  std::vector<char> admit(const std::vector<RawCapture>& captures, Passes&& passes) const {
    return keys_.admit([&](uint32_t rank) { return passes(captures[order_[rank]]); });
  }
  uint64_t count(const std::vector<char>& admitted) const { return keys_.count(admitted); }
  // The world positions of the admitted captures at places [begin, end) of the listing.
  std::vector<uint32_t> page(const std::vector<char>& admitted, uint64_t begin, uint64_t end) const;

 private:
  // Ranks run oldest first, the listing's order reversed, so that a new capture is an append.
  std::vector<uint32_t> order_;    // world positions, by rank
  std::vector<uint32_t> rank_of_;  // ranks, by world position
  std::vector<uint64_t> created_;  // per world position: a hash of its creation time
  std::string newest_;             // the creation time at the highest rank
  KeyNumbers numbers_;
  PageIndex keys_;
};
using CaptureListCache = VersionedIndex<CaptureListIndex>;

// Builds the inbox's index for the captures as they stand, so that the first listing after a start
// does not wait for it (a tenth of a second at ten years of captures).
void warm_capture_list(const ControlState& world, CaptureListCache& cache);

struct CaptureSlice {
  uint64_t total = 0;
  std::vector<RawCapture> items;
};
// The captures the list shows for `query` (workspace, visible entity, entity filter, status filter
// with trimmed, lower-cased underscore or hyphen spellings; an unknown status matches nothing),
// newest first by `created_at`, ties in the world's order: counted, and copied only for the places
// [begin, end) that `cut(total)` answers.
CaptureSlice listed_captures(const ControlState& world, const Caller& caller, const CaptureQuery& query,
                             CaptureListCache& cache,
                             const std::function<std::pair<uint64_t, uint64_t>(uint64_t total)>& cut);

boost::asio::awaitable<tl::expected<RawCapture, int>> update_capture(ControlState& world,
                                                                     const WorldServices& services,
                                                                     Caller caller, std::string id,
                                                                     UpdateCaptureRequest request);

boost::asio::awaitable<tl::expected<RawCapture, int>> dismiss_capture(ControlState& world,
                                                                      const WorldServices& services,
                                                                      Caller caller, std::string id);

struct RouteOutcome {
  RawCapture capture;
  RouteSuggestion suggestion;
  bool applied = false;
};
// Asks for the route and applies it when allowed, confident (at least 0.8), naming an entity and
// differing from the capture's.
boost::asio::awaitable<tl::expected<RouteOutcome, int>> route_capture(ControlState& world,
                                                                      const WorldServices& services,
                                                                      Caller caller, std::string id,
                                                                      RouteCaptureRequest request);

// 400 blank or unknown entity id, 403 entity not visible, 404 capture not found.
boost::asio::awaitable<tl::expected<RawCapture, int>> attach_capture(ControlState& world,
                                                                     const WorldServices& services,
                                                                     Caller caller, std::string id,
                                                                     AttachCaptureRequest request);

struct TaskPromotion {
  RawCapture capture;
  Task task;
};
// A repeat for a capture whose task still exists answers that task and changes nothing.
boost::asio::awaitable<tl::expected<TaskPromotion, int>> promote_capture_task(
    ControlState& world, const WorldServices& services, Caller caller, std::string id,
    PromoteCaptureTaskRequest request);

struct CaptureReview {
  RawCapture capture;
  std::string note_path;
};
// Writes a new knowledge note (never replacing a file) whose front matter names the entity it is
// written for, then marks the capture promoted to memory and attached to that entity.
boost::asio::awaitable<tl::expected<CaptureReview, int>> promote_capture_memory(
    ControlState& world, const WorldServices& services, Caller caller, std::string id,
    PromoteCaptureMemoryRequest request);

// Appends a dated entry to the entity's narrative log (header and entry in one locked write when the
// log is new). The text: the body's note, else the capture's summary, else (also when the summary is
// blank) its raw text.
boost::asio::awaitable<tl::expected<CaptureReview, int>> update_capture_narrative(
    ControlState& world, const WorldServices& services, Caller caller, std::string id,
    UpdateCaptureNarrativeRequest request);

}  // namespace qv::gateway::capture
