#pragma once
// The editable proposal of one entity that an import analysis makes from a source, with its
// suggested tasks and reminders. The analysis fills it from a model's reply (or builds a fallback
// itself), the import job carries it to the dashboard, and the commit turns the reviewed copy into
// an entity. Texts are kept as read; trimming and checks happen at commit time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/state/entity_setup.hpp"

namespace qv::gateway {

// "task": what a suggestion becomes unless its kind says "reminder".
std::string default_task_kind();

struct SuggestedTask {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> priority;  // low, medium, high or critical in any case; others dropped at commit
  std::string kind = default_task_kind();
  std::optional<std::string> due_at;  // RFC 3339; kept at commit only when it parses
  bool include = true;                // whether the commit creates it
  bool operator==(const SuggestedTask&) const = default;
};

struct EntityImportDraft {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> entity_type;
  std::optional<std::string> stage;
  std::optional<std::string> profile;
  std::optional<std::string> goals;
  std::optional<std::string> active_context;
  std::optional<std::string> operating_rules;
  EntitySetup setup;
  // A briefing for the person; never stored on the entity (its start becomes the feed entry's detail).
  std::optional<std::string> summary;
  std::vector<SuggestedTask> suggested_tasks;
  bool operator==(const EntityImportDraft&) const = default;
};

// The draft in a model's reply: the stretch from the reply's first "{" through its last "}", read as
// one draft object. None when there is no such stretch or it does not read (prose and code fences
// around the object are thus ignored).
std::optional<EntityImportDraft> parse_import_draft(std::string_view reply);

// The first `n` characters (Unicode scalar values) of UTF-8 text; the whole text when shorter.
std::string leading_chars(std::string_view text, size_t n);

// The instruction both analysis roads give the model: the draft's JSON shape, key by key, and at
// most six suggestions. No line feed at the end.
const std::string& import_reply_instruction();

// The paragraph that tells the model about the related addresses the person gave: empty for none,
// else two line feeds, one sentence and one "- <link>" line per link (no line feed after the last).
std::string links_block(const std::vector<std::string>& links);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::SuggestedTask);
QV_JSON_CODEC(qv::gateway::EntityImportDraft);
