/*
 * Turns feed events, captures, agent runs and verifications into one list of activity items,
 * newest first, filtered and cut to the query's limit. Each list is walked for its own newest
 * matches, and the shares are then merged. The lists are taken in a fixed order, and the shares
 * already found give the next walk a time floor below which nothing can reach the page.
 * `CaptureTimeline` is the alternative for captures: it keeps their positions sorted by workspace
 * and time, and has to follow the list's changes before it is queried with that list. Timestamps
 * are compared as text throughout.
 */
#include "gateway/src/heartbeat/activity.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "common/text.hpp"

namespace qv::gateway::activity {
namespace {

constexpr size_t kCaptureTitleChars = 120;

// The text before the first line feed, without a carriage return in front of it.
std::string_view first_line(std::string_view s) {
  // Without a line feed the whole text is returned, including a trailing carriage return.
  const size_t lf = s.find('\n');
  if (lf == std::string_view::npos) return s;
  s = s.substr(0, lf);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The first `count` characters (code points, not bytes) of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10, so any other byte starts a character. The cut
    // falls on the start of character `count` + 1 and so does not split one: for "héy" and 2, it
    // comes at the y, after 3 bytes.
    const bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_char && seen++ == count) return s.substr(0, i);
  }
  return s;
}

// Prefers the summary and falls back to the raw text when the summary is absent or blank. The text
// is trimmed before its first line is taken, so leading blank lines do not produce an empty title;
// the fixed title is left for captures where both are blank.
std::string capture_title(const RawCapture& c) {
  std::string_view text = c.summary ? trim_ascii(*c.summary) : std::string_view();
  if (text.empty()) text = trim_ascii(c.raw_text);
  std::string_view line = first_chars(trim_ascii(first_line(text)), kCaptureTitleChars);
  return line.empty() ? std::string("Raw capture") : std::string(line);
}

// The prefix keeps ids from different lists apart in one page, while `refId` holds the record's
// own id. Feed items have no status, so a query with a status filter excludes them all.
ActivityItem feed_item(const OperatorFeedEvent& e) {
  return ActivityItem{.id = "feed:" + e.id,
                      .timestamp = e.timestamp,
                      .source = "feed",
                      .kind = std::string(json::to_wire(e.kind)),
                      .title = e.title,
                      .detail = e.detail,
                      .status = std::nullopt,
                      .entityId = e.entityId,
                      .missionId = e.missionId,
                      .taskId = e.taskId,
                      .refId = e.id};
}

ActivityItem capture_item(const RawCapture& c) {
  return ActivityItem{.id = "capture:" + c.id,
                      .timestamp = c.updated_at,
                      .source = "capture",
                      .kind = "capture",
                      .title = capture_title(c),
                      .detail = c.provider,
                      .status = std::string(json::to_wire(c.status)),
                      .entityId = c.entity_id,
                      .missionId = std::nullopt,
                      .taskId = c.promoted_task_id,
                      .refId = c.id};
}

// The time is the completion if there is one, else the start, matching `run_stamp`. Runs carry no
// mission, so a mission filter excludes them, as it does captures.
ActivityItem run_item(const ExternalAgentRun& r) {
  return ActivityItem{.id = "run:" + r.id,
                      .timestamp = r.completedAt.value_or(r.startedAt),
                      .source = "agent_run",
                      .kind = "agent_run",
                      .title = fmt::format("{} agent run", r.provider),
                      .detail = r.error,
                      .status = r.status,
                      .entityId = r.entityId,
                      .missionId = std::nullopt,
                      .taskId = r.taskId,
                      .refId = r.id};
}

ActivityItem verification_item(const VerificationRun& v) {
  // The command wins over the url when both are set; with neither, the title ends after the colon.
  const std::string target = v.command ? *v.command : v.url ? *v.url : std::string();
  std::optional<std::string> detail;
  if (!trim_ascii(v.logs).empty()) detail = std::string(first_line(v.logs));
  return ActivityItem{.id = "verification:" + v.id,
                      .timestamp = v.completedAt.value_or(v.createdAt),
                      .source = "verification",
                      .kind = "verification_" + v.kind,
                      .title = fmt::format("{} check: {}", v.kind, target),
                      .detail = std::move(detail),
                      .status = v.status,
                      .entityId = v.entityId,
                      .missionId = v.missionId,
                      .taskId = v.taskId,
                      .refId = v.id};
}

// An unset filter lets everything through; a set one needs a value that is present and equal, so
// an item lacking the field fails.
bool passes(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || (value && *value == *filter);
}

bool matches(const ActivityItem& item, const ActivityQuery& q) {
  return passes(q.entity_id, item.entityId) && passes(q.mission_id, item.missionId) &&
         (!q.kind || item.kind == *q.kind) && passes(q.status, item.status) &&
         (!q.source || item.source == *q.source);
}

// Returns a reference into the record, not a copy, because `newest_of` keeps views of the text for
// its whole walk.
const std::string& run_stamp(const ExternalAgentRun& r) {
  return r.completedAt ? *r.completedAt : r.startedAt;
}
const std::string& verification_stamp(const VerificationRun& v) {
  return v.completedAt ? *v.completedAt : v.createdAt;
}

// Keeps the best `limit` records in a heap during one backward walk, so memory grows with the page
// and not with the list. `admit` may be empty, meaning all are admitted. `after` is exclusive: a
// record at exactly that time is left out. `stamp` must return a reference into the record, and
// the time must equal the one `make` puts in the item.
template <class T, class Stamp, class Make>
std::vector<ActivityItem> newest_of(const std::vector<T>& list, const std::function<bool(const T&)>& admit,
                                    const ActivityQuery& q, const std::optional<std::string>& after,
                                    std::string_view source, Stamp stamp, Make make) {
  if (q.source && *q.source != source) return {};
  // Capped by the list's size, so a very large requested limit does not make the reserve below
  // allocate for records that do not exist.
  const size_t limit =
      static_cast<size_t>(std::min<uint64_t>(q.limit.value_or(kDefaultActivityLimit), list.size()));
  if (limit == 0) return {};
  struct Kept {
    std::string_view stamp;  // the record's own text, which outlives the walk
    size_t index;
  };
  // Greatest timestamp first, then the earlier record: the page's order. As a heap's order it puts
  // the kept record that would leave first on top.
  auto before = [](const Kept& a, const Kept& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.index < b.index;
  };
  // Without a filter on the items' fields every admitted record matches, and only the page's own
  // records ever become items.
  const bool filtered = q.entity_id || q.mission_id || q.kind || q.status;
  std::vector<Kept> kept;
  kept.reserve(limit);
  for (size_t i = list.size(); i-- > 0;) {
    const T& record = list[i];
    const std::string_view at = stamp(record);
    // The times first: they cost a comparison, the admission a lookup. Walking backwards, this record
    // comes before every kept one of the same time.
    if (after && at <= *after) continue;
    // Only a strictly older record is dropped. On a tie the walk goes on, since the lower index
    // ranks first: with limit 2 and three records of one time, index 0 pushes out index 2 and the
    // page holds 0 and 1.
    if (kept.size() == limit && at < kept.front().stamp) continue;
    if (admit && !admit(record)) continue;
    // The item built for the test is thrown away; a record that stays in the heap is converted
    // again at the end.
    if (filtered && !matches(make(record), q)) continue;
    if (kept.size() == limit) {
      // pop_heap moves the record that ranks last in page order to the back, where pop_back
      // removes it, making room before the push.
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.pop_back();
    }
    kept.push_back(Kept{at, i});
    std::push_heap(kept.begin(), kept.end(), before);
  }
  // sort_heap needs the same ordering the heap was built with, and leaves the records in page
  // order.
  std::sort_heap(kept.begin(), kept.end(), before);
  std::vector<ActivityItem> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(make(list[k.index]));
  return out;
}

}  // namespace

std::vector<ActivityItem> newest_items(const std::vector<OperatorFeedEvent>& feed,
                                       const std::function<bool(const OperatorFeedEvent&)>& admit,
                                       const ActivityQuery& query) {
  // The feed is the first list walked, so it has no floor. The lambda's explicit reference return
  // type matters: without it the timestamp would be returned as a copy and the views kept in the
  // heap would dangle.
  return newest_of(
      feed, admit, query, std::nullopt, "feed",
      [](const OperatorFeedEvent& e) -> const std::string& { return e.timestamp; }, feed_item);
}

std::vector<ActivityItem> newest_items(const std::vector<RawCapture>& captures,
                                       const std::function<bool(const RawCapture&)>& admit,
                                       const ActivityQuery& query, const std::optional<std::string>& after) {
  return newest_of(
      captures, admit, query, after, "capture",
      [](const RawCapture& c) -> const std::string& { return c.updated_at; }, capture_item);
}

std::vector<ActivityItem> newest_items(const std::vector<ExternalAgentRun>& runs,
                                       const std::function<bool(const ExternalAgentRun&)>& admit,
                                       const ActivityQuery& query, const std::optional<std::string>& after) {
  return newest_of(runs, admit, query, after, "agent_run", run_stamp, run_item);
}

std::vector<ActivityItem> newest_items(const std::vector<VerificationRun>& verifications,
                                       const std::function<bool(const VerificationRun&)>& admit,
                                       const ActivityQuery& query, const std::optional<std::string>& after) {
  return newest_of(verifications, admit, query, after, "verification", verification_stamp, verification_item);
}

// `keys_` is indexed by position in the list and has to be filled before the sort, since `before`
// reads it. `order_` holds those positions in sorted order.
CaptureTimeline::CaptureTimeline(const std::vector<RawCapture>& captures) {
  keys_.reserve(captures.size());
  for (const auto& c : captures) keys_.push_back(Key{c.workspace_id, c.updated_at});
  order_.resize(captures.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) { return before(a, b); });
}

// Workspace ascending, time descending, then the lower position. The last step makes the order
// total, so a binary search lands on one exact position. It compares the stored keys and not the
// list, so the order stays consistent while captures are being changed.
bool CaptureTimeline::before(uint32_t a, uint32_t b) const {
  const Key& x = keys_[a];
  const Key& y = keys_[b];
  if (const int ws = x.workspace_id.compare(y.workspace_id); ws != 0) return ws < 0;
  if (const int at = x.stamp.compare(y.stamp); at != 0) return at > 0;
  return a < b;
}

// The position's key must already be in `keys_`, and the position must not be in `order_` yet.
void CaptureTimeline::insert(uint32_t position) {
  const auto at = std::lower_bound(order_.begin(), order_.end(), position,
                                   [this](uint32_t a, uint32_t b) { return before(a, b); });
  order_.insert(at, position);
}

// Brings the order up to date with edits and appends, without sorting again. False means the
// changes do not fit what is held, such as a shorter list. Both checks come before the first edit,
// so a refusal leaves the timeline as it was.
bool CaptureTimeline::follow(const std::vector<RawCapture>& captures, const ListChanges& changes) {
  if (changes.appended_from != keys_.size() || captures.size() < keys_.size()) return false;
  for (size_t p : changes.changed) {
    if (p >= keys_.size()) return false;
  }
  for (size_t changed : changes.changed) {
    const auto p = static_cast<uint32_t>(changed);
    const RawCapture& c = captures[p];
    // Edits to other fields need no move, because queries read the capture itself from the list.
    // This also makes a position listed twice harmless: the second time its key already matches.
    if (keys_[p].workspace_id == c.workspace_id && keys_[p].stamp == c.updated_at) continue;
    // Found by its old key, which still orders it where it is.
    const auto at = std::lower_bound(order_.begin(), order_.end(), p,
                                     [this](uint32_t a, uint32_t b) { return before(a, b); });
    if (at != order_.end() && *at == p) order_.erase(at);
    // The key is replaced after the erase and before the insert. Changing it sooner would leave
    // the position filed under a key it no longer has, and the searches would run over an unsorted
    // range.
    keys_[p] = Key{c.workspace_id, c.updated_at};
    insert(p);
  }
  for (size_t p = keys_.size(); p < captures.size(); ++p) {
    // Appended one by one, key first, because `insert` compares through `keys_[p]`.
    keys_.push_back(Key{captures[p].workspace_id, captures[p].updated_at});
    insert(static_cast<uint32_t>(p));
  }
  return true;
}

// `captures` has to be the list the timeline last followed, since positions from `order_` index
// straight into it. The walk stops once the page is full, the workspace ends or the floor is
// reached.
std::vector<ActivityItem> CaptureTimeline::newest_items(const std::vector<RawCapture>& captures,
                                                        const std::string& workspace_id,
                                                        const ActivityQuery& q,
                                                        const std::function<bool(const RawCapture&)>& admit,
                                                        const std::optional<std::string>& after) const {
  if (q.source && *q.source != "capture") return {};
  const size_t limit =
      static_cast<size_t>(std::min<uint64_t>(q.limit.value_or(kDefaultActivityLimit), captures.size()));
  if (limit == 0) return {};
  // The workspace's captures are one run of the order, newest first.
  const auto first = std::partition_point(order_.begin(), order_.end(),
                                          [&](uint32_t p) { return keys_[p].workspace_id < workspace_id; });
  const bool filtered = q.entity_id || q.mission_id || q.kind || q.status;
  std::vector<ActivityItem> out;
  out.reserve(limit);
  for (auto it = first; it != order_.end() && out.size() < limit; ++it) {
    if (keys_[*it].workspace_id != workspace_id) break;
    if (after && keys_[*it].stamp <= *after) break;  // the rest of the run is older still
    if (admit && !admit(captures[*it])) continue;
    ActivityItem item = capture_item(captures[*it]);
    if (filtered && !matches(item, q)) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// The time of the last item that would make the page from the shares found so far. A later list's
// record must be newer to get in; at an equal time the merge puts the earlier shares first, which
// is why the walks treat the floor as exclusive.
std::optional<std::string> page_floor(std::initializer_list<const std::vector<ActivityItem>*> earlier,
                                      const ActivityQuery& query) {
  const uint64_t limit = query.limit.value_or(kDefaultActivityLimit);
  size_t held = 0;
  for (const auto* share : earlier) held += share->size();
  // With fewer items than the page holds, an older record could still fill a place, so there is no
  // floor. The zero check also keeps `limit - 1` from wrapping around.
  if (limit == 0 || held < limit) return std::nullopt;
  std::vector<std::string_view> stamps;
  stamps.reserve(held);
  for (const auto* share : earlier) {
    for (const auto& item : *share) stamps.emplace_back(item.timestamp);
  }
  const auto last = stamps.begin() + static_cast<std::ptrdiff_t>(limit - 1);
  // Puts the limit-th greatest time in place without a full sort. With limit 3 and the times
  // 10:01, 10:05, 10:02 and 10:04, index 2 receives 10:02.
  std::nth_element(stamps.begin(), last, stamps.end(), std::greater<>());
  return std::string(*last);
}

// Expects each share in page order already. Items of equal time keep the order they were appended
// in, feed, captures, runs, verifications, so the stable sort is needed for pages to agree with
// the floors.
std::vector<ActivityItem> merge_activity(std::vector<ActivityItem> feed, std::vector<ActivityItem> captures,
                                         std::vector<ActivityItem> runs,
                                         std::vector<ActivityItem> verifications,
                                         const ActivityQuery& query) {
  std::vector<ActivityItem> items = std::move(feed);
  items.reserve(items.size() + captures.size() + runs.size() + verifications.size());
  for (auto* share : {&captures, &runs, &verifications}) {
    std::move(share->begin(), share->end(), std::back_inserter(items));
  }
  // std::string compares as unsigned bytes, which is the text order the timeline promises.
  std::stable_sort(items.begin(), items.end(),
                   [](const ActivityItem& a, const ActivityItem& b) { return a.timestamp > b.timestamp; });
  const uint64_t limit = query.limit.value_or(kDefaultActivityLimit);
  if (items.size() > limit) items.resize(static_cast<size_t>(limit));
  return items;
}

// The statements depend on one another: each floor is taken from all the shares before it, so a
// later list converts only records newer than what already fills the page. The empty `{}` admits
// every record.
std::vector<ActivityItem> build_activity(const std::vector<OperatorFeedEvent>& feed,
                                         const std::vector<RawCapture>& captures,
                                         const std::vector<ExternalAgentRun>& runs,
                                         const std::vector<VerificationRun>& verifications,
                                         const ActivityQuery& query) {
  auto from_feed = newest_items(feed, {}, query);
  auto from_captures = newest_items(captures, {}, query, page_floor({&from_feed}, query));
  auto from_runs = newest_items(runs, {}, query, page_floor({&from_feed, &from_captures}, query));
  auto from_verifications =
      newest_items(verifications, {}, query, page_floor({&from_feed, &from_captures, &from_runs}, query));
  return merge_activity(std::move(from_feed), std::move(from_captures), std::move(from_runs),
                        std::move(from_verifications), query);
}

}  // namespace qv::gateway::activity

// Maps the item's members to their JSON names. The strings are what readers of the JSON see, so a
// member can be renamed freely, but changing a string changes the output.
template <>
struct qv::json::RecordFields<qv::gateway::activity::ActivityItem> {
  using T = qv::gateway::activity::ActivityItem;
  static constexpr std::string_view name = "ActivityItem";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("timestamp", &T::timestamp), required("source", &T::source),
      required("kind", &T::kind), required("title", &T::title), optional("detail", &T::detail),
      optional("status", &T::status), optional("entityId", &T::entityId),
      optional("missionId", &T::missionId), optional("taskId", &T::taskId), optional("refId", &T::refId));
};

QV_JSON_RECORD_CODEC(qv::gateway::activity::ActivityItem)
