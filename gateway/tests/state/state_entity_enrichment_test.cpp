/*
 * Checks an entity's enrichment from its JSON form through its life cycle: creation, running, a
 * model's answer or a failure, then applying, discarding or regenerating the draft. The state
 * lives in `Entity::enrichment`, an optional record whose `status` text the functions under test
 * change in place. Applying copies draft texts into the entity's own fields, and only from the
 * status "ready". The draft version rises when a regeneration starts, which lets a caller holding
 * an older version be refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/src/state/entity_enrichment.hpp"

namespace qv::gateway {
namespace state_entity_enrichment_test {

// Each instantiation is an ordinary function, so its address can be stored in the table below.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? json::to_json(*r) : "<error> " + r.error().message();
}

TEST(EnrichmentRecords, ReadingAndWritingRules) {
  struct Case {
    // A function pointer per row lets drafts and whole enrichments share one table although they
    // are different types.
    std::string (*run)(std::string_view);
    const char* in;
    const char* expect;
  };
  // Null counts as absent and is omitted, but "" is a value and is kept. Keys are written in the
  // record's order whatever the order of the input. `draftVersion` has 32 bits: 4294967295 is read
  // back unchanged, while one more is an invalid value. A wrong `draft` inside an enrichment is
  // reported under the draft's own type name.
  const Case cases[] = {
      {round_trip<EnrichmentDraft>, "{}", "{}"},
      {round_trip<EnrichmentDraft>, R"({"profile":null,"goals":""})", R"({"goals":""})"},
      {round_trip<EnrichmentDraft>, R"({"summary":"s","notes":"n"})", R"({"notes":"n"})"},
      {round_trip<EnrichmentDraft>,
       R"({"contentPipeline":"6","notes":"5","operatingRules":"4","activeContext":"3","goals":"2","profile":"1"})",
       R"({"profile":"1","goals":"2","activeContext":"3","operatingRules":"4","notes":"5","contentPipeline":"6"})"},
      {round_trip<EnrichmentDraft>, R"({"notes":"a","notes":"a"})", "duplicate field `notes`"},
      {round_trip<EnrichmentDraft>, R"({"goals":3})", "goals: invalid type"},
      {round_trip<EnrichmentDraft>, R"("x")", "struct EnrichmentDraft"},
      {round_trip<EntityEnrichment>, R"({"status":"pending"})", R"({"status":"pending"})"},
      {round_trip<EntityEnrichment>, R"({})", "missing field `status`"},
      {round_trip<EntityEnrichment>, R"({"status":null})", "status: invalid type"},
      {round_trip<EntityEnrichment>, R"({"status":"s","draftVersion":4294967295})",
       R"({"status":"s","draftVersion":4294967295})"},
      {round_trip<EntityEnrichment>, R"({"status":"s","draftVersion":4294967296})",
       "draftVersion: invalid value"},
      {round_trip<EntityEnrichment>, R"({"status":"s","draftVersion":-1})", "draftVersion: invalid value"},
      {round_trip<EntityEnrichment>, R"({"status":"s","draftVersion":1.5})", "draftVersion: invalid type"},
      {round_trip<EntityEnrichment>, R"({"status":"s","draftVersion":"3"})", "draftVersion: invalid type"},
      {round_trip<EntityEnrichment>, R"({"status":"s","draftVersion":null,"inputSnapshot":null})",
       R"({"status":"s"})"},
      {round_trip<EntityEnrichment>, R"({"status":"s","model":"a","model":"a"})", "duplicate field `model`"},
      {round_trip<EntityEnrichment>, R"({"status":"s","inputSnapshot":{}})",
       R"({"status":"s","inputSnapshot":{}})"},
      {round_trip<EntityEnrichment>, R"({"status":"s","draft":5})", "struct EnrichmentDraft"},
      {round_trip<EntityEnrichment>,
       R"({"draftVersion":2,"generatedAt":"t","model":"m","generatedBy":"a","draft":{},)"
       R"("inputSnapshot":{"owner":"o","name":"n"},"error":"e","status":"ready","x":[]})",
       R"({"status":"ready","error":"e","inputSnapshot":{"name":"n","owner":"o"},"draft":{},"generatedBy":"a",)"
       R"("model":"m","generatedAt":"t","draftVersion":2})"},
  };
  for (const auto& c : cases) {
    const auto got = c.run(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
}

// An answer must be JSON in full, either bare or inside one code fence, with white space allowed
// around it. Prose before or after the object makes it refused; no attempt is made to dig the
// object out.
TEST(EnrichmentDraftParsing, ModelAnswers) {
  struct Case {
    std::string answer;
    std::optional<std::string> profile;  // none: the answer is refused
  };
  // The opening fence may be bare or carry "json" in lower case only. With "JSON", or with no
  // closing fence, the backticks or the tag remain in the text to be parsed, and the answer is
  // refused.
  const Case cases[] = {
      {R"({"profile":"p"})", "p"},
      {"  \n{\"profile\":\"p\"}\n ", "p"},
      {"```json\n{\"profile\":\"p\"}\n```", "p"},
      {"```\n{\"profile\":\"p\"}\n```", "p"},
      {"```json\n{\"profile\":\"p\"}\n", std::nullopt},  // no closing fence: read whole
      {"```JSON\n{\"profile\":\"p\"}\n```", std::nullopt},
      {"{\"profile\":\"p\"} trailing", std::nullopt},
      {"Here it is: {\"profile\":\"p\"}", std::nullopt},
      // The array form holds all six values: five are not a draft whose last value was left out.
      {R"(["p", "g", "a", "o", "n", null])", "p"},
      {R"(["p", "g", "a", "o", "n"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parse_enrichment_draft(c.answer);
    if (!c.profile) {
      ASSERT_FALSE(d) << c.answer;
      EXPECT_TRUE(d.error().message().starts_with("invalid enrichment JSON: ")) << d.error().message();
      // The parser's position is part of the message, even for the empty answer.
      EXPECT_NE(d.error().message().find("line "), std::string::npos) << d.error().message();
      continue;
    }
    // Stops the test before the draft is read, since a refusal holds none.
    ASSERT_TRUE(d) << c.answer << ": " << d.error().message();
    EXPECT_EQ(d->profile, c.profile);
  }
}

EntityEnrichment with_status(std::string status) {
  EntityEnrichment e;
  e.status = std::move(status);
  return e;
}

// The members without a parameter stay unset, which lets the apply tests tell a missing draft text
// from a blank one.
EnrichmentDraft draft_of(std::optional<std::string> profile,
                         std::optional<std::string> goals = std::nullopt) {
  EnrichmentDraft d;
  d.profile = std::move(profile);
  d.goals = std::move(goals);
  return d;
}

// Has its own notes and profile but no goals, so a test can tell text being replaced from an empty
// field being filled. No owner is set, which shows when a snapshot is rebuilt from it.
Entity sample_entity() {
  Entity e;
  e.id = "e1";
  e.name = "Acme";
  e.status = "Active";
  e.description = "d";
  e.notes = "old notes";
  e.profile = "old profile";
  return e;
}

// One entity is carried through the steps, and each step starts from what the last one left
// behind, so the blocks cannot be reordered freely.
TEST(EnrichmentLifecycle, CreationRegenerationAndRun) {
  Entity e = sample_entity();
  EnrichmentInputSnapshot snap{"Acme", std::nullopt, std::nullopt, "w"};
  e.enrichment = initial_enrichment(snap, EnrichmentModel::Usable);
  // A new enrichment starts at version 1 with no draft. Unset snapshot members are omitted,
  // leaving the name and the owner "w".
  EXPECT_EQ(json::to_json(*e.enrichment),
            R"({"status":"pending","inputSnapshot":{"name":"Acme","owner":"w"},"draftVersion":1})");
  // Without a usable model an enrichment is still made, with a status and an error that explain
  // why nothing will run.
  const auto unavailable = initial_enrichment(snap, EnrichmentModel::SettingsNotLoaded);
  EXPECT_EQ(unavailable.status, "ai_unavailable");
  EXPECT_TRUE(
      unavailable.error.value_or("").starts_with("LLM settings are not loaded yet. The entity was created"));

  mark_enrichment_running(e);
  EXPECT_EQ(e.enrichment->status, "running");
  // A good answer sets the draft, its origin and the status together. The version stays at 1, as
  // it is raised by regeneration and not by answers.
  ASSERT_TRUE(record_enrichment_answer(e, "```json\n{\"profile\":\"new\",\"goals\":\"g\"}\n```", "m1", "t1",
                                       "agent"));
  EXPECT_EQ(
      json::to_json(*e.enrichment),
      R"({"status":"ready","inputSnapshot":{"name":"Acme","owner":"w"},"draft":{"profile":"new","goals":"g"},)"
      R"("generatedBy":"agent","model":"m1","generatedAt":"t1","draftVersion":1})");

  // Set to 3 to show that regeneration counts on from the stored number: the next version is 4.
  // The snapshot is taken anew from the entity, so the description "d" appears and the old owner
  // "w" is gone. The draft is emptied, and the model, author and time of the earlier answer are
  // cleared.
  e.enrichment->draft_version = 3;
  regenerate_enrichment(e, EnrichmentModel::Usable);
  EXPECT_EQ(
      json::to_json(*e.enrichment),
      R"({"status":"pending","inputSnapshot":{"name":"Acme","description":"d"},"draft":{},"draftVersion":4})");

  // When the route is not usable, regeneration changes the status and error but keeps the version
  // at 4 and the draft "x", so existing work is not lost to a run that cannot happen.
  e.enrichment->draft = draft_of("x");
  regenerate_enrichment(e, EnrichmentModel::RouteNotUsable);
  EXPECT_EQ(e.enrichment->status, "ai_unavailable");
  EXPECT_EQ(e.enrichment->draft_version, 4u);
  EXPECT_EQ(e.enrichment->draft->profile, "x");
  EXPECT_EQ(
      e.enrichment->error,
      "LLM is not configured for enrichment. Add your provider API key (or a keyless local provider) in "
      "Settings, then retry.");

  // At the 32-bit maximum the version stays put instead of wrapping to 0.
  e.enrichment->draft_version = std::numeric_limits<uint32_t>::max();
  regenerate_enrichment(e, EnrichmentModel::Usable);
  EXPECT_EQ(e.enrichment->draft_version, std::numeric_limits<uint32_t>::max());

  // Regenerating an entity that never had an enrichment creates one, at version 1 and with a
  // snapshot, even though the model is unavailable.
  Entity bare = sample_entity();
  regenerate_enrichment(bare, EnrichmentModel::SettingsNotLoaded);
  ASSERT_TRUE(bare.enrichment && bare.enrichment->input_snapshot);
  EXPECT_EQ(bare.enrichment->draft_version, 1u);
  EXPECT_EQ(bare.enrichment->input_snapshot->name, "Acme");

  // The caller's error carries the prefix "Enrichment failed: ", while the text stored on the
  // entity starts directly with the parser's message.
  auto failed = record_enrichment_answer(e, "not json", "m", "t", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Enrichment failed: invalid enrichment JSON: "));
  EXPECT_EQ(e.enrichment->status, "failed");
  EXPECT_TRUE(e.enrichment->error.value_or("").starts_with("invalid enrichment JSON: "));

  // The provider's own message is appended to the fixed advice, so the stored error keeps both.
  record_enrichment_provider_refusal(e, "LLM HTTP error 403");
  EXPECT_EQ(e.enrichment->status, "provider_invalid");
  EXPECT_EQ(e.enrichment->error,
            "The LLM provider rejected this request (check API key, base URL, and model in Settings). LLM "
            "HTTP error 403");

  // Writers other than creation and regeneration leave an entity without enrichment alone.
  Entity none = sample_entity();
  mark_enrichment_running(none);
  record_enrichment_provider_refusal(none, "x");
  discard_enrichment(none);
  // Counts as success although nothing is stored: an entity without enrichment is not an error for
  // an answer arriving late. The task failure below returns false instead, meaning it changed
  // nothing.
  EXPECT_TRUE(record_enrichment_answer(none, R"({"profile":"p"})", "m", "t", std::nullopt));
  EXPECT_FALSE(record_enrichment_task_failure(none, "entity-enrichment", "boom"));
  EXPECT_FALSE(none.enrichment.has_value());
}

// The return value tells whether the entity was changed. A failure of another kind of task, or of
// one with no kind, must not overwrite an "applied" enrichment.
TEST(EnrichmentLifecycle, OnlyEnrichmentTasksChangeTheStatus) {
  Entity e = sample_entity();
  e.enrichment = with_status("applied");
  EXPECT_FALSE(record_enrichment_task_failure(e, "code", "tests failed"));
  EXPECT_FALSE(record_enrichment_task_failure(e, std::nullopt, "tests failed"));
  EXPECT_EQ(e.enrichment->status, "applied");
  EXPECT_FALSE(e.enrichment->error.has_value());

  EXPECT_TRUE(record_enrichment_task_failure(e, "entity-enrichment", "model said no"));
  EXPECT_EQ(e.enrichment->status, "failed");
  EXPECT_EQ(e.enrichment->error, "model said no");
  // The status comes from the error text: the 401 makes this "provider_invalid", where the
  // previous message gave "failed".
  EXPECT_TRUE(record_enrichment_task_failure(e, "entity-enrichment", "LLM HTTP error 401: Unauthorized"));
  EXPECT_EQ(e.enrichment->status, "provider_invalid");
}

// Two questions are asked of each text: whether it is final at once, and which status it leads to.
// In this table each final error maps to "provider_invalid", but not the reverse: "status 401" and
// the 400 reply give that status without being final.
TEST(EnrichmentLifecycle, ErrorClassification) {
  struct Case {
    const char* error;
    bool immediate;
    const char* status;
  };
  // Matching ignores case and looks for pieces of text, so "nodnsresolve" counts because it
  // contains "dns". "api key" alone is not enough; it takes a word such as "missing" or "required"
  // beside it. Codes 429, 500 and 503 end in "failed", not in a provider fault.
  const Case cases[] = {
      {"LLM HTTP error 403: Forbidden", true, "provider_invalid"},
      {"llm http error 404", true, "provider_invalid"},
      {"LLM HTTP error 401 Unauthorized", true, "provider_invalid"},
      {"status 401", false, "provider_invalid"},
      {"connection refused", false, "provider_invalid"},
      {"API key missing", false, "provider_invalid"},
      {"api key", false, "failed"},
      {"LLM HTTP error 500", false, "failed"},
      {"invalid enrichment JSON", false, "failed"},
      // The adapters' own texts.
      {"LLM error 401 Unauthorized: {\"error\":\"bad key\"}", true, "provider_invalid"},
      {"LLM HTTP error 400 Bad Request: {}", false, "provider_invalid"},
      {"LLM HTTP error 422 Unprocessable Entity: {}", true, "provider_invalid"},
      {"LLM error 429 Too Many Requests: slow down", false, "failed"},
      {"LLM error 503 Service Unavailable from provider: overloaded", false, "failed"},
      // "401" inside a longer number still marks the provider, but is not final on its own.
      {"request 84012 rejected", false, "provider_invalid"},
      {"the API key is required", false, "provider_invalid"},
      {"the api key was rotated yesterday", false, "failed"},
      {"nodnsresolve", false, "provider_invalid"},
      {"HTTP FORBIDDEN", true, "provider_invalid"},
      // Full lower-casing: the Kelvin sign folds to "k".
      {"API \u212AEY MISSING", false, "provider_invalid"},
      {"", false, "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_enrichment_immediate_terminal_llm_error(c.error), c.immediate) << c.error;
    EXPECT_EQ(enrichment_status_for_llm_error_message(c.error), c.status) << c.error;
  }
}

TEST(EnrichmentLifecycle, ApplyAndDiscard) {
  // Returns a fresh entity each time, so no block sees another's changes. The draft has a profile
  // and goals but no notes, at version 4.
  auto ready = [] {
    Entity e = sample_entity();
    e.enrichment = with_status("ready");
    e.enrichment->draft = draft_of("new profile", "new goals");
    e.enrichment->draft_version = 4;
    return e;
  };
  {
    Entity e = ready();
    // An empty field list applies the whole draft, and no version means no version check.
    EXPECT_EQ(apply_enrichment(e, {}, std::nullopt), ApplyEnrichmentOutcome::Applied);
    EXPECT_EQ(e.profile, "new profile");
    EXPECT_EQ(e.goals, "new goals");
    EXPECT_EQ(e.notes, "old notes");  // the draft has no notes: the person's text stays
    EXPECT_EQ(e.enrichment->status, "applied");
    EXPECT_EQ(e.enrichment->draft_version, 4u);
  }
  {
    Entity e = ready();
    // The version matches. "summary" names no draft text and is passed over without causing a
    // refusal.
    EXPECT_EQ(apply_enrichment(e, {"profile", "summary"}, 4), ApplyEnrichmentOutcome::Applied);
    EXPECT_EQ(e.profile, "new profile");
    EXPECT_EQ(e.notes, "old notes");
  }
  {
    Entity e = ready();
    // Asking for a field the draft lacks still counts as applied, though no text of the entity
    // changes.
    EXPECT_EQ(apply_enrichment(e, {"notes"}, std::nullopt), ApplyEnrichmentOutcome::Applied);
    EXPECT_EQ(e.notes, "old notes");
    EXPECT_EQ(e.profile, "old profile");
  }
  {
    // A blank draft text is no text: it never replaces what the person wrote, nor fills an empty field
    // with white space.
    Entity e = ready();
    e.enrichment->draft->goals = "  \n";
    e.enrichment->draft->notes = "";
    e.goals.reset();
    EXPECT_EQ(apply_enrichment(e, {"goals", "notes", "profile"}, std::nullopt),
              ApplyEnrichmentOutcome::Applied);
    EXPECT_FALSE(e.goals.has_value());
    EXPECT_EQ(e.notes, "old notes");
    EXPECT_EQ(e.profile, "new profile");
  }
  {
    // A stale version is a conflict even when the draft is gone.
    Entity e = ready();
    e.enrichment->draft.reset();
    // The caller's 3 is compared with the stored 4 before the draft is looked for; the reverse
    // order would answer NoDraft.
    EXPECT_EQ(apply_enrichment(e, {}, 3), ApplyEnrichmentOutcome::VersionConflict);
  }
  struct Refusal {
    void (*prepare)(Entity&);
    std::optional<uint32_t> version;
    ApplyEnrichmentOutcome outcome;
  };
  // "Ready" is refused because the status is compared with its case. In the last row the stored
  // version is unset, and a caller naming 4 still gets a conflict: an unknown version matches no
  // number.
  const Refusal refusals[] = {
      {[](Entity& e) { e.enrichment.reset(); }, std::nullopt, ApplyEnrichmentOutcome::NoEnrichment},
      {[](Entity& e) { e.enrichment->status = "pending"; }, std::nullopt, ApplyEnrichmentOutcome::NotReady},
      {[](Entity& e) { e.enrichment->status = "Ready"; }, std::nullopt, ApplyEnrichmentOutcome::NotReady},
      {[](Entity& e) { e.enrichment->draft.reset(); }, std::nullopt, ApplyEnrichmentOutcome::NoDraft},
      {[](Entity&) {}, 3, ApplyEnrichmentOutcome::VersionConflict},
      {[](Entity& e) { e.enrichment->draft_version.reset(); }, 4, ApplyEnrichmentOutcome::VersionConflict},
  };
  for (const auto& r : refusals) {
    Entity e = ready();
    r.prepare(e);
    // Copied after `prepare`, so the comparison covers exactly what the refused call did: a
    // refusal must leave the whole entity untouched, its status and texts included.
    const Entity before = e;
    EXPECT_EQ(apply_enrichment(e, {}, r.version), r.outcome);
    EXPECT_EQ(e, before);
  }
  Entity e = ready();
  e.enrichment->status = "pending";
  // Discarding works on a pending enrichment too, not only on a ready one. It is not final either:
  // running and answering afterwards bring the same enrichment back to "ready".
  discard_enrichment(e);
  EXPECT_EQ(e.enrichment->status, "discarded");
  mark_enrichment_running(e);
  ASSERT_TRUE(record_enrichment_answer(e, R"({"notes":"n"})", "m", "t", std::nullopt));
  EXPECT_EQ(e.enrichment->status, "ready");
}

}  // namespace state_entity_enrichment_test
}  // namespace qv::gateway
