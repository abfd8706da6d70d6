// The settings and organisation records as the world snapshot reads them back, and the model
// settings' seed and default rules.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gateway/src/state/director.hpp"
#include "gateway/src/state/model_settings.hpp"
#include "gateway/src/state/organisation.hpp"
#include "gateway/src/state/settings.hpp"

namespace qv::gateway {
namespace state_entity_model_settings_test {

// Each instantiation has the same plain function signature, so a table row can hold the record
// type as a function pointer. A refused text comes back as "<error> " plus the message, which lets
// one string comparison serve rows that read and rows that fail.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? json::to_json(*r) : "<error> " + r.error().message();
}

TEST(SettingsRecordsReading, ProvidersModelsStorageAndRules) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* expect;
  };
  // Spelling decides whether a key counts: `providerType` and `directorId` are skipped as unknown,
  // so the first leaves `provider_type` missing and the second leaves `director_id` null. Absent
  // optionals are written as null here, not dropped. A repeated record field is refused, while a
  // repeated key inside the free-form `config` map keeps its last value, so `k` reads as "2". For
  // counts, 4294967295 is the top of an unsigned 32-bit range; one more, or -1, is an invalid
  // value, while 2.5, 2.0 and "2" are invalid types.
  const Case cases[] = {
      {round_trip<LlmProvider>, R"({"provider_type":"t","name":"n","id":"i","created_at":{"a":1}})",
       R"({"id":"i","name":"n","provider_type":"t","base_url":null,"api_key_env":null})"},
      {round_trip<LlmProvider>, R"({"id":"i","name":null,"provider_type":"t"})", "name: invalid type"},
      {round_trip<LlmProvider>, R"({})", "missing field `id`"},
      {round_trip<LlmProvider>, R"({"id":"i","name":"n","providerType":"t","baseUrl":"u"})",
       "missing field `provider_type`"},
      {round_trip<LlmProvider>, R"({"id":"i","name":"n","name":"n","provider_type":"t"})",
       "duplicate field `name`"},
      {round_trip<LlmModel>, R"({"id":"i","provider_id":"p","name":"n"})", "missing field `is_default`"},
      {round_trip<LlmModel>, R"({"id":"i","provider_id":"p","name":"n","is_default":0})",
       "is_default: invalid type"},
      {round_trip<LlmModel>, R"(["i","p","n",true])",
       R"({"id":"i","provider_id":"p","name":"n","is_default":true})"},
      {round_trip<LlmModel>, R"(["i","p","n"])", "invalid length"},
      {round_trip<StorageBackend>, R"({"id":"i","name":"n","backend_type":"s3"})",
       R"({"id":"i","name":"n","backend_type":"s3","config":null})"},
      {round_trip<StorageBackend>, R"({"id":"i","name":"n","backend_type":"b","config":{"k":"1","k":"2"}})",
       R"("config":{"k":"2"})"},
      {round_trip<StorageBackend>, R"({"id":"i","name":"n","backend_type":"b","config":{}})",
       R"("config":{}})"},
      {round_trip<StorageBackend>, R"({"id":"i","name":"n","backend_type":"b","config":{"k":1}})",
       "invalid type"},
      {round_trip<StorageBackend>, R"({"id":"i","name":"n"})", "missing field `backend_type`"},
      {round_trip<CloudConfig>, "{}", R"({"provider":null,"region":null,"compute_profile":null})"},
      {round_trip<CloudConfig>, R"({"provider":"a","provider":"a"})", "duplicate field `provider`"},
      {round_trip<StorageItem>, R"({"name":"n","count":4294967295,"files":[]})",
       R"({"name":"n","count":4294967295,"files":[]})"},
      {round_trip<StorageItem>, R"({"name":"n","count":4294967296,"files":[]})", "count: invalid value"},
      {round_trip<StorageItem>, R"({"name":"n","count":2.5,"files":[]})", "count: invalid type"},
      {round_trip<StorageItem>, R"({"name":"n","count":1})", "missing field `files`"},
      {round_trip<OrchestrationRule>, R"({"id":"r","directorId":"d","priority":[1]})",
       R"({"id":"r","match_project":null,"match_department":null,"match_tag":null,"director_id":null,)"
       R"("model_id":null,"retry_count":null})"},
      {round_trip<OrchestrationRule>, R"({"id":"r","retry_count":4294967295})",
       R"("retry_count":4294967295})"},
      {round_trip<OrchestrationRule>, R"({"id":"r","retry_count":-1})", "retry_count: invalid value"},
      {round_trip<OrchestrationRule>, R"({"id":"r","retry_count":2.0})", "retry_count: invalid type"},
      {round_trip<OrchestrationRule>, R"({"id":"r","retry_count":"2"})", "retry_count: invalid type"},
      {round_trip<OrchestrationRule>, R"({"id":"r","director_id":5})", "director_id: invalid type"},
      {round_trip<OrchestrationRule>, R"({"id":"r","match_tag":"a","match_tag":"a"})",
       "duplicate field `match_tag`"},
      {round_trip<OrchestrationRule>, R"({"director_id":"d"})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    const auto got = c.run(c.in);
    // The expectation is searched for as a part of the result, so a row may give just the tail of
    // the written record or the telling words of an error.
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
  // A single object is not taken as a list of one.
  EXPECT_FALSE(json::from_json<std::vector<OrchestrationRule>>(R"({"id":"r"})"));
  // The second provider has no `id`, and that refuses the whole list; the good first element is
  // not returned.
  EXPECT_FALSE(json::from_json<std::vector<LlmProvider>>(
      R"([{"id":"a","name":"n","provider_type":"t"},{"name":"n","provider_type":"t"}])"));
}

// These records use camelCase keys, unlike the settings records above, so `group_id` is the
// spelling that is skipped here and `groupId` is reported missing.
TEST(OrganisationRecordsReading, RequiredKeysDefaultsAndTheMessageMap) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* expect;
  };
  // An absent `autoTaskKinds` reads as an empty list, but an explicit null is refused, so a
  // default covers absence and not null. An unknown key is skipped whatever it holds, as the
  // nested `x` shows. `AgentGroup` also reads from an array of exactly four values in the order
  // id, name, icon, description: three give a length error and five a trailing one.
  const Case cases[] = {
      {round_trip<Agent>,
       R"({"id":"a","groupId":"g","name":"n","role":"r","kind":"k","preferredProvider":"","preferredModel":"",)"
       R"("mission":"m","profile":"p","x":{"big":[1,2,3]}})",
       R"({"id":"a","groupId":"g","name":"n","role":"r","kind":"k","preferredProvider":"","preferredModel":"",)"
       R"("mission":"m","profile":"p"})"},
      {round_trip<Agent>, R"({"id":"a","group_id":"g"})", "missing field `groupId`"},
      {round_trip<Agent>, R"({})", "missing field `id`"},
      {round_trip<Department>, R"({"id":"d","name":"n","icon":"i","agents":1,"files":2,"color":"c"})",
       "missing field `status`"},
      {round_trip<Department>,
       R"({"id":"d","name":"n","icon":"i","agents":-1,"files":2,"status":"s","color":"c"})",
       "agents: invalid value"},
      {round_trip<DirectorState>, R"({"id":"g","heartbeatEnabled":true})",
       R"({"id":"g","heartbeatEnabled":true,"autoTaskKinds":[]})"},
      {round_trip<DirectorState>, R"({"id":"g","heartbeatEnabled":true,"autoTaskKinds":null})",
       "autoTaskKinds: invalid type"},
      {round_trip<AgentMessage>, R"({"id":"m","text":"t","time":"","isAgent":false})",
       R"({"id":"m","text":"t","time":"","isAgent":false})"},
      {round_trip<AgentGroup>, R"(["g","n","i","d"])",
       R"({"id":"g","name":"n","icon":"i","description":"d"})"},
      {round_trip<AgentGroup>, R"(["g","n","i"])", "invalid length"},
      {round_trip<AgentGroup>, R"(["g","n","i","d","e"])", "trailing"},
  };
  for (const auto& c : cases) {
    const auto got = c.run(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
  using MessageMap = std::map<std::string, std::vector<AgentMessage>>;
  // The key `g` comes twice, first with one message and then with an empty list. Map keys may
  // repeat and the later value replaces the earlier one without merging, so `g` ends up empty. The
  // empty string is an ordinary key.
  auto map =
      json::from_json<MessageMap>(R"({"g":[{"id":"1","text":"a","time":"t","isAgent":true}],"":[],"g":[]})");
  // Stops the test here on a failed read, because the next lines look inside the result.
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_TRUE(map->at("g").empty());
  EXPECT_TRUE(map->at("").empty());
  EXPECT_FALSE(json::from_json<MessageMap>("null"));
  // The message has an id but lacks its other required keys, and one bad message refuses the whole
  // map.
  EXPECT_FALSE(json::from_json<MessageMap>(R"({"g":[{"id":"1"}]})"));
}

TEST(ModelSettings, SeedAndSingleDefault) {
  const auto seeded = seed_model_settings("Ollama", "", "operator-default");
  EXPECT_EQ(seeded.provider.name, "Ollama");
  EXPECT_EQ(seeded.provider.provider_type, "ollama");
  // An empty base URL stays a present, empty string. If it became an absent value this comparison
  // would fail, since an empty optional does not equal "".
  EXPECT_EQ(seeded.provider.base_url, "");
  EXPECT_FALSE(seeded.provider.api_key_env.has_value());
  // The seeded pair is tied together by id: the model must carry the id of the provider made in
  // the same call, while its own id must differ from it.
  EXPECT_EQ(seeded.model.provider_id, seeded.provider.id);
  EXPECT_NE(seeded.model.id, seeded.provider.id);
  EXPECT_TRUE(seeded.model.is_default);
  EXPECT_EQ(json::to_json(seeded.provider).find(R"("api_key_env":null)") != std::string::npos, true);

  // The list starts with two defaults on purpose. Adding a third default has to clear both flags,
  // which code that stops at the first default it finds would not do.
  std::vector<LlmModel> models = {{"a", "p", "A", true}, {"b", "p", "B", true}};
  add_model(models, {"c", "p", "C", true});
  ASSERT_EQ(models.size(), 3u);
  EXPECT_FALSE(models[0].is_default || models[1].is_default);
  EXPECT_TRUE(models[2].is_default);
  // Adding a model that is not a default leaves the current default, "c", in place.
  add_model(models, {"d", "p", "D", false});
  EXPECT_TRUE(models[2].is_default);
  EXPECT_TRUE(make_default_model(models, "a"));
  EXPECT_TRUE(models[0].is_default && !models[2].is_default);
  // The lookup goes by id and respects case: "a" is an id, while "A" is just the name of that same
  // model, so the call reports false.
  EXPECT_FALSE(make_default_model(models, "A"));

  // Both names are equal once case is ignored, which makes the order of the list decide: "OPENAI"
  // finds id "1", the earlier entry. Spaces are not ignored, so "open ai" finds nothing and yields
  // a null pointer.
  std::vector<LlmProvider> providers = {{"1", "OpenAI", "openai", std::nullopt, std::nullopt},
                                        {"2", "openai", "openai", std::nullopt, std::nullopt}};
  ASSERT_NE(find_stored_provider(providers, "OPENAI"), nullptr);
  EXPECT_EQ(find_stored_provider(providers, "OPENAI")->id, "1");
  EXPECT_EQ(find_stored_provider(providers, "open ai"), nullptr);
}

}  // namespace state_entity_model_settings_test
}  // namespace qv::gateway
