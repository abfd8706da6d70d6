/*
 * Checks how a whole entity is read from JSON and written back. Tests compare the complete written
 * text where key order and the choice between null and absent matter, and search for parts of
 * messages where a text must be refused. They start from an entity with just its required keys, go
 * on to one with all keys set, and then cover refusals, visibility forms, optional keys, lists and
 * the array form. Because full texts are compared, a new or moved key in the record changes the
 * expected strings and the positions in the array.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/src/state/entity.hpp"

namespace qv::gateway {
namespace {

// Holds the three required keys and nothing else; leaving out any one of them is a refusal.
constexpr const char* kMinimal = R"({"id":"e1","name":"Acme","status":"Active"})";

// Returns "<read>" for a text that was accepted, so a row that should have been refused shows up
// as a failed search with that word in its output.
std::string read_error(std::string_view text) {
  auto r = json::from_json<Entity>(text);
  return r ? std::string("<read>") : r.error().message();
}

TEST(EntityRecord, MinimalReadsWithDefaultsAndWritesExactKeyList) {
  auto e = json::from_json<Entity>(kMinimal);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->dept, "");
  EXPECT_EQ(e->file_count, 0u);
  EXPECT_EQ(e->visibility, EntityVisibility::Private);
  EXPECT_FALSE(e->is_personal);
  // An absent file list is kept apart from an empty one: absent here, and present but empty in the
  // next test, where it is written as `[]`.
  EXPECT_FALSE(e->files.has_value());
  // The nested setup and readiness records are plain members, not optional ones, so an entity that
  // leaves them out still has both in their default state.
  EXPECT_EQ(e->setup, EntitySetup{});
  EXPECT_EQ(e->readiness, EntityReadiness{});
  // Unset optional keys come in two kinds. `description`, `department`, `owner`, `type` and `path`
  // are written as null, while others, such as `workspaceId`, `files` and `notes`, are left out.
  // The lists, `setup` and `readiness` are written even when empty.
  EXPECT_EQ(
      json::to_json(*e),
      R"({"id":"e1","name":"Acme","description":null,"department":null,"owner":null,"status":"Active",)"
      R"("type":null,"dept":"","fileCount":0,"path":null,"visibility":"private","isPersonal":false,)"
      R"("domains":[],"markets":[],"relationships":[],"resources":[],"allowedAgentGroups":[],"setup":{},)"
      R"("readiness":{"percent":0,"label":"","missingFields":[]}})");
  // What was written reads back to an equal entity, in every layout.
  EXPECT_EQ(json::from_json<Entity>(json::to_json_pretty(*e)).value(), *e);
  // Takes the route through a JSON value instead of text, which has to keep the same content.
  EXPECT_EQ(json::from_json_value<Entity>(json::to_json_value(*e)).value(), *e);
}

TEST(EntityRecord, EveryKeyRoundTripsInDeclarationOrder) {
  // Keys given in reverse order come back in declaration order.
  const std::string full =
      R"({"flowDiagrams":{"updatedAt":"u","previous":"p"},"colour":"#a78bfa",)"
      R"("entityRuntime":{"heartbeatMode":"suggest"},"readiness":{"label":"basic setup","percent":20},)"
      R"("setup":{"workspaceChoice":"repo"},"allowedAgentGroups":["g"],"preferredModelTier":"fast",)"
      R"("memoryScope":"m","defaultWorkspaceRoot":"/w","executionPolicies":{},)"
      R"("resources":[{"id":"r","kind":"website","root":"https://x"}],"enrichment":{"status":"pending"},)"
      R"("relationships":[{"type":"t","target":"x","status":"s"}],"contentPipeline":"cp","notes":"n",)"
      R"("operatingRules":"or","activeContext":"ac","goals":"g","profile":"p","markets":["m"],)"
      R"("domains":["d"],"stage":"s","files":[],"localPath":"/l","personalUserId":"u",)"
      R"("isPersonal":true,"visibility":"global","workspaceId":"w","path":"/p","fileCount":4294967295,)"
      R"("dept":"General","type":"t","status":"Active","owner":"o","department":"dp","description":"d",)"
      R"("name":"N","id":"e"})";
  auto e = json::from_json<Entity>(full);
  ASSERT_TRUE(e) << e.error().message();
  // The nested records are put in order as well: `percent` before `label`, `previous` before
  // `updatedAt`. Defaults left out of the input are spelled out in the output, so the empty
  // `executionPolicies` gains its three lists, the resource its three rights and `entityRuntime`
  // its `automationMode`. The empty `files` list survives because it was present.
  EXPECT_EQ(json::to_json(*e),
            R"({"id":"e","name":"N","description":"d","department":"dp","owner":"o","status":"Active",)"
            R"("type":"t","dept":"General","fileCount":4294967295,"path":"/p","workspaceId":"w",)"
            R"("visibility":"global","isPersonal":true,"personalUserId":"u","localPath":"/l","files":[],)"
            R"("stage":"s","domains":["d"],"markets":["m"],"profile":"p","goals":"g","activeContext":"ac",)"
            R"("operatingRules":"or","notes":"n","contentPipeline":"cp",)"
            R"("relationships":[{"type":"t","target":"x","status":"s"}],"enrichment":{"status":"pending"},)"
            R"("resources":[{"id":"r","kind":"website","root":"https://x","readAllowed":false,)"
            R"("writeAllowed":false,"execAllowed":false}],"executionPolicies":{"allowedCapabilities":[],)"
            R"("allowedExecutionLevels":[],"approvalRequiredCapabilities":[]},"defaultWorkspaceRoot":"/w",)"
            R"("memoryScope":"m","preferredModelTier":"fast","allowedAgentGroups":["g"],)"
            R"("setup":{"workspaceChoice":"repo"},"readiness":{"percent":20,"label":"basic setup",)"
            R"("missingFields":[]},"entityRuntime":{"automationMode":"manual","heartbeatMode":"suggest"},)"
            R"("colour":"#a78bfa","flowDiagrams":{"previous":"p","updatedAt":"u"}})");
  // A copy shares nothing with its source.
  Entity copy = *e;
  // The changes reach a list element, an optional record and an optional list, so sharing in any
  // of these three would show up in the source below.
  copy.relationships[0].notes = "changed";
  // Both optionals are opened next, and opening an empty one is undefined behaviour.
  ASSERT_TRUE(copy.enrichment && copy.files);
  copy.enrichment->status = "ready";
  copy.files->push_back({"a", "1"});
  EXPECT_FALSE(e->relationships[0].notes.has_value());
  EXPECT_EQ(e->enrichment->status, "pending");
  EXPECT_TRUE(e->files->empty());
}

TEST(EntityRecord, RefusalsNameTheKey) {
  struct Case {
    const char* text;
    const char* error;  // a part of the message
  };
  // An error gives the path to the bad value, with list positions counted from zero: `domains[1]`,
  // `files[0].size`, `readiness.percent`. Missing keys are reported in declaration order, so a
  // text with just an id names `name` although `status` is missing too. Null is refused for fields
  // that have a default, such as `dept` or `setup`: leaving the key out is the way to get the
  // default. A repeated `notes` is refused even though its first value is null.
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"e","status":"s"})", "missing field `name`"},
      {R"({"id":"e"})", "missing field `name`"},
      {R"({"id":"e","name":"n","status":"s","status":"t"})", "duplicate field `status`"},
      {R"({"id":"e","name":"n","status":"s","notes":null,"notes":"x"})", "duplicate field `notes`"},
      {R"({"id":"e","name":"n","status":"s","visibility":null})", "visibility: invalid type: null"},
      {R"({"id":"e","name":"n","status":"s","isPersonal":null})", "isPersonal: invalid type"},
      {R"({"id":"e","name":"n","status":"s","domains":null})", "domains: invalid type"},
      {R"({"id":"e","name":"n","status":"s","setup":null})", "setup: invalid type"},
      {R"({"id":"e","name":"n","status":"s","readiness":null})", "readiness: invalid type"},
      {R"({"id":"e","name":"n","status":"s","relationships":null})", "relationships: invalid type"},
      {R"({"id":"e","name":"n","status":"s","dept":null})", "dept: invalid type"},
      {R"({"id":"e","name":"n","status":"s","fileCount":4294967296})", "fileCount: invalid value"},
      {R"({"id":"e","name":"n","status":"s","fileCount":-1})", "fileCount: invalid value"},
      {R"({"id":"e","name":"n","status":"s","fileCount":1.0})", "fileCount: invalid type"},
      {R"({"id":"e","name":"n","status":"s","fileCount":"1"})", "fileCount: invalid type"},
      {R"({"id":"e","name":"n","status":"s","isPersonal":"true"})", "isPersonal: invalid type"},
      {R"({"id":"e","name":"n","status":"s","isPersonal":1})", "isPersonal: invalid type"},
      {R"({"id":"e","name":"n","status":"s","domains":["a",1]})", "domains[1]: invalid type"},
      {R"({"id":"e","name":"n","status":"s","enrichment":{}})", "enrichment: missing field `status`"},
      {R"({"id":"e","name":"n","status":"s","readiness":{"percent":256,"label":""}})",
       "readiness.percent: invalid value"},
      {R"({"id":"e","name":"n","status":"s","files":[{"name":"a","size":512}]})",
       "files[0].size: invalid type"},
      {R"({"id":"e","name":"n","status":"s","relationships":[{"type":null}]})", "relationships[0].type"},
      {R"({"id":"e","name":"n","status":"s","resources":[{"id":"r","kind":"k"}]})", "missing field `root`"},
      {R"({"id":"e","name":"n","status":"s","resources":[{"id":"r","kind":"k","root":"/","readAllowed":"true"}]})",
       "readAllowed: invalid type"},
      {R"({"id":"e","name":"n","status":"s","executionPolicies":{"allowedCapabilities":["FS.READ"]}})",
       "unknown capability: FS.READ"},
      {R"({"id":"e","name":"n","status":"s","executionPolicies":{"allowedCapabilities":null}})",
       "allowedCapabilities: invalid type"},
      {R"({"id":"e","name":"n","status":"s","entityRuntime":{"automationMode":"Manual"}})",
       "unknown variant `Manual`"},
      {R"({"id":"e","name":"n","status":"s","flowDiagrams":{"current":5}})",
       "flowDiagrams.current: invalid type"},
      {R"([1,2])", "invalid type"},
      {R"("e")", "struct Entity"},
  };
  for (const auto& c : cases) {
    const auto err = read_error(c.text);
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
  }
}

TEST(EntityRecord, VisibilityReadsFromItsStringAndTaggedObjectForms) {
  struct Case {
    const char* value;
    std::optional<EntityVisibility> expect;
  };
  // The object form must have exactly one key, a known name, with null as its value. Two keys, an
  // empty object or {"private":1} are refused. Names must match exactly: no capitals, no
  // surrounding space, no empty string. An expected value of `nullopt` marks a refusal.
  const Case cases[] = {
      {R"("global")", EntityVisibility::Global},
      {R"("workspace")", EntityVisibility::Workspace},
      {R"("private")", EntityVisibility::Private},
      {R"({"workspace":null})", EntityVisibility::Workspace},
      {R"("Workspace")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("team")", std::nullopt},
      {R"(" workspace")", std::nullopt},
      {R"({"global":null,"private":null})", std::nullopt},
      {R"({"private":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"team":null})", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {R"(["workspace"])", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"id":"e","name":"n","status":"s","visibility":)") + c.value + "}";
    auto e = json::from_json<Entity>(text);
    if (!c.expect) {
      EXPECT_FALSE(e) << c.value;
      // There is no entity to look into after a refusal.
      continue;
    }
    ASSERT_TRUE(e) << c.value << ": " << e.error().message();
    EXPECT_EQ(e->visibility, *c.expect) << c.value;
    // Whatever form was read, the written form is the string: {"workspace":null} comes out as
    // "visibility":"workspace".
    EXPECT_NE(json::to_json(*e).find(std::string(R"("visibility":")") +
                                     std::string(json::to_wire(*c.expect)) + "\""),
              std::string::npos);
  }
  // The refusal lists the accepted names, in the order in which the message must keep them.
  EXPECT_NE(read_error(R"({"id":"e","name":"n","status":"s","visibility":"Global"})")
                .find("expected one of `global`, `workspace`, `private`"),
            std::string::npos);
}

TEST(EntityRecord, NullAndAbsentOptionalsAndUnknownKeys) {
  // `color` is not a known key; the record's key is `colour`. It stands here twice with two
  // different types and is still accepted, as the duplicate check covers known keys alone, and the
  // skipped values may be nested to any depth shown here.
  auto e = json::from_json<Entity>(
      R"({"id":"e","name":"n","status":"s","description":null,"notes":null,"color":"#fff","color":[1,{"a":2}],)"
      R"("extra":{"deep":[1,2,{"x":null}]},"files":null,"enrichment":null,"entityRuntime":{},"flowDiagrams":{}})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->colour.has_value());
  EXPECT_FALSE(e->description.has_value());
  EXPECT_FALSE(e->notes.has_value());
  EXPECT_FALSE(e->enrichment.has_value());
  // An empty object is not the same as null: it makes the settings present with default modes,
  // while the null `enrichment` stays absent.
  ASSERT_TRUE(e->entity_runtime.has_value());
  EXPECT_EQ(e->entity_runtime->automation_mode, AutomationMode::Manual);
  EXPECT_EQ(e->entity_runtime->heartbeat_mode, EntityHeartbeatMode::Off);
  const auto text = json::to_json(*e);
  // Both keys were null in the input, yet `description` is written as null and `notes` disappears.
  // Each key has its own writing rule, whatever the input said.
  EXPECT_NE(text.find(R"("description":null)"), std::string::npos);
  EXPECT_EQ(text.find("notes"), std::string::npos);
  EXPECT_EQ(text.find("files"), std::string::npos);
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Present but empty records are kept. The runtime settings come out with their defaults and the
  // diagrams as `{}`, which is also the last key of the entity.
  EXPECT_NE(
      text.find(R"("entityRuntime":{"automationMode":"manual","heartbeatMode":"off"},"flowDiagrams":{}})"),
      std::string::npos);

  auto coloured = json::from_json<Entity>(R"({"id":"e","name":"n","status":"s","colour":"#a78bfa"})");
  ASSERT_TRUE(coloured);
  EXPECT_EQ(coloured->colour, "#a78bfa");
}

TEST(EntityRecord, ListIsRefusedWholeWhenOneElementIs) {
  // The same entity twice is accepted, so reading a list does not check that ids are unique.
  auto ok = json::from_json<std::vector<Entity>>(std::string("[") + kMinimal + "," + kMinimal + "]");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // The faulty element stands between two good ones. It has no `status`, and neither neighbour is
  // returned. The error gives its place from zero, `[1]`.
  auto bad = json::from_json<std::vector<Entity>>(std::string("[") + kMinimal + R"(,{"id":"x","name":"y"},)" +
                                                  kMinimal + "]");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("[1]: missing field `status`"), std::string::npos)
      << bad.error().message();
}

TEST(EntityRecord, ArrayFormReadsLikeTheObject) {
  // The 38 values in declaration order.
  const std::string values =
      R"("e","N",null,"dp",null,"Active",null,"General",3,"/p",null,"workspace",false,null,null,[],null,["d"],[],)"
      R"(null,null,null,null,"n",null,[{"type":"t","target":"x","status":"s","notes":null}],{"status":"ready"},[],)"
      R"(null,null,null,null,[],{},{"percent":1,"label":"name only"},null,"#fff",null)";
  auto from_array = json::from_json<Entity>("[" + values + "]");
  ASSERT_TRUE(from_array) << from_array.error().message();
  auto from_object = json::from_json<Entity>(
      R"({"id":"e","name":"N","department":"dp","status":"Active","dept":"General","fileCount":3,"path":"/p",)"
      R"("visibility":"workspace","files":[],"domains":["d"],"notes":"n",)"
      R"("relationships":[{"type":"t","target":"x","status":"s"}],"enrichment":{"status":"ready"},)"
      R"("readiness":{"percent":1,"label":"name only"},"colour":"#fff"})");
  ASSERT_TRUE(from_object) << from_object.error().message();
  // The array holds null where the object leaves a key out, so equality here also shows that null
  // and absent give the same state for an optional field.
  EXPECT_EQ(*from_array, *from_object);
  // Reading from an array does not carry over to writing: the result is an object again.
  EXPECT_EQ(json::to_json(*from_array).front(), '{');

  // A 39th value is refused, and so is an empty array.
  EXPECT_FALSE(json::from_json<Entity>("[" + values + ",1]"));
  EXPECT_FALSE(json::from_json<Entity>("[]"));
  std::string null_dept = values;
  // Nine characters are replaced: the seven letters of General and its two quotes.
  null_dept.replace(null_dept.find(R"("General")"), 9, "null");
  // In the array form the error names the position, not the key. `dept` is the eighth value, so
  // its place from zero is `[7]`; the object form reports the same mistake as `dept`. Null does
  // not stand for the default here either.
  EXPECT_NE(read_error("[" + null_dept + "]").find("[7]: invalid type: null"), std::string::npos)
      << read_error("[" + null_dept + "]");
}

}  // namespace
}  // namespace qv::gateway
