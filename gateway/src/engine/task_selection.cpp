/*
 * Narrows a task list to what one director may start now, then ranks the survivors by how far
 * their wording overlaps with remembered lines about their entity. pick_candidates runs
 * pick_candidate over the list and keeps each survivor's position, which choose_pick later uses to
 * settle ties. Candidates are copies of the task's fields, so they do not follow later changes to
 * the task.
 */
#include "gateway/src/engine/task_selection.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::orchestrator {
namespace {

// An entity without a runtime record counts as switched on.
bool entity_heartbeat_off(const Entity& entity) {
  return entity.entity_runtime && entity.entity_runtime->heartbeat_mode == EntityHeartbeatMode::Off;
}

// The director the configuration routes the task's kind to, when it names one.
const std::string* routed_director(const Task& task, const config::AppConfig& config) {
  if (!task.task_kind) return nullptr;
  auto it = config.task_kinds.find(*task.task_kind);
  if (it == config.task_kinds.end()) return nullptr;
  // Bound by reference on purpose: the returned pointer reaches into `config`, so a local copy
  // here would leave it dangling. It is good only while the configuration stays unchanged.
  const std::optional<std::string>& director = it->second.director_id;
  return director ? &*director : nullptr;
}

// Tokens split at Unicode white space; each keeps its punctuation.
std::vector<std::string> unicode_tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (const auto& c : utf8_chars(text)) {
    if (is_unicode_space(c.code)) {
      if (!current.empty()) out.push_back(std::move(current));
      // The move leaves `current` in an unspecified state, so it is cleared before the next token
      // is gathered.
      current.clear();
    } else {
      current.append(text, c.offset, c.length);
    }
  }
  // The last token has no white space after it to push it out.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

std::optional<Candidate> pick_candidate(size_t index, const Task& task, std::string_view director_id,
                                        Timestamp now, const EntityMap& entities,
                                        const config::AppConfig& config) {
  if (specialized_loop_owner(task)) return std::nullopt;
  if (task.status != TaskStatus::Backlog && task.status != TaskStatus::Queued) return std::nullopt;
  if (task.requires_human_approval) return std::nullopt;
  if (task.metadata && task.metadata->is_object()) {
    auto it = task.metadata->find("nextRetryAt");
    if (it != task.metadata->end() && it->is_string()) {
      // As instants: the same time written with another offset or fraction must compare equal.
      auto at = parse_rfc3339(it->get_ref<const std::string&>());
      // A retry time equal to `now` is already due.
      if (at && *at > now) return std::nullopt;
    }
  }
  // A task without an assigned director is open to whichever director asks.
  if (task.assigned_director_id && *task.assigned_director_id != director_id) return std::nullopt;
  if (task.entity_id) {
    auto it = entities.find(*task.entity_id);
    // An entity id that is not in the map holds nothing back.
    if (it != entities.end() && entity_heartbeat_off(it->second)) return std::nullopt;
  }
  // Routing applies on top of the assignment: a task assigned to director A whose kind is routed
  // to director B is picked by neither.
  if (auto routed = routed_director(task, config); routed && *routed != director_id) return std::nullopt;
  return Candidate{index, task.id, task.entity_id, task.title, task.task_kind};
}

std::vector<Candidate> pick_candidates(const std::vector<Task>& tasks, std::string_view director_id,
                                       Timestamp now, const EntityMap& entities,
                                       const config::AppConfig& config) {
  std::vector<Candidate> out;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (auto c = pick_candidate(i, tasks[i], director_id, now, entities, config))
      out.push_back(std::move(*c));
  }
  return out;
}

uint32_t memory_pick_score(const std::optional<std::string>& entity_id, std::string_view title,
                           const std::optional<std::string>& task_kind, const ShortMemory& memory) {
  // A score of 0 does not drop the task; it only ranks behind tasks that memory mentions.
  if (!entity_id || memory.empty()) return 0;
  auto it = memory.find(*entity_id);
  if (it == memory.end()) return 0;
  const std::string lower_title = unicode_lower(title);
  const std::string lower_kind = task_kind ? unicode_lower(*task_kind) : std::string();
  uint32_t score = 0;
  for (const auto& line : it->second) {
    // Matching is by substring: "port" scores in "Monthly report", while the memory word
    // "Invoice," becomes "invoice," and misses the title "Send invoice" because of its comma.
    for (const auto& token : unicode_tokens(unicode_lower(line))) {
      // The size is in bytes, so the three letters of "für" take 4 bytes and pass.
      if (token.size() < 4) continue;
      if (lower_title.find(token) != std::string::npos || lower_kind.find(token) != std::string::npos)
        ++score;
    }
  }
  return score;
}

std::optional<Pick> choose_pick(const std::vector<Candidate>& candidates, const ShortMemory& memory) {
  std::optional<Pick> best;
  for (const auto& c : candidates) {
    uint32_t score = memory_pick_score(c.entity_id, c.title, c.task_kind, memory);
    // The index test makes the result independent of the order of `candidates`.
    if (!best || score > best->score || (score == best->score && c.index < best->candidate.index)) {
      best = Pick{c, score};
    }
  }
  return best;
}

std::string recurring_plan_prompt(const Task& parent) {
  if (parent.result) {
    std::string_view text = *parent.result;
    constexpr std::string_view kPrefix = "Capture:\n";
    // Only one exact prefix is removed: "Capture:\n Post update " gives "Post update", and a bare
    // "Capture:\n" falls through to the title.
    if (text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
    text = trim_unicode(text);
    if (!text.empty()) return std::string(text);
  }
  return parent.title;
}

}  // namespace qv::gateway::orchestrator
