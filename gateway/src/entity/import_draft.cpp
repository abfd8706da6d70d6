/*
 * Supplies the prompt text that asks a model for an import draft and turns the model's free-form
 * reply back into one. The keys named in the instruction are the ones the record tables read, so
 * both must change together. A reply that cannot be decoded gives no draft at all, never a partial
 * one. The remaining helpers append the operator's links to a prompt and shorten text without
 * splitting a character.
 */
#include "gateway/src/entity/import_draft.hpp"

#include "common/unicode.hpp"

// Four draft keys and one suggestion key are also read in snake_case: models write either spelling.
// Given in both spellings, a key is a duplicate.
template <>
struct qv::json::RecordFields<qv::gateway::SuggestedTask> {
  using T = qv::gateway::SuggestedTask;
  static constexpr std::string_view name = "SuggestedTask";
  // Only the title is required.
  static constexpr auto fields =
      std::make_tuple(required("title", &T::title), nullable("description", &T::description),
                      nullable("priority", &T::priority), defaulted("kind", &T::kind),
                      also_reads(nullable("dueAt", &T::due_at), "due_at"), defaulted("include", &T::include));
};

template <>
struct qv::json::RecordFields<qv::gateway::EntityImportDraft> {
  using T = qv::gateway::EntityImportDraft;
  static constexpr std::string_view name = "EntityImportDraft";
  // No key is required here, not even the name: a draft without one can still be decoded, and
  // `commit_import` refuses a blank name with 400.
  static constexpr auto fields = std::make_tuple(
      defaulted("name", &T::name), nullable("description", &T::description),
      also_reads(nullable("entityType", &T::entity_type), "entity_type"), nullable("stage", &T::stage),
      nullable("profile", &T::profile), nullable("goals", &T::goals),
      also_reads(nullable("activeContext", &T::active_context), "active_context"),
      also_reads(nullable("operatingRules", &T::operating_rules), "operating_rules"),
      defaulted("setup", &T::setup), nullable("summary", &T::summary),
      also_reads(defaulted("suggestedTasks", &T::suggested_tasks), "suggested_tasks"));
};

QV_JSON_RECORD_CODEC(qv::gateway::SuggestedTask)
QV_JSON_RECORD_CODEC(qv::gateway::EntityImportDraft)

namespace qv::gateway {

// `commit_import` treats every kind other than "reminder" as a task, so this default yields a
// task.
std::string default_task_kind() {
  return "task";
}

// Cuts from the first "{" to the last "}", which drops prose or code fences around the object. In
// `Here: {"name":"A"} done` the braces are at 6 and 17, so 12 characters are decoded. A stray
// brace in the surrounding prose widens the cut and usually makes decoding fail.
std::optional<EntityImportDraft> parse_import_draft(std::string_view reply) {
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  // The order test matters for a reply like "} {": with open 2 and close 0 the length below would
  // wrap round to a huge value.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  auto draft = json::from_json<EntityImportDraft>(reply.substr(open, close - open + 1));
  if (!draft) return std::nullopt;
  return std::move(*draft);
}

// Counts UTF-8 characters, not bytes: "héllo" cut to 2 keeps "hé", 3 bytes, because the third
// character starts at offset 3. The size test guarantees that `chars[n]` exists.
std::string leading_chars(std::string_view text, size_t n) {
  const auto chars = utf8_chars(text);
  if (chars.size() <= n) return std::string(text);
  return std::string(text.substr(0, chars[n].offset));
}

// Built once on first use; the returned reference stays valid until the program exits. The formats
// asked for matter at commit: a priority that is not valid or a "dueAt" that is not RFC3339 is
// left out, and the task or reminder is created without it.
const std::string& import_reply_instruction() {
  static const std::string text =
      "Reply with ONLY a JSON object \u2014 no prose before or after, no code fences \u2014 with exactly "
      "these "
      "fields (use null when unknown):\n"
      "{\n"
      "  \"name\": \"short project name\",\n"
      "  \"description\": \"2-3 plain-language sentences on what this project is\",\n"
      "  \"entityType\": \"product | content | service | website | tool | venture\",\n"
      "  \"stage\": \"idea | prototype | building | launched | growing | maintenance\",\n"
      "  \"profile\": \"what this project is, written for long-term operational memory (3-5 sentences)\",\n"
      "  \"goals\": \"the project's apparent goals\",\n"
      "  \"activeContext\": \"what is being worked on right now\",\n"
      "  \"operatingRules\": \"conventions or constraints an operator should respect\",\n"
      "  \"setup\": {\n"
      "    \"whatItIs\": \"one sentence\",\n"
      "    \"primaryGoal\": \"one sentence\",\n"
      "    \"successCriteria\": \"what success looks like\",\n"
      "    \"primaryDomain\": \"domain name if one is evident, else null\",\n"
      "    \"backendStack\": \"e.g. Rust, Axum\",\n"
      "    \"frontendStack\": \"e.g. SvelteKit\",\n"
      "    \"databaseStack\": \"e.g. PostgreSQL\"\n"
      "  },\n"
      "  \"summary\": \"a CEO-level briefing: what this is, its current state, what happened recently, and "
      "what "
      "needs attention (5-8 sentences)\",\n"
      "  \"suggestedTasks\": [\n"
      "    { \"title\": \"\u2026\", \"description\": \"\u2026\", \"priority\": \"low | medium | high\", "
      "\"kind\": "
      "\"task\" },\n"
      "    { \"title\": \"\u2026\", \"kind\": \"reminder\", \"dueAt\": \"RFC3339 timestamp within the next "
      "two weeks\" }\n"
      "  ]\n"
      "}\n"
      "Suggest at most 6 items: concrete next steps evident from the source (unfinished work, missing tests, "
      "TODO "
      "markers, stale docs). Use kind \"reminder\" with \"dueAt\" only for time-based follow-ups; everything "
      "actionable is kind \"task\".";
  return text;
}

// No links give an empty string, so the result can be appended to a prompt unconditionally.
// Otherwise it opens with a blank line to stand apart from the text before it.
std::string links_block(const std::vector<std::string>& links) {
  if (links.empty()) return {};
  std::string out =
      "\n\nThe operator also provided these related resources \u2014 factor them in (fetch them if you are "
      "able "
      "to; otherwise use them as naming/context hints):\n";
  for (size_t i = 0; i < links.size(); ++i) {
    // Newlines go between items only: "a" and "b" end the block as "- a", a newline and "- b",
    // with nothing after.
    if (i > 0) out += '\n';
    out += "- ";
    out += links[i];
  }
  return out;
}

}  // namespace qv::gateway
