#pragma once
// The activity timeline: feed events, captures, external agent runs and verification runs turned
// into uniform items, filtered and merged newest first. Built per request: each list gives only its
// newest matching items, and only the page's records are copied. The captures, which grow with the
// years, give theirs from an index by time kept between requests (CaptureTimeline), so their share
// costs the page; the other lists are walked from their newest end (newest_items).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "common/json/record.hpp"
#include "common/page_index.hpp"
#include "gateway/src/state/external_agent_run.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/state/raw_capture.hpp"
#include "gateway/src/state/verification_run.hpp"

namespace qv::gateway::activity {

// One row of the timeline. `id` is the source prefix ("feed:", "capture:", "run:", "verification:")
// and the record's id; `refId` the record's id alone.
struct ActivityItem {
  std::string id;
  std::string timestamp;  // as the record stores it
  std::string source;     // "feed", "capture", "agent_run" or "verification"
  std::string kind;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> status;
  std::optional<std::string> entityId;
  std::optional<std::string> missionId;
  std::optional<std::string> taskId;
  std::optional<std::string> refId;

  bool operator==(const ActivityItem&) const = default;
};

// The timeline's filters, each compared byte for byte with the item's field (an item without the
// field fails a given filter), and the most items answered (100 when absent, never cut down).
struct ActivityQuery {
  std::optional<std::string> entity_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<uint64_t> limit;
};

inline constexpr uint64_t kDefaultActivityLimit = 100;

// One list's share of a page: the items of the records that `admit` lets through (every record when
// it is empty) and `query` matches, at most the query's limit, newest first (ties in list order).
// The list is walked from its end, where the newest records usually are, keeping the newest
// positions only; the page's records become items at the end (with a filter on the items' fields,
// a record that could still make the page is made into one to be tested as well). Meant to run
// under the list's lock: nothing of the list is kept. With `after`, only records of a later time
// than it (see page_floor).
std::vector<ActivityItem> newest_items(const std::vector<OperatorFeedEvent>& feed,
                                       const std::function<bool(const OperatorFeedEvent&)>& admit,
                                       const ActivityQuery& query);  // first in the page's order: no floor
std::vector<ActivityItem> newest_items(const std::vector<RawCapture>& captures,
                                       const std::function<bool(const RawCapture&)>& admit,
                                       const ActivityQuery& query,
                                       const std::optional<std::string>& after = {});
std::vector<ActivityItem> newest_items(const std::vector<ExternalAgentRun>& runs,
                                       const std::function<bool(const ExternalAgentRun&)>& admit,
                                       const ActivityQuery& query,
                                       const std::optional<std::string>& after = {});
std::vector<ActivityItem> newest_items(const std::vector<VerificationRun>& verifications,
                                       const std::function<bool(const VerificationRun&)>& admit,
                                       const ActivityQuery& query,
                                       const std::optional<std::string>& after = {});

// What a later list's items must be after to make the page, given the shares of the lists before it
// in the page's order of ties (feed, capture, run, verification): nothing while those shares hold
// less than a full page between them; then the last time of the page they alone would make. An item
// of a later list at that time or before would have a full page ahead of it in the merge, so it is
// not made at all.
std::optional<std::string> page_floor(std::initializer_list<const std::vector<ActivityItem>*> earlier,
                                      const ActivityQuery& query);

// The capture list in the timeline's order: per workspace, greatest `updated_at` first, ties in list
// order. Kept between pages and brought up to date from what the list's writers said they did
// (Guarded::write_noted), so that a page of a workspace's captures costs the page (and a logarithm),
// not a walk of every capture.
class CaptureTimeline {
 public:
  explicit CaptureTimeline(const std::vector<RawCapture>& captures);

  // Brings the index from the list it was made for to `captures`, which differs by `changes` (the
  // journal's account since then). False, with nothing changed, when the account does not fit.
  bool follow(const std::vector<RawCapture>& captures, const ListChanges& changes);

  // The same share as newest_items gives for the captures of exactly `workspace_id` that `admit` lets
  // through (all of them when it is empty); `captures` is the list the index is up to date with.
  std::vector<ActivityItem> newest_items(const std::vector<RawCapture>& captures,
                                         const std::string& workspace_id, const ActivityQuery& query,
                                         const std::function<bool(const RawCapture&)>& admit = {},
                                         const std::optional<std::string>& after = {}) const;

 private:
  struct Key {
    std::string workspace_id;
    std::string stamp;
  };
  // Whether list position `a` comes before position `b` in the timeline, by their keys as indexed.
  bool before(uint32_t a, uint32_t b) const;
  void insert(uint32_t position);

  std::vector<Key> keys_;        // per list position, as last indexed
  std::vector<uint32_t> order_;  // list positions in the timeline's order
};
using CaptureTimelineCache = VersionedIndex<CaptureTimeline>;

// The four shares (each as newest_items gives it) merged into the page: sorted stably by timestamp,
// greatest first (ties keep feed, capture, run, verification order), cut to the limit.
std::vector<ActivityItem> merge_activity(std::vector<ActivityItem> feed, std::vector<ActivityItem> captures,
                                         std::vector<ActivityItem> runs,
                                         std::vector<ActivityItem> verifications, const ActivityQuery& query);

// The items of the four lists (already limited to what the caller may see), those matching `query`,
// sorted stably by timestamp compared as text, greatest first (ties keep feed, capture, run,
// verification order and each list's own order), then cut to the limit. Never fails.
std::vector<ActivityItem> build_activity(const std::vector<OperatorFeedEvent>& feed,
                                         const std::vector<RawCapture>& captures,
                                         const std::vector<ExternalAgentRun>& runs,
                                         const std::vector<VerificationRun>& verifications,
                                         const ActivityQuery& query);

}  // namespace qv::gateway::activity

QV_JSON_CODEC(qv::gateway::activity::ActivityItem);

// Read from the query string of the activity endpoint.
template <>
struct qv::json::RecordFields<qv::gateway::activity::ActivityQuery> {
  using T = qv::gateway::activity::ActivityQuery;
  static constexpr std::string_view name = "ActivityQuery";
  static constexpr auto fields =
      std::make_tuple(optional("entity_id", &T::entity_id), optional("mission_id", &T::mission_id),
                      optional("kind", &T::kind), optional("status", &T::status),
                      optional("source", &T::source), optional("limit", &T::limit));
};
