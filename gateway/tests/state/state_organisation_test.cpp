/*
 * Checks the JSON forms of the organisation records and the settings records. A shared table runs
 * good and bad texts through three record types, comparing error fragments. The settings test
 * covers a different writing rule: its empty optionals appear as null instead of being left out.
 * It ends with the runtime status built from no input.
 */
#include <gtest/gtest.h>

#include "gateway/src/state/organisation.hpp"
#include "gateway/src/state/settings.hpp"

namespace qv::gateway {
namespace {

// The input lists the nine keys in exactly the reverse order, plus an unknown one. The output must
// restore the declared order, drop the extra key and keep the empty strings.
TEST(Organisation, AgentWritesNineKeysInOrderWhateverTheInputOrder) {
  auto a = json::from_json<Agent>(
      R"({"profile":"# P","mission":"m","preferredModel":"","preferredProvider":"","kind":"coding","role":"r",)"
      R"("name":"n","groupId":"g","id":"a1","extra":[1]})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(json::to_json(*a),
            R"({"id":"a1","groupId":"g","name":"n","role":"r","kind":"coding","preferredProvider":"",)"
            R"("preferredModel":"","mission":"m","profile":"# P"})");
}

TEST(Organisation, ReadingRules) {
  struct Case {
    // A plain function pointer lets one table hold readers for different record types. The lambdas
    // below convert to it because they capture nothing; each keeps the error and reduces success
    // to true.
    Result<bool> (*read)(const char*);
    const char* json;
    const char* error;
  };
  auto agent = [](const char* j) -> Result<bool> {
    auto r = json::from_json<Agent>(j);
    if (!r) return tl::unexpected(r.error());
    return true;
  };
  auto dept = [](const char* j) -> Result<bool> {
    auto r = json::from_json<Department>(j);
    if (!r) return tl::unexpected(r.error());
    return true;
  };
  auto msg = [](const char* j) -> Result<bool> {
    auto r = json::from_json<AgentMessage>(j);
    if (!r) return tl::unexpected(r.error());
    return true;
  };
  const std::string d = R"("id":"1","name":"S","icon":"i","files":0,"status":"idle","color":"#fff",)";
  // Counts are 32-bit unsigned: 4294967295 is the largest accepted, while 4294967296 and -1 are
  // refused. A department may also come as an array, matched by position, and then needs all seven
  // elements. The unknown key colour is skipped, but a known key given twice is an error even with
  // the same value.
  const Case cases[] = {
      {agent, "{}", "missing field `id`"},
      {agent, R"({"id":"a","group_id":"g","name":"n"})", "missing field `groupId`"},
      {dept, R"({"id":"1","name":"S","icon":"i","agents":0,"files":0,"color":"#fff"})",
       "missing field `status`"},
      {dept, R"({"id":"1","name":"S","icon":"i","agents":-1,"files":0,"status":"idle","color":"#fff"})",
       "u32"},
      {dept,
       R"({"id":"1","name":"S","icon":"i","agents":4294967296,"files":0,"status":"idle","color":"#fff"})",
       "u32"},
      {dept,
       R"({"id":"1","name":"S","icon":"i","agents":4294967295,"files":0,"status":"idle","color":"#fff","colour":1})",
       ""},
      {dept, R"(["1","S","i",0,0,"idle","#fff"])", ""},
      {dept, R"(["1","S","i",0,0,"idle"])", "invalid length 6, expected struct Department with 7 elements"},
      {msg, R"({"id":"m","text":"t","time":"","isAgent":1})", "invalid type"},
      {msg, R"({"id":"m","text":"t","time":"","isAgent":false,"text":"t"})", "duplicate field `text`"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.json);
    if (std::string(c.error).empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

// A missing key, an explicit null and a misspelt key such as matchProject all end up as null in
// the output.
TEST(Settings, OptionalsAreWrittenAsNull) {
  auto cloud = json::from_json<CloudConfig>("{}");
  ASSERT_TRUE(cloud);
  EXPECT_EQ(json::to_json(*cloud), R"({"provider":null,"region":null,"compute_profile":null})");
  auto rule = json::from_json<OrchestrationRule>(R"({"id":"r","retry_count":null,"matchProject":"x"})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(json::to_json(*rule),
            R"({"id":"r","match_project":null,"match_department":null,"match_tag":null,"director_id":null,)"
            R"("model_id":null,"retry_count":null})");
  EXPECT_FALSE(json::from_json<OrchestrationRule>(R"({"id":"r","retry_count":2.5})"));
  // The files list may be neither null nor hold a number.
  EXPECT_FALSE(json::from_json<StorageItem>(R"({"name":"n","count":1,"files":null})"));
  EXPECT_FALSE(json::from_json<StorageItem>(R"({"name":"n","count":1,"files":[1]})"));
  // Values are given by position, so reordering the struct's members would change what this sets.
  LlmProvider p{"p", "Local", "ollama", std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_json(p),
            R"({"id":"p","name":"Local","provider_type":"ollama","base_url":null,"api_key_env":null})");
  // The web adapter is listed even when nothing is configured.
  EXPECT_EQ(json::to_json(runtime_status_for({}, 0)),
            R"({"messagingEnabled":false,"adapters":["web"],"agentIds":[],"pluginCount":0})");
}

}  // namespace
}  // namespace qv::gateway
