#include "gateway/src/heartbeat/activity.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace qv::gateway::activity {
namespace {

constexpr size_t kCaptureTitleChars = 120;

// The text before the first line feed, without a carriage return in front of it.
std::string_view first_line(std::string_view s) {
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
    const bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_char && seen++ == count) return s.substr(0, i);
  }
  return s;
}

std::string capture_title(const RawCapture& c) {
  std::string_view text = c.summary ? trim_ascii(*c.summary) : std::string_view();
  if (text.empty()) text = trim_ascii(c.raw_text);
  std::string_view line = first_chars(trim_ascii(first_line(text)), kCaptureTitleChars);
  return line.empty() ? std::string("Raw capture") : std::string(line);
}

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

bool passes(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || (value && *value == *filter);
}

bool matches(const ActivityItem& item, const ActivityQuery& q) {
  return passes(q.entity_id, item.entityId) && passes(q.mission_id, item.missionId) &&
         (!q.kind || item.kind == *q.kind) && passes(q.status, item.status) &&
         (!q.source || item.source == *q.source);
}

}  // namespace

std::vector<ActivityItem> build_activity(const std::vector<OperatorFeedEvent>& feed,
                                         const std::vector<RawCapture>& captures,
                                         const std::vector<ExternalAgentRun>& runs,
                                         const std::vector<VerificationRun>& verifications,
                                         const ActivityQuery& query) {
  std::vector<ActivityItem> items;
  items.reserve(feed.size() + captures.size() + runs.size() + verifications.size());
  auto keep = [&](ActivityItem item) {
    if (matches(item, query)) items.push_back(std::move(item));
  };
  for (const auto& e : feed) keep(feed_item(e));
  for (const auto& c : captures) keep(capture_item(c));
  for (const auto& r : runs) keep(run_item(r));
  for (const auto& v : verifications) keep(verification_item(v));
  // std::string compares as unsigned bytes, which is the text order the timeline promises.
  std::stable_sort(items.begin(), items.end(),
                   [](const ActivityItem& a, const ActivityItem& b) { return a.timestamp > b.timestamp; });
  const uint64_t limit = query.limit.value_or(kDefaultActivityLimit);
  if (items.size() > limit) items.resize(static_cast<size_t>(limit));
  return items;
}

}  // namespace qv::gateway::activity

template <>
struct qv::json::RecordFields<qv::gateway::activity::ActivityItem> {
  using T = qv::gateway::activity::ActivityItem;
  static constexpr std::string_view name = "ActivityItem";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("timestamp", &T::timestamp), required("source", &T::source),
      required("kind", &T::kind), required("title", &T::title), optional("detail", &T::detail),
      optional("status", &T::status), optional("entityId", &T::entityId), optional("missionId", &T::missionId),
      optional("taskId", &T::taskId), optional("refId", &T::refId));
};

QV_JSON_RECORD_CODEC(qv::gateway::activity::ActivityItem)
