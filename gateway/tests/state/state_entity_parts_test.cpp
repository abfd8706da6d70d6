/*
 * Checks the records nested inside an entity and the rules worked out from them. The record tests
 * pass JSON text through a read and a write and compare the written text or the error, which
 * covers defaults, nulls, unknown keys and key order together. The later tests build entities in
 * memory and check the workspace choice, the execution and runtime contexts and the quiet-hours
 * window. The last test changes the time zone of the whole process for a while, so it must not run
 * beside other threads that read local time or the environment.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/entity_runtime_context.hpp"

namespace qv::gateway {
namespace state_entity_parts_test {

// A text that reads without error gives "<read>", so a test that expects a refusal fails on its
// search and does not touch an error that is not there.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? std::string("<read>") : r.error().message();
}

// The "<error> " prefix cannot begin a JSON text, so a refusal can't be mistaken for a written
// record where the test compares whole strings.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? json::to_json(*r) : "<error> " + r.error().message();
}

TEST(EntitySetupRecord, ReadsAndWritesOnlyPresentAnswers) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Null and absent mean the same and are both left out when written, but an empty string is an
  // answer and is kept. `primary_goal` and `PrimaryGoal` are unknown keys and are skipped along
  // with their values. The output follows the record's own order, so `whatItIs` comes before
  // `workspaceAskedAt` although the input has them the other way round.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"primaryGoal":null})", "{}"},
      {R"({"primaryGoal":""})", R"({"primaryGoal":""})"},
      {R"({"workspaceAskedAt":"t","whatItIs":"w","primary_goal":"x","PrimaryGoal":{"a":[1]}})",
       R"({"whatItIs":"w","workspaceAskedAt":"t"})"},
      {R"({"workspaceChoice":"repo"})", R"({"workspaceChoice":"repo"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<EntitySetup>(c.in), c.out) << c.in;
  // An empty record stays on one line even in the pretty layout.
  EXPECT_EQ(json::to_json_pretty(EntitySetup{}), "{}");

  // The first value is null, yet the second still counts as a duplicate: the reader must track
  // that the key was seen, not whether a value was stored.
  EXPECT_NE(error_of<EntitySetup>(R"({"primaryGoal":null,"primaryGoal":"x"})")
                .find("duplicate field `primaryGoal`"),
            std::string::npos);
  // One wrong value for each other JSON type: number, boolean, array and object.
  for (const char* bad :
       {R"({"repoPath":1})", R"({"repoPath":true})", R"({"repoPath":[]})", R"({"repoPath":{}})"}) {
    EXPECT_NE(error_of<EntitySetup>(bad).find("repoPath: invalid type"), std::string::npos) << bad;
  }
  // Null is accepted for a single answer but not for the record as a whole.
  EXPECT_NE(error_of<EntitySetup>("null").find("struct EntitySetup"), std::string::npos);

  // The array form: the nine answers, then the two workspace markers that may be missing.
  const Case arrays[] = {
      {R"(["w","g","s","d","e","/r","b","f","db"])",
       R"({"whatItIs":"w","primaryGoal":"g","successCriteria":"s","primaryDomain":"d","primaryEmail":"e",)"
       R"("repoPath":"/r","backendStack":"b","frontendStack":"f","databaseStack":"db"})"},
      {R"(["w",null,null,null,null,null,null,null,null,"repo"])",
       R"({"whatItIs":"w","workspaceChoice":"repo"})"},
      {R"([null,null,null,null,null,null,null,null,null,null,"t"])", R"({"workspaceAskedAt":"t"})"},
  };
  // Position alone gives the meaning here. In the second row eight nulls follow "w", which puts
  // "repo" in tenth place, `workspaceChoice`; in the third, ten nulls put "t" in eleventh place,
  // `workspaceAskedAt`. Nulls hold a place and are then dropped on writing, as in the object form.
  for (const auto& c : arrays) EXPECT_EQ(round_trip<EntitySetup>(c.in), c.out) << c.in;
  // Eight values are one short of the nine that must be there. The message still speaks of 11
  // elements, because it counts the two that may be missing.
  EXPECT_NE(error_of<EntitySetup>(R"(["1","2","3","4","5","6","7","8"])")
                .find("invalid length 8, expected struct EntitySetup with 11 elements"),
            std::string::npos);
  EXPECT_NE(error_of<EntitySetup>("[]").find("invalid length 0"), std::string::npos);
  // Twelve values: the eleven places are filled with nulls and the "x" after them is refused as
  // trailing input.
  EXPECT_NE(error_of<EntitySetup>(R"([null,null,null,null,null,null,null,null,null,null,null,"x"])")
                .find("trailing"),
            std::string::npos);
}

TEST(EntityReadinessRecord, FieldRules) {
  struct Case {
    const char* in;
    const char* expect;  // written form, or a part of the error
  };
  // `percent` is held in 0 to 255, and the reader does not cap it at 100: 255 reads, while 256 and
  // -1 are invalid values. The way a number is written matters too, so 50.0 and 1e2 are invalid
  // types although both are whole numbers. `missingFields` is written even when empty, but a null
  // `nextQuestion` is left out.
  const Case cases[] = {
      {R"({"percent":255,"label":"x"})", R"({"percent":255,"label":"x","missingFields":[]})"},
      {R"({"percent":5,"label":"x","nextQuestion":null,"Extra":1})",
       R"({"percent":5,"label":"x","missingFields":[]})"},
      {R"({"percent":256,"label":"x"})", "percent: invalid value"},
      {R"({"percent":-1,"label":"x"})", "percent: invalid value"},
      {R"({"percent":12.5,"label":"x"})", "percent: invalid type"},
      {R"({"percent":50.0,"label":"x"})", "percent: invalid type"},
      {R"({"percent":1e2,"label":"x"})", "percent: invalid type"},
      {R"({"percent":"5","label":"x"})", "percent: invalid type"},
      {R"({"percent":null,"label":"x"})", "percent: invalid type"},
      {R"({})", "missing field `percent`"},
      {R"({"percent":1})", "missing field `label`"},
      {R"({"percent":1,"label":"x","missingFields":null})", "missingFields: invalid type"},
      {R"({"percent":1,"label":"x","missingFields":[3]})", "missingFields[0]: invalid type"},
      {R"({"Percent":1,"label":"x"})", "missing field `percent`"},
  };
  for (const auto& c : cases) {
    const auto got = round_trip<EntityReadiness>(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
}

TEST(EntityReadinessRecord, LabelsAtBandEdgesAndMissingFieldOrder) {
  // Gives both ends of each band, so moving a limit by one breaks a row: 0 to 14, 15 to 39, 40 to
  // 69, 70 to 89, and 90 upward. The last band has no upper limit, hence 255, the most the stored
  // field can hold.
  const std::pair<unsigned, const char*> bands[] = {{0, "name only"},
                                                    {14, "name only"},
                                                    {15, "basic setup"},
                                                    {39, "basic setup"},
                                                    {40, "partially configured"},
                                                    {69, "partially configured"},
                                                    {70, "execution ready"},
                                                    {89, "execution ready"},
                                                    {90, "well configured"},
                                                    {100, "well configured"},
                                                    {255, "well configured"}};
  for (const auto& [p, label] : bands) EXPECT_EQ(readiness_label(p), label) << p;

  // The items go in out of order and with `Asset` twice. They come out once each in a fixed order,
  // and the question is the one for the first item in that order: the primary goal, although
  // `DirectorContext` was passed first.
  auto r = make_readiness(42,
                          {ReadinessItem::DirectorContext, ReadinessItem::Asset, ReadinessItem::Stage,
                           ReadinessItem::Asset, ReadinessItem::PrimaryGoal},
                          ReadinessAsker::EntityEndpoints);
  EXPECT_EQ(
      json::to_json(r),
      R"({"percent":42,"label":"partially configured","nextQuestion":"What is the main goal for this entity?",)"
      R"("missingFields":["primary_goal","stage","asset","director_context"]})");
  // For the same missing item the wording depends on who asks: the creation interview also offers
  // a working folder.
  EXPECT_EQ(make_readiness(60, {ReadinessItem::Asset}, ReadinessAsker::EntityEndpoints).next_question,
            "Does this entity have a domain, email, or codebase yet?");
  EXPECT_EQ(make_readiness(60, {ReadinessItem::Asset}, ReadinessAsker::CreationInterview).next_question,
            "Does this entity have a domain, email, codebase, or working folder yet?");
  // With nothing missing there is no next question and its key is not written. This depends on the
  // list of items, not on the percentage, which is 95 here.
  const auto full = make_readiness(95, {}, ReadinessAsker::EntityEndpoints);
  EXPECT_FALSE(full.next_question.has_value());
  EXPECT_EQ(json::to_json(full), R"({"percent":95,"label":"well configured","missingFields":[]})");
}

TEST(EntityEmbeddedRecords, FilesRelationshipsAndDiagrams) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* expect;
  };
  // `size` is text, so the number 512 is refused while an empty string is kept. Optional texts
  // follow the same rule as the setup answers: null is dropped on writing and "" is kept. `Type`
  // and `Current` differ from the real keys by case alone and are skipped, which leaves the
  // required `type` missing but does no harm to the optional `current`.
  const Case cases[] = {
      {round_trip<EntityFile>, R"({"size":"","name":"a"})", R"({"name":"a","size":""})"},
      {round_trip<EntityFile>, R"({"name":"a","size":512})", "size: invalid type"},
      {round_trip<EntityFile>, R"({})", "missing field `name`"},
      {round_trip<Relationship>, R"({"notes":"","status":"s","target":"t","type":"y"})",
       R"({"type":"y","target":"t","status":"s","notes":""})"},
      {round_trip<Relationship>, R"({"type":"y","target":"t","status":"s","notes":null})",
       R"({"type":"y","target":"t","status":"s"})"},
      {round_trip<Relationship>, R"({"type":"y","status":"s"})", "missing field `target`"},
      {round_trip<Relationship>, R"({"Type":"y","target":"t","status":"s"})", "missing field `type`"},
      {round_trip<Relationship>, R"({"type":"y","target":"t","status":"s","status":"s"})",
       "duplicate field `status`"},
      {round_trip<Relationship>, R"({"type":"y","target":"t","status":5})", "status: invalid type"},
      {round_trip<Relationship>, R"(null)", "struct Relationship"},
      {round_trip<EntityFlowDiagrams>, R"({"updatedAt":"u","previous":"p","Current":"c","x":{"y":[]}})",
       R"({"previous":"p","updatedAt":"u"})"},
      {round_trip<EntityFlowDiagrams>, R"({"current":null})", "{}"},
      {round_trip<EntityFlowDiagrams>, R"({"current":""})", R"({"current":""})"},
      {round_trip<EntityFlowDiagrams>, R"({"current":true})", "current: invalid type"},
      {round_trip<EntityFlowDiagrams>, R"({"current":"a","current":"a"})", "duplicate field `current`"},
      {round_trip<EntityFlowDiagrams>, R"("text")", "struct EntityFlowDiagrams"},
  };
  for (const auto& c : cases) {
    const auto got = c.run(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
}

TEST(EntityResourcesRecord, ResourcesAndPolicies) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* expect;
  };
  // A resource that says nothing about access gets all three rights as false, and a null right is
  // refused instead of being read as false. Capability names are trimmed before the lookup, so "
  // fs.read\t" becomes "fs.read", but case still counts and "FS.READ" is unknown. The list is kept
  // as given: the same capability twice stays twice.
  const Case cases[] = {
      {round_trip<EntityResource>, R"({"root":"/r","kind":"","id":""})",
       R"({"id":"","kind":"","root":"/r","readAllowed":false,"writeAllowed":false,"execAllowed":false})"},
      {round_trip<EntityResource>, R"({"id":"a","kind":"k"})", "missing field `root`"},
      {round_trip<EntityResource>, R"({"id":"a"})", "missing field `kind`"},
      {round_trip<EntityResource>, R"({"id":"a","kind":"k","root":"r","execAllowed":null})",
       "execAllowed: invalid type"},
      {round_trip<ExecutionPolicies>, "{}",
       R"({"allowedCapabilities":[],"allowedExecutionLevels":[],"approvalRequiredCapabilities":[]})"},
      {round_trip<ExecutionPolicies>,
       R"({"allowedCapabilities":[" fs.read\t","fs.read"],"allowedExecutionLevels":["draft"],)"
       R"("approvalRequiredCapabilities":["publish.public"]})",
       R"({"allowedCapabilities":["fs.read","fs.read"],"allowedExecutionLevels":["draft"],)"
       R"("approvalRequiredCapabilities":["publish.public"]})"},
      {round_trip<ExecutionPolicies>, R"({"allowedCapabilities":["FS.READ"]})",
       "unknown capability: FS.READ"},
      {round_trip<ExecutionPolicies>, R"({"allowedExecutionLevels":["Draft "]})",
       "unknown execution level: Draft"},
      {round_trip<ExecutionPolicies>, R"({"allowedExecutionLevels":null})",
       "allowedExecutionLevels: invalid type"},
  };
  for (const auto& c : cases) {
    const auto got = c.run(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
}

// Builds the smallest entity the context tests need. The resources all share one id and kind,
// since these tests tell them apart by root alone.
Entity entity_with(std::optional<std::string> default_root, std::vector<std::string> roots,
                   std::optional<std::string> path) {
  Entity e;
  e.id = "e1";
  e.name = "n";
  e.status = "Active";
  e.default_workspace_root = std::move(default_root);
  // The loop takes each root by plain reference so that it can be moved out; `roots` is this
  // function's own copy, so the caller's list is untouched.
  for (auto& r : roots) e.resources.push_back({"r", "k", std::move(r)});
  e.path = std::move(path);
  return e;
}

TEST(ExecutionContext, EffectiveWorkspaceOrderAndBlankSettings) {
  struct Case {
    std::optional<std::string> default_root;
    std::vector<std::string> roots;
    std::optional<std::string> path;
    std::optional<std::string> expect;
  };
  // The order is the default root, then the first resource root, then the path. A blank setting,
  // empty or just spaces, counts as not set at its step and the search goes on: {"", {"A"}, "P"}
  // gives "A", and {none, {" "}, "P"} gives "P". When nothing usable is left the result is no
  // workspace, not an empty string.
  const Case cases[] = {
      {"/d", {"A", "B"}, "P", "/d"},
      {std::nullopt, {"A", "B"}, "P", "A"},
      {std::nullopt, {}, "P", "P"},
      {std::nullopt, {}, std::nullopt, std::nullopt},
      // A blank setting never makes the gateway's own working folder the workspace.
      {"", {"A"}, "P", "A"},
      {"  ", {}, "P", "P"},
      {"", {}, std::nullopt, std::nullopt},
      {std::nullopt, {" "}, "P", "P"},
      {std::nullopt, {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_workspace(entity_with(c.default_root, c.roots, c.path)), c.expect)
        << c.default_root.value_or("<none>") << " / " << c.path.value_or("<none>");
  }
}

TEST(ExecutionContext, WrittenForEntityAndForTaskWithoutEntity) {
  Entity e = entity_with(std::nullopt, {"A", "B"}, "P");
  // B may not be read, yet it still appears in `allowedResourceRoots` below. That list carries the
  // roots of the resources without filtering on this flag, so a consumer can't take it as proof of
  // read access.
  e.resources[1].read_allowed = false;
  e.execution_policies = ExecutionPolicies{{CapabilityId::FsRead}, {ExecutionLevel::Draft}, {}};
  e.memory_scope = "m";
  // No default root is set, so the workspace is the first resource root, "A", ahead of the path
  // "P". The reason passed in is copied into the scope.
  EXPECT_EQ(
      json::to_json(entity_execution_context(e, kReasonTaskEntityId)),
      R"({"scope":{"scopeType":"entity","scopeId":"e1","resolutionReason":"task-entity-id"},"entityId":"e1",)"
      R"("allowedResourceRoots":["A","B"],"allowedCapabilities":["fs.read"],"allowedExecutionLevels":["draft"],)"
      R"("approvalRequiredCapabilities":[],"effectiveWorkspace":"A","memoryScope":"m"})");
  // A task without an entity gets a scope of its own, with an id built as "task:" plus the task
  // id, and empty lists of roots, capabilities and levels. The entity id, workspace and memory
  // scope are left out, not written as null.
  EXPECT_EQ(
      json::to_json(task_principal_execution_context("t9")),
      R"({"scope":{"scopeType":"principal","scopeId":"task:t9","resolutionReason":"task-principal-fallback"},)"
      R"("allowedResourceRoots":[],"allowedCapabilities":[],"allowedExecutionLevels":[],)"
      R"("approvalRequiredCapabilities":[]})");
}

TEST(EntityRuntimeContext, ModesWithAndWithoutSettings) {
  Entity e = entity_with(std::nullopt, {}, std::nullopt);
  // An entity with no runtime settings at all is reported as `auto_run` and `execute`.
  EXPECT_EQ(
      json::to_json(entity_runtime_context(e)),
      R"({"entityId":"e1","automationMode":"auto_run","heartbeatMode":"execute","execution":{"scope":)"
      R"({"scopeType":"entity","scopeId":"e1","resolutionReason":"entity-runtime-context"},"entityId":"e1",)"
      R"("allowedResourceRoots":[],"allowedCapabilities":[],"allowedExecutionLevels":[],)"
      R"("approvalRequiredCapabilities":[]}})");
  // These settings name neither mode, so both take the record's own defaults, `manual` and `off`,
  // the opposite of what an entity without settings gets. Filling in an empty settings record
  // where there was none would therefore change how the entity behaves.
  e.entity_runtime = json::from_json<EntityRuntimeConfig>(
                         R"({"quietHoursLocal":{"start":"22:00","end":"07:00"},"defaultChatSessionId":"c"})")
                         .value();
  const auto text = json::to_json(entity_runtime_context(e));
  EXPECT_NE(text.find(R"("automationMode":"manual","heartbeatMode":"off","defaultChatSessionId":"c",)"
                      R"("quietHoursLocal":{"start":"22:00","end":"07:00"},"execution")"),
            std::string::npos)
      << text;
}

TEST(EntityRuntimeConfigRecord, ReadingRules) {
  struct Case {
    const char* in;
    const char* expect;
  };
  // A mode may come as a string or as an object with one key and a null value, and both are
  // written as the string. An absent mode takes its default but a null one is refused, whereas
  // null for the chat session or the quiet hours just means not set. Quiet hours need both ends,
  // and with neither given the error names `start` first.
  const Case cases[] = {
      {"{}", R"({"automationMode":"manual","heartbeatMode":"off"})"},
      {R"({"heartbeatMode":{"execute":null},"automationMode":"auto_run","defaultChatSessionId":null,)"
       R"("quietHoursLocal":null,"other":[1]})",
       R"({"automationMode":"auto_run","heartbeatMode":"execute"})"},
      {R"({"quietHoursLocal":{"end":"07:00","start":"22:00","x":1}})",
       R"({"automationMode":"manual","heartbeatMode":"off","quietHoursLocal":{"start":"22:00","end":"07:00"}})"},
      {R"({"automationMode":"Manual"})", "unknown variant `Manual`"},
      {R"({"automationMode":"AUTO_RUN"})", "unknown variant"},
      {R"({"automationMode":null})", "automationMode: invalid type"},
      {R"({"heartbeatMode":1})", "heartbeatMode: invalid type"},
      {R"({"quietHoursLocal":{"start":"22:00"}})", "missing field `end`"},
      {R"({"quietHoursLocal":{}})", "missing field `start`"},
      {R"({"quietHoursLocal":{"start":null,"end":"1:00"}})", "start: invalid type"},
      {R"({"automationMode":"manual","automationMode":"manual"})", "duplicate field `automationMode`"},
      {R"("manual")", "struct EntityRuntimeConfig"},
  };
  for (const auto& c : cases) {
    const auto got = round_trip<EntityRuntimeConfig>(c.in);
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.in << " -> " << got;
  }
}

// Gives the time since midnight, so at(6, 59, 59, 999) is 25,199,999 ms, one millisecond before
// 07:00.
TimeOfDay at(int h, int m, int s = 0, int ms = 0) {
  return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s) +
         std::chrono::milliseconds(ms);
}

TEST(QuietHours, WindowRule) {
  struct Case {
    const char* start;
    const char* end;
    TimeOfDay now;
    bool quiet;
  };
  // The start belongs to the window and the end does not. When the start is later than the end the
  // window runs over midnight: for 22:00 to 07:00, 23:30 is quiet as it is past the start,
  // 06:59:59.999 is quiet as it is before the end, and 07:00 is not. Equal ends make an empty
  // window, not a whole day. If either end can't be read there is no quiet time at all. Spaces
  // around a time, optional seconds and single digits are accepted; 60 minutes or seconds, three
  // hour digits, a sign or a trailing colon are not.
  const Case cases[] = {
      {"22:00", "07:00", at(23, 30), true},
      {"22:00", "07:00", at(6, 59, 59), true},
      {"22:00", "07:00", at(6, 59, 59, 999), true},
      {"22:00", "07:00", at(22, 0), true},
      {"22:00", "07:00", at(0, 0), true},
      {"22:00", "07:00", at(7, 0), false},
      {"22:00", "07:00", at(21, 59), false},
      {"22:00", "07:00", at(21, 59, 59, 999), false},
      {"09:00", "17:00", at(9, 0), true},
      {"09:00", "17:00", at(12, 0), true},
      {"09:00", "17:00", at(8, 59), false},
      {"09:00", "17:00", at(17, 0), false},
      {"00:00", "00:00", at(0, 0), false},
      {"12:00", "12:00:00", at(12, 0), false},
      {"25:00", "07:00", at(1, 0), false},
      {"22:00", "7pm", at(23, 0), false},
      {"10:00 am", "11:00", at(10, 30), false},
      {"", "07:00", at(1, 0), false},
      {"22:00", "", at(23, 0), false},
      {" 22:00 ", "07:00", at(23, 0), true},
      {"22:00:30", "07:00", at(22, 0, 29), false},
      {"22:00:30", "07:00", at(22, 0, 30), true},
      {"7:5", "7:06", at(7, 5), true},
      {"22:60", "07:00", at(23, 0), false},
      {"22:00:60", "07:00", at(23, 0), false},
      {"022:00", "07:00", at(23, 0), false},
      {"+2:00", "07:00", at(3, 0), false},
      {"22:00:", "07:00", at(23, 0), false},
  };
  for (const auto& c : cases) {
    // On failure the time is printed as a bare count of `TimeOfDay` units since midnight.
    EXPECT_EQ(quiet_hours_active({c.start, c.end}, c.now), c.quiet)
        << c.start << "-" << c.end << " at " << c.now.count();
  }
}

// Sets the process time zone for one block and puts the earlier state back at its end, also when a
// failed assertion leaves the block early. The environment belongs to the whole process, so two of
// these must nest and not overlap across threads.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a string before the variable is set, because the pointer from
    // `getenv` may not stay valid after `setenv`.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again, since an empty TZ is not the same as
  // none. `tzset` then makes the C library take up the restored value.
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

TEST(QuietHours, UsesTheHostsLocalWallClock) {
  // 2026-01-15 21:30:00 UTC: 21:30 in UTC, 06:30 the next morning in Tokyo (UTC+9, no summer time).
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws, which fails the test.
  const Timestamp instant = parse_rfc3339("2026-01-15T21:30:00.250Z").value();
  EntityRuntimeConfig runtime;
  runtime.quiet_hours_local = QuietHoursLocal{"22:00", "07:00"};
  // The clock moves when the test moves it, so the half-hour steps below land exactly on the edges
  // of the window.
  ManualClock clock(instant);
  {
    ScopedTz tz("UTC");
    EXPECT_EQ(local_time_of_day(clock.now()), at(21, 30, 0, 250));
    EXPECT_FALSE(entity_quiet_at(runtime, clock.now()));
    // From 21:30 to 22:00, the first quiet moment.
    clock.advance(std::chrono::minutes(30));
    EXPECT_TRUE(entity_quiet_at(runtime, clock.now()));
    // Back to the starting instant, so that the Tokyo block judges the same moment as the UTC
    // block did and gets the opposite answer.
    clock.set(instant);
  }
  {
    ScopedTz tz("Asia/Tokyo");
    EXPECT_EQ(local_time_of_day(clock.now()), at(6, 30, 0, 250));
    EXPECT_TRUE(entity_quiet_at(runtime, clock.now()));
    // From 06:30 to 07:00 in Tokyo, where the window has just ended.
    clock.advance(std::chrono::minutes(30));
    EXPECT_FALSE(entity_quiet_at(runtime, clock.now()));
  }
  // Without settings, or with settings that have no quiet hours, the answer is false whatever the
  // local time. Both time zone guards have ended by now, so this runs in the host's own zone.
  EXPECT_FALSE(entity_quiet_at(std::nullopt, instant));
  EXPECT_FALSE(entity_quiet_at(EntityRuntimeConfig{}, instant));
}

}  // namespace state_entity_parts_test
}  // namespace qv::gateway
