// Model routing resolution and the database settings derived from the configuration, as tables of
// cases over the built-in template and small hand-made configurations.

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/config/database_settings.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/config/template.hpp"
#include "gateway/tests/fixtures/config/test_support.hpp"

namespace qv::gateway::config {

// Readable failure output.
void PrintTo(const TierResolution& t, std::ostream* os) {
  *os << "{gen=" << t.generation_tier.value_or("-") << " review=" << t.review_tier.value_or("-")
      << " fallbacks=";
  // A comma follows every tier, the last one too, so {"a", "b"} prints as "a,b,". The order shown
  // matters, because the expected fallbacks are compared as a vector.
  for (const auto& f : t.fallback_tiers) *os << f << ",";
  *os << "}";
}
// The preset's own numbers are left out: two routes that differ only in them both print
// "mode=set", so a mismatch there has to be looked up in the case table.
void PrintTo(const LlmRoute& r, std::ostream* os) {
  *os << "{" << r.base_url << " " << r.api_key_env << " " << r.model << " mode=" << (r.mode ? "set" : "none")
      << "}";
}

namespace {

using test::fake_env;
using test::TempDir;

// Loads the built-in template through the real load_config, from a file in a temporary folder, so
// parsing is covered along with the values. The fake environment holds only HOME, and the result
// is returned by value.
AppConfig template_config() {
  TempDir dir;
  auto loaded = load_config(dir.write("t.toml", std::string(kConfigTemplate)), fake_env({{"HOME", "/h"}}));
  EXPECT_TRUE(loaded);
  return loaded->config;
}

// Default provider "def" (base "https://def", key "DEF_KEY"), default model "dm", providers "openai" and
// "Ollama " (with the space), aliases as given.
AppConfig small_config() {
  AppConfig c;
  c.llm_provider = "def";
  c.llm_base_url = "https://def";
  c.llm_api_key_env = "DEF_KEY";
  c.agent_default_model = "dm";
  // This assignment replaces the whole provider map, so the "claude-code" entry below has to be
  // added after it. "Ollama " with the trailing space is only the target of an alias here and has
  // no provider entry; the cases add one when they need it.
  c.llm_providers = {{"def", {"https://def", "DEF_KEY"}}, {"openai", {"https://oa", "OPENAI_API_KEY"}}};
  c.llm_models = {{"operator-default", {"claude-code", "opus"}}, {"local-alias", {"Ollama ", "llama"}}};
  c.llm_providers["claude-code"] = {"claude-code://", "CLAUDE_CODE_CLI"};
  return c;
}

// The rows pin the order of the lookups. The model is tried as an alias first: "openai" with
// "operator-default" gives claude-code and opus, and the argument "openai" plays no part. Without
// an alias, the provider has to be configured and the model not blank, else both fall back
// together to def and dm; a valid provider is not kept with the default model unless it is the
// default provider.
TEST(ModelRouting, ProviderAndModelPreferences) {
  struct Case {
    std::string name;
    // Empty for rows that use small_config() as it is. The loop tests it before the call, since
    // calling an empty std::function throws.
    std::function<void(AppConfig&)> tweak;
    std::string provider, model;
    std::pair<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"an alias beats the provider argument",
       nullptr,
       "openai",
       "operator-default",
       {"claude-code", "opus"}},
      {"alias of an unconfigured local provider gives the default pair",
       nullptr,
       "openai",
       "local-alias",
       {"def", "dm"}},
      {"alias of a local provider configured under that exact name",
       [](AppConfig& c) {
         // The key keeps the trailing space because it has to equal the alias's provider text
         // exactly. With this entry the arguments that gave def and dm in the row before reach the
         // alias target.
         c.llm_providers["Ollama "] = {"http://127.0.0.1:11434", "OLLAMA_API_KEY"};
       },
       "openai",
       "local-alias",
       {"Ollama ", "llama"}},
      {"an unknown provider with no alias gives the default pair", nullptr, "mystery", "gpt", {"def", "dm"}},
      {"the default model comes back unresolved", nullptr, "mystery", "operator-x", {"def", "dm"}},
      {"default provider with a blank model", nullptr, "def", "  ", {"def", "dm"}},
      {"default provider with any model", nullptr, "def", "x", {"def", "x"}},
      {"configured provider with a model", nullptr, "openai", "gpt-5", {"openai", "gpt-5"}},
      {"configured provider with a blank model", nullptr, "openai", "", {"def", "dm"}},
      {"blank provider", nullptr, " ", "gpt", {"def", "dm"}},
      {"unconfigured local provider name in any case", nullptr, " LMStudio ", "m", {"def", "dm"}},
      {"provider names match exactly", nullptr, "OpenAI", "gpt", {"def", "dm"}},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each row, so that a provider added by one tweak cannot change the
    // result of a later row.
    AppConfig cfg = small_config();
    if (c.tweak) c.tweak(cfg);
    EXPECT_EQ(resolve_provider_model(cfg, c.provider, c.model), c.expected) << c.name;
  }
}

// One configuration serves every row. The lambdas capture it by reference and run only in the loop
// at the end, so a change made to cfg anywhere before that loop would affect all of them.
TEST(ModelRouting, TaskAndTierRoutes) {
  AppConfig cfg = small_config();
  // "nowhere" has no provider entry, yet the model m1 is kept; only the base address and the key
  // name come from the defaults.
  cfg.task_kinds["pinned"] = {.provider = "nowhere", .model = "m1", .mode = "turbo"};
  // Sets neither provider nor model, so the caller's openai and gpt are resolved, but the fast
  // preset still applies. Compare "half" below, where a tier that is not used loses its mode as
  // well.
  cfg.task_kinds["moded"] = {.mode = "fast", .generation_tier = "interpreter"};
  cfg.model_tiers["half"] = {.provider = "openai", .mode = "deep"};
  // "ollama" is not configured, which does no harm here: the model is an alias, so its claude-code
  // and opus replace the tier's pair while the tier's deep mode stays.
  cfg.model_tiers["aliased"] = {.provider = "ollama", .model = "operator-default", .mode = "deep"};
  // The two presets share their first number and differ only in the second, 2048 against 8192, so
  // that second number is what tells a wrong preset from the right one.
  const ModePreset fast{0.2f, 2048}, deep{0.2f, 8192};
  struct Case {
    std::string name;
    std::function<LlmRoute()> resolve;
    LlmRoute expected;
  };
  const std::vector<Case> cases = {
      {"pinned entry used unchanged, default base and key, unknown mode gives no preset",
       [&] { return resolve_llm_for_task(cfg, "pinned", "openai", "gpt"); },
       {"https://def", "DEF_KEY", "m1", std::nullopt}},
      {"entry mode applies while provider and model come from the preference",
       [&] { return resolve_llm_for_task(cfg, "moded", "openai", "gpt"); },
       {"https://oa", "OPENAI_API_KEY", "gpt", fast}},
      {"no task kind",
       [&] { return resolve_llm_for_task(cfg, std::nullopt, "claude-code", "operator-default"); },
       {"claude-code://", "CLAUDE_CODE_CLI", "opus", std::nullopt}},
      {"unknown task kind",
       [&] { return resolve_llm_for_task(cfg, "other", "zzz", "q"); },
       {"https://def", "DEF_KEY", "dm", std::nullopt}},
      {"tier with only a provider falls back to the caller, its mode ignored",
       [&] { return resolve_llm_for_tier(cfg, "half", "openai", "gpt"); },
       {"https://oa", "OPENAI_API_KEY", "gpt", std::nullopt}},
      {"tier model alias brings its own provider",
       [&] { return resolve_llm_for_tier(cfg, "aliased", "def", "dm"); },
       {"claude-code://", "CLAUDE_CODE_CLI", "opus", deep}},
      {"unknown tier",
       [&] { return resolve_llm_for_tier(cfg, "nope", "def", "dm"); },
       {"https://def", "DEF_KEY", "dm", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.resolve(), c.expected) << c.name;
}

// These values come from the shipped template, so a change to its routing tables, aliases or local
// model has to be matched here.
TEST(ModelRouting, WorkedExampleOfTheTemplate) {
  const AppConfig cfg = template_config();
  EXPECT_EQ(resolve_llm_for_tier(cfg, "operator", "claude-code", "operator-default"),
            (LlmRoute{"claude-code://", "CLAUDE_CODE_CLI", "opus", ModePreset{0.2f, 8192}}));
  EXPECT_EQ(resolve_llm_for_task(cfg, "prompt-interpretation", "claude-code", "operator-default"),
            (LlmRoute{"claude-code://", "CLAUDE_CODE_CLI", "opus", ModePreset{0.2f, 2048}}));
  EXPECT_EQ(semantic_tier_for_task(cfg, "prompt-interpretation"), "interpreter");
  EXPECT_EQ(semantic_tier_for_task(cfg, "Intake"), "operator");
  EXPECT_EQ(semantic_tier_for_task(cfg, std::nullopt), "operator");
  // A plan that already names its tiers comes back unchanged, while the empty plan in the next
  // check is filled in from the mode: operator for both tiers, with interpreter as fallback.
  EXPECT_EQ(apply_mode_to_tier_resolution(cfg, "balance", "prompt-interpretation",
                                          {"interpreter", "interpreter", {"operator"}}),
            (TierResolution{"interpreter", "interpreter", {"operator"}}));
  EXPECT_EQ(apply_mode_to_tier_resolution(cfg, "balance", "summary", {}),
            (TierResolution{"operator", "operator", {"interpreter"}}));
  EXPECT_EQ(resolve_local_ollama_lane(cfg),
            (LocalLlmLane{"http://127.0.0.1:11434", "OLLAMA_API_KEY", "gemma4:latest"}));
  // The "operator" answers above come from the template and are not built in: a default AppConfig
  // yields no tier, so callers have to handle nullopt.
  EXPECT_EQ(semantic_tier_for_task(AppConfig{}, "intake"), std::nullopt);
}

TEST(ModelRouting, ModeShapesTheTierPlan) {
  AppConfig lanes;
  // The tiers are registered by name with empty contents, so the expected plans depend only on
  // which names exist.
  for (const char* t :
       {"hosted_smart", "hosted_brain", "hosted_flash", "local_fast", "local_extract", "local_code"}) {
    lanes.model_tiers[t] = {};
  }
  // Copied after the loop has filled lanes. The extra tier is what lets the sleeping extract row
  // generate with "interpreter".
  AppConfig with_interpreter = lanes;
  with_interpreter.model_tiers["interpreter"] = {};
  using V = std::vector<std::string>;
  // In these rows the generation tier is absent from the fallbacks, but the review tier may
  // appear. With hosted_smart generating and local_code reviewing, the plan's fallbacks {ghost,
  // hosted_smart, local_code} lose ghost, which is not configured, and hosted_smart, which already
  // generates; local_code stays and lands after the mode's own candidates.
  struct Case {
    std::string name;
    const AppConfig* cfg;
    std::string mode;
    std::optional<std::string> kind;
    TierResolution plan, expected;
  };
  const AppConfig empty;
  const std::vector<Case> cases = {
      {"empty tier map keeps the caller's tiers and empties fallbacks",
       &empty,
       "fast",
       "code",
       {"g", std::nullopt, {"x"}},
       {"g", std::nullopt, {}}},
      {"fast code",
       &lanes,
       "fast",
       "write-code",
       {},
       {"hosted_brain", "hosted_brain", V{"hosted_smart", "local_code", "hosted_flash", "local_fast"}}},
      {"sleeping extract uses the extract row",
       &with_interpreter,
       "sleeping",
       "extract",
       {},
       {"interpreter", "hosted_flash", V{"local_extract", "hosted_flash", "hosted_smart", "hosted_brain"}}},
      {"ocr in fast takes the last fast row",
       &lanes,
       "fast",
       "ocr-scan",
       {},
       {"hosted_brain", "hosted_brain", V{"hosted_smart", "hosted_flash", "local_fast", "local_extract"}}},
      {"ocr in balance takes the extract row",
       &lanes,
       "balance",
       "ocr-scan",
       {},
       {"hosted_flash", "hosted_smart", V{"local_extract", "hosted_smart", "hosted_brain", "local_fast"}}},
      {"unconfigured and duplicate plan fallbacks dropped; mode candidates first",
       &lanes,
       "balance",
       std::nullopt,
       {"hosted_smart", "local_code", {"ghost", "hosted_smart", "local_code"}},
       {"hosted_smart", "local_code",
        V{"hosted_brain", "hosted_flash", "local_fast", "local_extract", "local_code"}}},
      {"sleeping, any other kind",
       &lanes,
       "sleeping",
       "summary",
       {},
       {"local_fast", "hosted_flash", V{"hosted_flash", "hosted_smart", "hosted_brain"}}},
  };
  for (const auto& c : cases) {
    // A row without a kind passes nullopt, not an empty string. Otherwise the view points into the
    // string held by the case, which outlives the call.
    std::optional<std::string_view> kind;
    if (c.kind) kind = *c.kind;
    EXPECT_EQ(apply_mode_to_tier_resolution(*c.cfg, c.mode, kind, c.plan), c.expected) << c.name;
  }
}

TEST(ModelRouting, LocalLaneProviderLookupAndReadiness) {
  AppConfig cfg = small_config();
  // The alias to "Ollama " is not enough for a local lane; it appears once a provider named
  // "ollama" is configured.
  EXPECT_EQ(resolve_local_ollama_lane(cfg), std::nullopt);
  cfg.llm_providers["ollama"] = {"http://127.0.0.1:11434", "OLLAMA_API_KEY"};
  cfg.llm_models["local-fast"] = {"x", "a"};
  for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{
           {"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}, {"e", "f"}}) {
    cfg.llm_models[from] = {"x", to};
  }
  // The alias chain is followed for five steps at most: local-fast to a, b, c, d and then e, where
  // it stops although e still points to f.
  EXPECT_EQ(resolve_local_ollama_lane(cfg)->model, "e");
  // An alias that names itself has to end the walk and give its own name.
  cfg.llm_models["a"] = {"x", "a"};
  EXPECT_EQ(resolve_local_ollama_lane(cfg)->model, "a");

  // This lookup trims and ignores case, and returns the configured spelling.
  // resolve_provider_model differs: there "OpenAI" is an unknown provider.
  EXPECT_EQ(resolve_llm_provider_from_config(cfg, " OpenAI "),
            (ConfiguredProvider{"openai", "https://oa", "OPENAI_API_KEY"}));
  EXPECT_EQ(resolve_llm_provider_from_config(cfg, "  "), std::nullopt);
  EXPECT_EQ(resolve_llm_provider_from_config(cfg, "nobody"), std::nullopt);
  AppConfig bare;  // default provider without a provider entry
  EXPECT_EQ(resolve_llm_provider_from_config(bare, "ANTHROPIC"),
            (ConfiguredProvider{"anthropic", kAnthropicBaseUrl, "ANTHROPIC_API_KEY"}));

  // Stands in for the secret store: a key counts as configured exactly when its name is listed in
  // present.
  struct Keys : KeyAvailability {
    std::vector<std::string> present;
    bool llm_secret_configured(std::string_view k) const override {
      return std::find(present.begin(), present.end(), k) != present.end();
    }
  };
  Keys none, anthropic;
  anthropic.present = {"ANTHROPIC_API_KEY"};
  EXPECT_FALSE(llm_ready_for_entity_enrichment(bare, none));
  EXPECT_TRUE(llm_ready_for_entity_enrichment(bare, anthropic));
  // Only the key name changes from the default configuration, which was not ready with the same
  // empty store, so readiness here follows from the name of the key and not from the provider.
  for (const char* keyless : {"CLAUDE_CODE_CLI", "CODEX_CLI", "OLLAMA_API_KEY", ""}) {
    AppConfig c;
    c.llm_api_key_env = keyless;
    EXPECT_TRUE(llm_ready_for_entity_enrichment(c, none)) << keyless;
  }
  EXPECT_TRUE(llm_ready_for_entity_enrichment(template_config(), none));
}

// The kind of address is decided first: embedded and in-memory databases get no login even with
// both variables set. Next come the environment and the file, where a blank variable gives way to
// the file's value. The local fallback is the last resort, and there a variable that is set but
// blank is enough to rule it out.
TEST(DatabaseSettings, RootLogin) {
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> user, pass;
    std::map<std::string, std::string> env;
    std::optional<DatabaseLogin> expected;
  };
  const std::vector<Case> cases = {
      {"embedded never signs in",
       "SurrealKV://~/db",
       "u",
       "p",
       {{"SURREAL_USER", "e"}, {"SURREAL_PASS", "f"}},
       std::nullopt},
      {"in-memory in capitals never signs in",
       "MEM://x",
       std::nullopt,
       std::nullopt,
       {{"SURREAL_USER", "e"}, {"SURREAL_PASS", "f"}},
       std::nullopt},
      {"the file's password keeps working", "ws://db.example:8000", "u", "p", {}, DatabaseLogin{"u", "p"}},
      {"the environment wins, trimmed",
       "ws://db.example:8000",
       "u",
       "p",
       {{"SURREAL_USER", " e "}, {"SURREAL_PASS", "f"}},
       DatabaseLogin{"e", "f"}},
      {"blank variables do not count",
       "ws://db.example",
       "u",
       "p",
       {{"SURREAL_USER", "  "}},
       DatabaseLogin{"u", "p"}},
      {"a half login is never sent", "ws://db.example", "u", std::nullopt, {}, std::nullopt},
      {"local server with nothing configured uses the fallback setting",
       "ws://localhost:8000",
       std::nullopt,
       std::nullopt,
       {},
       DatabaseLogin{"root", "vurn"}},
      {"a blank variable counts as set for the fallback rule",
       "ws://127.0.0.1:8000",
       std::nullopt,
       std::nullopt,
       {{"SURREAL_USER", " "}},
       std::nullopt},
      {"another host gets no fallback", "ws://db.example", std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The fallback user and password keep their AppConfig defaults, so the local server row also
    // pins those defaults. fake_env supplies only the row's variables, which keeps the machine's
    // own SURREAL_USER out of the result.
    AppConfig cfg;
    cfg.surreal_url = c.url;
    cfg.surreal_user = c.user;
    cfg.surreal_pass = c.pass;
    EXPECT_EQ(database_root_login(cfg, fake_env(c.env)), c.expected) << c.name;
  }
  // The fallback pair is read from the settings, and it depends on the host being local, not on
  // the ws scheme.
  AppConfig own;
  own.surreal_url = "postgres://localhost/q";
  own.local_fallback_user = "me";
  own.local_fallback_pass = "secret";
  EXPECT_EQ(database_root_login(own, fake_env({})), (DatabaseLogin{"me", "secret"}));
}

// The user part before the host is cut out, while a password in the query keeps its key as written
// and only its value is replaced: Pass=y becomes Pass=redacted. An @ after the question mark is no
// user part, so a=b@c stays whole.
TEST(DatabaseSettings, CredentialsAreStrippedFromUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://admin:hunter2@db:5432/q", "postgres://db:5432/q"},
      {"postgresql://admin@db/q?sslmode=require&password=x&Pass=y",
       "postgresql://db/q?sslmode=require&password=redacted&Pass=redacted"},
      {"file://~/.quorvessan-world/db", "file://~/.quorvessan-world/db"},
      {"memory", "memory"},
      {"ws://127.0.0.1:8000/rpc?a=b@c", "ws://127.0.0.1:8000/rpc?a=b@c"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url_credentials(url), shown) << url;
}

}  // namespace
}  // namespace qv::gateway::config
