// The capture interpreter: its prompts and catalogue, the tolerant reading of the model's answer,
// intent words, the fallbacks, and one whole interpretation against a scripted model.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/capture/capture_interpreter.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/scripted_provider.hpp"

namespace qv::gateway::capture {
namespace {

using qv::test::ScriptedProvider;

// Two outcomes are kept apart: nothing readable, and an object that was read but names no intent.
// `{}` gives an empty intent, while a null intent or a confidence written as a string makes the
// whole answer unreadable.
TEST(InterpretCapture, ReadsTheModelAnswerTolerantly) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> intent;  // none: nothing readable
    // Checked only where a case sets it, so the other cases say nothing about the question.
    std::optional<std::string> question = std::nullopt;
  };
  // The brace cases show that the end of the object is found by balance, with braces and escaped
  // quotes inside strings not counted: `Which {one} of "them\"? }` comes through whole. When the
  // first object fails, the search stops there, even if a readable one follows.
  const std::vector<Case> cases = {
      {"plain object", R"({"intent":"chat","confidence":0.5})", "chat"},
      {"json fence", "```json\n{\"intent\":\"create_task\"}\n```", "create_task"},
      {"bare fence with white space around", "  \n```\n{\"intent\":\"clarify\"}```\n ", "clarify"},
      {"prose around the object", "Sure! Here it is: {\"intent\":\"chat\"} Hope that helps.", "chat"},
      {"braces and escaped quotes inside strings",
       R"(Answer: {"intent":"clarify","clarifyingQuestion":"Which {one} of \"them\\\"? }"} done)", "clarify",
       R"(Which {one} of "them\"? })"},
      {"two objects: only the first is tried", R"({"intent":"chat"} {"intent":"clarify"})", "chat"},
      {"first object unreadable, second never tried", R"({"confidence":"0.9"} {"intent":"chat"})",
       std::nullopt},
      {"confidence as a string", R"({"intent":"chat","confidence":"0.9"})", std::nullopt},
      {"null intent", R"({"intent":null})", std::nullopt},
      {"unbalanced", R"(here {"intent":"chat")", std::nullopt},
      {"no object at all", "I cannot help with that.", std::nullopt},
      {"empty object", "{}", ""},
      {"fence labelled JSON keeps its label but the object is still found",
       "```JSON\n{\"intent\":\"chat\"}\n```", "chat"},
  };
  for (const auto& c : cases) {
    auto raw = parse_capture_response(c.answer);
    // Fatal, since the lines below read the parsed value; a case that expects nothing ends at the
    // `continue`.
    ASSERT_EQ(raw.has_value(), c.intent.has_value()) << c.name;
    if (!raw || !c.intent) continue;
    EXPECT_EQ(raw->intent, *c.intent) << c.name;
    if (c.question) {
      EXPECT_EQ(raw->clarifying_question, c.question) << c.name;
    }
  }
}

// Words are trimmed, lower-cased in ASCII only and have spaces turned into underscores, so
// `Ünïcode Word` keeps its capital Ü and becomes `Ünïcode_word`. Hyphens are not replaced in
// general: `create-task` is a known spelling, but `create_entity-and-space` is not and keeps its
// hyphens. Unknown words such as `note` pass through; `response_from_model` is what turns them
// into clarify.
TEST(InterpretCapture, NormalizesIntentWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chat", "chat"},
      {" Message ", "chat"},
      {"CONVERSATION", "chat"},
      {"ambiguous", "clarify"},
      {"Create Task", "create_task"},
      {"create-task", "create_task"},
      {"create-space", "create_space"},
      {"Create Entity", "create_entity"},
      {"create_entity_space", "create_entity_and_space"},
      {"create-entity-and-space", "create_entity_and_space"},
      {"create_entity-and-space", "create_entity-and-space"},
      {"Note", "note"},
      {"  ", ""},
      {"Ünïcode Word", "Ünïcode_word"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(normalize_intent(word), want) << word;
}

// A fence without its closing marks leaves the text as it was, label included. Only the label
// `json` is removed, so `js` stays in front of the object. The trimming also covers the no-break
// space.
TEST(InterpretCapture, StripsOnlyClosedFences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```json\n{}\n```", "{}"},     {"```\n{}\n```", "{}"},   {"```js\n{}\n```", "js\n{}"},
      {"```json\n{}", "```json\n{}"}, {"\u00a0{}\u00a0", "{}"}, {"```json```", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_code_fences(in), want) << in;
}

// An empty action, a blank entity id and a missing context each drop their whole block, heading
// included. The catalogue block always stays, as `[]` when there are no entries, because the model
// is told to expect it.
TEST(InterpretCapture, UserPromptCarriesOnlyBlocksWithContent) {
  EXPECT_EQ(capture_user_prompt("buy milk", std::string(""), std::string("  "), std::nullopt, {}),
            "User text:\nbuy milk\n\nEntity catalog (workspace):\n[]\n\nReturn JSON only.");
  // Blankness is judged on the trimmed value, but the value is printed as given: the id ` e1`
  // leaves two spaces after the colon. Trimming the action is therefore up to the caller, as the
  // whole run further down shows.
  EXPECT_EQ(
      capture_user_prompt("renew domain", std::string("reminder"), std::string(" e1"),
                          std::string("workspace:acme"), {{"e1", "Acme"}, {"e2", "Bakery \"B\""}}),
      "User text:\nrenew domain\n\nEntity catalog (workspace):\n[\n  {\n    \"id\": \"e1\",\n    \"name\": "
      "\"Acme\"\n  },\n  {\n    \"id\": \"e2\",\n    \"name\": \"Bakery \\\"B\\\"\"\n  }\n]\n\n"
      "requestedAction: reminder\n\nSelected entity id (UI context):  e1\n\n"
      "Workspace / user context:\nworkspace:acme\n\nReturn JSON only.");
}

// Length, line breaks and both ends pin the prompt without repeating it. The 20 breaks make 21
// lines, as the text does not end in one; an edit to the prompt that changes its size has to
// change the number here.
TEST(InterpretCapture, SystemPromptIsTheFixedText) {
  const std::string p = capture_system_prompt();
  EXPECT_EQ(p.size(), 1544u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 20);
  EXPECT_TRUE(p.starts_with("You are the Capture Interpreter."));
  EXPECT_TRUE(p.ends_with("No markdown fences, no commentary."));
}

// The name is derived from the id, so the expected prompts and catalogue entries can be written
// out by hand. `id` is copied because the name still needs it on the next line.
Entity entity(std::string id, std::optional<std::string> owner) {
  Entity e;
  e.id = id;
  e.name = "N-" + id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// Workspace, status and personal ownership each remove entities. No owner, ` default ` and a blank
// owner all count as the default workspace, which leaves a, b and d in list order.
TEST(InterpretCapture, CatalogueHoldsOnlyWhatTheCallerMaySeeAndIsCapped) {
  // Written with a capital on purpose: the status must be recognised as deleted in this spelling
  // too.
  Entity deleted = entity("deleted", "default");
  deleted.status = "Deleted";
  Entity mine = entity("mine", "default");
  // Personal to the very user who asks, and still missing from the expected ids: personal entities
  // stay out of the catalogue even for their own user.
  mine.is_personal = true;
  mine.personal_user_id = "alice";
  Entity theirs = entity("theirs", "default");
  theirs.is_personal = true;
  theirs.personal_user_id = "bob";
  const std::vector<Entity> entities = {
      entity("a", std::nullopt), entity("b", " default "), entity("c", "acme"), deleted, mine, theirs,
      entity("d", "  ")};
  std::vector<std::string> ids;
  for (const auto& e : capture_catalog(entities, "default", "alice")) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(capture_catalog(entities, "acme", "alice"), (std::vector<CatalogEntry>{{"c", "N-c"}}));
  // Workspace ids are compared with case, so `Default` matches nothing, not even the entities
  // without an owner.
  EXPECT_TRUE(capture_catalog(entities, "Default", "alice").empty());

  // With 250 eligible entities the last one kept is e199: the cut keeps the first 200 in list
  // order. No user is given here, which must not stop ownerless entities from being listed.
  std::vector<Entity> many;
  for (int i = 0; i < 250; ++i) many.push_back(entity("e" + std::to_string(i), std::nullopt));
  auto capped = capture_catalog(many, "default", std::nullopt);
  ASSERT_EQ(capped.size(), kCatalogLimit);
  EXPECT_EQ(capped.back().id, "e199");
}

// A missing owner and one made of white space both mean the default workspace; otherwise the owner
// is used without its surrounding spaces.
TEST(InterpretCapture, EntityWorkspaceIsTheTrimmedOwner) {
  EXPECT_EQ(entity_workspace_id(entity("x", std::nullopt)), "default");
  EXPECT_EQ(entity_workspace_id(entity("x", " \t")), "default");
  EXPECT_EQ(entity_workspace_id(entity("x", " acme ")), "acme");
}

TEST(InterpretCapture, FallbacksAndTheirJson) {
  // The title is the first line cut to 140 characters, not bytes: é takes two bytes but counts
  // once, leaving room for 139 of the 150 x's. The body keeps the full text, with its line ending
  // untouched.
  const std::string long_line(150, 'x');
  auto task = fallback_task_response("\u00e9" + long_line + "\r\nsecond line");
  EXPECT_EQ(task.draft.task_title, "\u00e9" + std::string(139, 'x'));
  EXPECT_EQ(task.draft.task_body, "\u00e9" + long_line + "\r\nsecond line");
  // Fields without a value are written as null and not left out, so a reader of the JSON finds the
  // same members whatever the intent.
  EXPECT_EQ(json::to_json(fallback_task_response("buy milk")),
            R"({"intent":"create_task","confidence":0.35,"entityMatch":null,"candidateEntityIds":[],)"
            R"("clarifyingQuestion":null,"draft":{"entityName":null,"entityType":null,"entitySummary":null,)"
            R"("spaceName":null,"taskTitle":"buy milk","taskBody":"buy milk","chatMessage":null}})");
  // A blank first line gives no title; the second line is not taken in its place.
  EXPECT_EQ(fallback_task_response("  \nreal body").draft.task_title, std::nullopt);
  EXPECT_EQ(
      json::to_json(clarify_response("Which one?")),
      R"({"intent":"clarify","confidence":0.0,"entityMatch":null,"candidateEntityIds":[],)"
      R"("clarifyingQuestion":"Which one?","draft":{"entityName":null,"entityType":null,"entitySummary":null,)"
      R"("spaceName":null,"taskTitle":null,"taskBody":null,"chatMessage":null}})");
}

// Confidence is held between 0 and 1 (1.7 becomes 1.0, -0.2 becomes 0.0) and counts as 0 when
// missing. A requested `task` overrides only the intent chat, and only in that exact spelling.
TEST(InterpretCapture, ResponseFromTheModelIsCleanedUp) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> requested;
    CaptureIntent intent;
    double confidence;
  };
  const std::vector<Case> cases = {
      {"chat with a requested task becomes a task", R"({"intent":"chat","confidence":0.8})", "task",
       CaptureIntent::CreateTask, 0.8},
      {"requested action is case-sensitive", R"({"intent":"chat"})", "Task", CaptureIntent::Chat, 0.0},
      {"other intents stay", R"({"intent":"create_entity"})", "note", CaptureIntent::CreateEntity, 0.0},
      {"unknown word becomes clarify", R"({"intent":"make_coffee","confidence":1.7})", std::nullopt,
       CaptureIntent::Clarify, 1.0},
      {"missing intent becomes clarify", R"({"confidence":-0.2})", std::nullopt, CaptureIntent::Clarify, 0.0},
      {"synonyms", R"({"intent":"Create Entity Space","confidence":0.3})", std::nullopt,
       CaptureIntent::CreateEntityAndSpace, 0.3},
  };
  for (const auto& c : cases) {
    auto raw = parse_capture_response(c.answer);
    ASSERT_TRUE(raw) << c.name;
    auto r = response_from_model(*raw, c.requested);
    EXPECT_EQ(r.intent, c.intent) << c.name;
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence) << c.name;
  }
  // A blank `entityMatch` becomes none, yet the question keeps its outer spaces. The unknown draft
  // member `priority` is ignored and does not spoil the rest.
  const auto clarify =
      parse_capture_response(R"({"intent":"clarify","entityMatch":"  ","clarifyingQuestion":" Which? ",)"
                             R"("candidateEntityIds":["x","y"],"draft":{"taskTitle":"t","priority":1}})");
  ASSERT_TRUE(clarify);
  auto r = response_from_model(*clarify, std::nullopt);
  EXPECT_EQ(r.entity_match, std::nullopt);
  EXPECT_EQ(r.clarifying_question, " Which? ");
  EXPECT_EQ(r.candidate_entity_ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.draft.task_title, "t");
  // `response_from_model` is not given the catalogue, so an entity id that matches nothing comes
  // through as the model wrote it.
  const auto nope = parse_capture_response(R"({"entityMatch":"nope"})");
  ASSERT_TRUE(nope);
  EXPECT_EQ(response_from_model(*nope, std::nullopt).entity_match, "nope");
}

CaptureInterpretRequest request(std::string text) {
  CaptureInterpretRequest r;
  r.text = std::move(text);
  return r;
}

// A whole interpretation in process: the world's entities, a scripted model.
class InterpretCaptureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    // One entity in the default workspace and one in acme: the runs ask for `default`, so only e1
    // may turn up in the prompt.
    world_->entities.write([](std::vector<Entity>& v) {
      v = {entity("e1", std::nullopt), entity("e2", "acme")};
    });
    // The function looks at `provider_` each time it is called and not once at set-up, so a test
    // can reset the pointer later to stand for a world without a usable model.
    model_.resolve = [this](const ControlState&, const config::AppConfig&) -> std::optional<PlannerClient> {
      if (!provider_) return std::nullopt;
      return PlannerClient{provider_, "ops-model"};
    };
  }

  // The error is an HTTP status. A null `world` here means the fixture's own, so a missing world
  // has to be tested by calling `interpret_capture` directly.
  tl::expected<CaptureInterpretResponse, int> interpret(std::string text,
                                                        std::optional<std::string> action = {},
                                                        const ControlState* world = nullptr) {
    CaptureInterpretRequest req;
    req.text = std::move(text);
    req.requested_action = std::move(action);
    return qv::test::run_coro(interpret_capture(world ? world : world_.get(), &config_, model_, "default",
                                                "alice", std::move(req)));
  }

  std::shared_ptr<ControlState> world_;
  config::AppConfig config_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  PlannerModel model_;
};

TEST_F(InterpretCaptureRun, AsksTheModelOnceWithBothPromptsAndItsLimits) {
  // The answer is both fenced and worded `Create Task`, so it reaches the expected intent only if
  // the fence is stripped and the word normalized along the way.
  provider_->push(ScriptedProvider::text(
      "```json\n{\"intent\":\"Create "
      "Task\",\"confidence\":0.9,\"entityMatch\":\"e1\",\"draft\":{\"taskTitle\":\"Renew"
      " domain\"}}\n```"));
  // Text and action are given with spaces around them, and the prompt checked below has neither.
  auto r = interpret("  renew the domain on friday \n", " reminder ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->intent, CaptureIntent::CreateTask);
  EXPECT_EQ(r->entity_match, "e1");
  EXPECT_EQ(r->draft.task_title, "Renew domain");
  auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.model, "ops-model");
  EXPECT_EQ(req.max_tokens, 1024u);
  ASSERT_TRUE(req.temperature);
  // Compared with a float tolerance, since 0.2 has no exact binary form.
  EXPECT_FLOAT_EQ(*req.temperature, 0.2f);
  EXPECT_FALSE(req.stream);
  EXPECT_FALSE(req.tools.has_value());
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, llm::ChatRole::System);
  EXPECT_EQ(req.messages[0].content, capture_system_prompt());
  // No entity was selected and no context given, so those blocks are absent, and e2 is missing
  // because it belongs to acme.
  EXPECT_EQ(
      req.messages[1].content,
      "User text:\nrenew the domain on friday\n\nEntity catalog (workspace):\n[\n  {\n    \"id\": \"e1\",\n"
      "    \"name\": \"N-e1\"\n  }\n]\n\nrequestedAction: reminder\n\nReturn JSON only.");
}

TEST_F(InterpretCaptureRun, RefusalsAndFallbacks) {
  // Blank text is turned down before the model is involved, which the request count of zero
  // confirms.
  EXPECT_EQ(interpret(" \n\t ").error(), 400);
  EXPECT_EQ(provider_->requests().size(), 0u);
  EXPECT_EQ(
      qv::test::run_coro(interpret_capture(nullptr, &config_, model_, "default", std::nullopt, request("x")))
          .error(),
      503);
  EXPECT_EQ(qv::test::run_coro(
                interpret_capture(world_.get(), nullptr, model_, "default", std::nullopt, request("x")))
                .error(),
            503);

  // A failed call to the model is reported as 502 even though an action was requested: the
  // fallbacks are for answers that arrive but cannot be read.
  provider_->push_error("connection refused");
  EXPECT_EQ(interpret("buy milk", "note").error(), 502);

  // Opened only now, so the captured text starts at the unreadable answer that follows.
  qv::test::LogCapture log("quorvessan_world::capture");
  provider_->push(ScriptedProvider::text("I would file this as a task." + std::string(5000, 'z')));
  // With any action requested, here `note`, an unreadable answer becomes a task made from the
  // user's own text. The log line shows the action trimmed.
  auto task = interpret("buy milk\nand eggs", " note ");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->intent, CaptureIntent::CreateTask);
  EXPECT_DOUBLE_EQ(task->confidence, 0.35);
  EXPECT_EQ(task->draft.task_title, "buy milk");
  EXPECT_EQ(task->draft.task_body, "buy milk\nand eggs");
  const std::string logged = log.text();
  EXPECT_NE(logged.find("capture interpret parse failed; using fallback requested_action=note"),
            std::string::npos);
  // The answer is over 5000 bytes long, so the log can stay under this limit only if it is cut.
  EXPECT_LT(logged.size(), 2300u) << "the model's output is logged cut";

  // The same kind of answer without a requested action gives no hint of what the user wanted, so
  // the result is the fixed question and not a task.
  provider_->push(ScriptedProvider::text("no json here"));
  auto clarify = interpret("buy milk");
  ASSERT_TRUE(clarify);
  EXPECT_EQ(clarify->intent, CaptureIntent::Clarify);
  EXPECT_EQ(clarify->clarifying_question, std::string(kUnreadableQuestion));

  // With the pointer empty, the resolver returns no client, which is answered like a missing world
  // or configuration.
  provider_.reset();
  EXPECT_EQ(interpret("buy milk").error(), 503);
}

}  // namespace
}  // namespace qv::gateway::capture
