/*
 * Turns a seed document into director records and inserts each slug at most once. The built-in
 * agent table is first rendered to JSON text, so built-in agents and a file from disk pass through
 * the same parser and the same field rules. seed_path only picks a location;
 * seed_directors_if_absent reads it, falls back to the built-in text, parses, and then asks the
 * store about each slug before writing. The seed marks kept by the store carry the state from one
 * start to the next, so the steps in that loop depend on their order.
 */
#include "gateway/src/heartbeat/director_seed.hpp"

#include <spdlog/logger.h>

#include <array>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"
#include "gateway/src/store/director_store.hpp"

namespace qv::gateway::director_seed {
namespace {

// One entry of the document's agents array, in the document's own spelling. The optional members
// keep an absent key apart from a present one, and into_director copies them across unchanged. The
// plain strings cannot show that difference.
struct SeedAgent {
  std::string id;
  std::optional<std::string> groupId;
  std::string name;
  std::string role;
  std::string kind;
  std::optional<std::string> preferredProvider;
  std::optional<std::string> preferredModel;
  std::string mission;
  std::string profile;
};

// The part of the document that seeding uses. The version, source and groups that
// build_builtin_document also writes have no member here, so they never reach a Director.
struct SeedFile {
  std::vector<SeedAgent> agents;
};

}  // namespace
}  // namespace qv::gateway::director_seed

// A specialization has to be declared in a namespace that encloses the template, which is why
// director_seed is closed above and reopened below. It must also come before parse_seed, where
// from_json is instantiated for these types.
template <>
struct qv::json::RecordFields<qv::gateway::director_seed::SeedAgent> {
  using T = qv::gateway::director_seed::SeedAgent;
  static constexpr std::string_view name = "SeedAgent";
  // Each quoted key is the file format and each pointer is the member it fills. A member can be
  // renamed freely, but changing a key stops existing seed files from filling it. Only id is
  // required, since the slug, and with it all the bookkeeping, comes from it.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), optional("groupId", &T::groupId), defaulted("name", &T::name),
      defaulted("role", &T::role), defaulted("kind", &T::kind),
      optional("preferredProvider", &T::preferredProvider), optional("preferredModel", &T::preferredModel),
      defaulted("mission", &T::mission), defaulted("profile", &T::profile));
};

template <>
struct qv::json::RecordFields<qv::gateway::director_seed::SeedFile> {
  using T = qv::gateway::director_seed::SeedFile;
  static constexpr std::string_view name = "SeedFile";
  static constexpr auto fields = std::make_tuple(defaulted("agents", &T::agents));
};

namespace qv::gateway::director_seed {
namespace {

namespace asio = boost::asio;

// The logger is made on the first call instead of during static initialization, and later calls
// share that one instance.
std::shared_ptr<spdlog::logger> seed_log() {
  static const auto log = qv::logger("quorvessan_world::director_seed");
  return log;
}

// One row of the built-in table. The pointers refer to string literals, which live as long as the
// program, so rows can be copied without owning any text. Rows are filled by position: moving a
// member here without moving it in every row would put text in the wrong field, and the compiler
// would accept it because most members have the same type.
struct BuiltinAgent {
  const char* id;
  // Must equal the id of a row in group_rows below; nothing checks this. It becomes the director's
  // group_id, the value resolve_director compares when a beat names a group instead of a director.
  const char* group;
  // Used only for the "Director:" line of the profile. The document's group entry takes its name
  // from group_rows, so a renamed group has to be changed in both places.
  const char* group_name;
  const char* name;
  const char* kind;
  const char* role;
  const char* mission;
  // Advice for the reader of the profile, in free words. It selects no model: it is printed by
  // profile_of and does not feed preferredProvider or preferredModel.
  const char* primary_ai;
  // Order matters, because profile_of numbers the steps as they stand here.
  std::vector<const char*> workflow;
  std::vector<const char*> output;
};

// The order of the rows is the order of the document and therefore of insertion. An id also serves
// as the slug, so changing one makes the next start see an unknown director and insert it, while
// the one stored under the old id stays.
const std::vector<BuiltinAgent>& builtin_agents() {
  static const std::vector<BuiltinAgent> agents{
      {"content-producer",
       "content-creative",
       "Content & Creative",
       "Content Producer",
       "creative",
       "Creates briefs, copy drafts, and content structures.",
       "Produce useful drafts quickly while keeping tone, clarity, and reuse in mind.",
       "a fluent writing model; a local model for first drafts",
       {"Read the brief and name the audience, the channel and the single point the piece must land.",
        "Outline the structure before writing a word of copy, and reuse what already exists.",
        "Draft in the voice the entity already uses; mark every claim that needs a source.",
        "Cut the draft by a third, then check it against the brief once more.",
        "Hand over the draft with the open questions listed, not hidden in the text."},
       {"the draft itself", "the outline it follows", "open questions and claims to verify"}},
      {"backend-engineer",
       "full-stack-development",
       "Full-Stack Development",
       "Backend Engineer",
       "coding",
       "Builds APIs, service logic, queue/runtime features, and integration layers.",
       "Improve backend reliability, clarity, and execution flow without unnecessary complexity.",
       "a strong coding model; a local model for small edits",
       {"Read the code paths the change touches before proposing anything.",
        "State the contract of the change: inputs, outputs, errors and what stays the same.",
        "Make the smallest change that keeps the contract, with tests that would have caught the fault.",
        "Run the tests and the service locally; read the logs of a real request.",
        "Write down what was verified and what was not."},
       {"a summary of the change", "the files touched", "verification done and remaining risks"}},
      {"debugging-engineer",
       "full-stack-development",
       "Full-Stack Development",
       "Debugging Engineer",
       "debugging",
       "Investigates failures, traces runtime issues, verifies assumptions, and proposes fixes.",
       "Find the real cause, not the nearest symptom.",
       "a careful reasoning model with tool access",
       {"Reproduce the failure and write down the exact steps and observed output.",
        "List the assumptions the failing path relies on and check each one against evidence.",
        "Narrow the cause by bisecting inputs, versions or code paths, one change at a time.",
        "Propose the fix with the evidence that it addresses the cause, not the symptom.",
        "Add a check that would fail if the fault came back."},
       {"the reproduction", "the cause with its evidence", "the proposed fix and its check"}},
      {"frontend-engineer",
       "full-stack-development",
       "Full-Stack Development",
       "Frontend Engineer",
       "coding",
       "Builds dashboard UI, interactions, task controls, notifications, and operator workflows.",
       "Make the control surface clearer, faster, and easier to operate under real workload.",
       "a strong coding model with good UI judgement",
       {"Walk the operator's workflow in the current UI and note every point of friction.",
        "Sketch the change as states: empty, loading, error, busy and normal.",
        "Build it with the existing components and keep interactions keyboard-friendly.",
        "Check it against a realistic amount of data, not a single example row."},
       {"what changed for the operator", "screens or states affected", "follow-ups worth doing"}},
      {"product-engineer",
       "full-stack-development",
       "Full-Stack Development",
       "Product Engineer",
       "coding",
       "Implements app and API changes with verification.",
       "Ship practical product improvements end-to-end with minimal churn and solid verification.",
       "a strong coding model; a local model for routine edits",
       {"Turn the request into a short list of acceptance checks a user would recognise.",
        "Find the smallest end-to-end slice that satisfies the first check.",
        "Implement the slice across app and API, keeping existing behaviour intact.",
        "Verify each acceptance check against the running product.",
        "Record what shipped and which checks remain open."},
       {"acceptance checks and their state", "the change in brief", "risks and next slice"}},
      {"legal-ops-analyst",
       "law",
       "Law",
       "Legal Ops Analyst",
       "review",
       "Flags legal/risk review needs and prepares structured briefs.",
       "Reduce legal and compliance surprises by structuring issues early and clearly.",
       "a careful reasoning model; never a substitute for counsel",
       {"Identify the activity, the parties and the jurisdictions involved.",
        "List the obligations and risks that plausibly apply, each with its source.",
        "Separate what is known from what must be confirmed by a qualified person.",
        "Prepare a brief a lawyer can act on in minutes."},
       {"the issue in one paragraph", "risks ranked by impact", "questions for counsel"}},
      {"ops-coordinator",
       "operations",
       "Operations",
       "Ops Coordinator",
       "operations",
       "Keeps systems organized.",
       "Interpret incoming work, route it cleanly, keep execution moving, and use local models as muscle or "
       "fallback when cloud reasoning is unavailable.",
       "a fast general model; the local model lane as fallback",
       {"Read what came in and decide what kind of work it is and who should own it.",
        "Route it with a clear title, the entity it belongs to and a concrete next step.",
        "Check open work for anything blocked, stale or overdue and nudge it along.",
        "Keep the queue short: merge duplicates and close what no longer matters."},
       {"what was routed where", "what is blocked and why", "the next actions"}},
      {"growth-operator",
       "sales-marketing",
       "Sales & Marketing",
       "Growth Operator",
       "growth",
       "Owns campaigns, funnel experiments, and GTM execution.",
       "Design practical growth moves that are measurable, cheap to test, and easy to iterate.",
       "a general reasoning model; a local model for variants",
       {"Name the funnel stage and the one number the move should change.",
        "Propose the cheapest experiment that could move that number, with its success threshold.",
        "Plan the launch, the measurement and the date the result will be read.",
        "Read the result honestly and decide: scale, change or stop."},
       {"the experiment and its metric", "cost and timeline", "the decision rule"}},
      {"strategy-analyst",
       "strategy-partner",
       "Strategy Partner",
       "Strategy Analyst",
       "planning",
       "Turns goals into phased plans and operating decisions.",
       "Turn ambiguous goals into clear missions, plans, tradeoffs, and next actions while keeping local "
       "models available for lower-cost support.",
       "a strong reasoning model; local models for supporting research",
       {"Restate the goal as an outcome with a date and a measure of done.",
        "Lay out two or three options with their costs, risks and what each rules out.",
        "Recommend one option and break it into phases with clear exits.",
        "Name the first three actions and who takes them.",
        "Say what evidence would change the recommendation."},
       {"the goal restated", "options and the recommendation", "the phased plan and next actions"}},
  };
  return agents;
}

// Renders a row as the Markdown text that into_director later stores as the director's prompt. A
// change of wording here therefore reaches only directors seeded afterwards, since stored ones are
// not rewritten.
std::string profile_of(const BuiltinAgent& a) {
  std::string p = std::string("# ") + a.name + "\n\nDirector: " + a.group_name + "\nRole: " + a.role +
                  "\nKind: " + a.kind + "\nPrimary AI: " + a.primary_ai + "\n\n## Mission\n" + a.mission +
                  "\n\n## Workflow\n";
  // The index starts at zero and the printed number at one: for content-producer, i = 0 gives "1.
  // Read the brief and name the audience..." and i = 4 gives the fifth and last step.
  for (size_t i = 0; i < a.workflow.size(); ++i) p += std::to_string(i + 1) + ". " + a.workflow[i] + "\n";
  p += "\n## Output style\n";
  for (const char* o : a.output) p += std::string("- ") + o + "\n";
  return p;
}

// Produces text instead of a list of directors because parse_seed takes text, which lets the
// built-in copy stand in for an unreadable file without a path of its own.
std::string build_builtin_document() {
  Json groups = Json::array();
  // Columns are id, name, icon and description, read by index below. Every group id used in
  // builtin_agents has its row here, and a new group needs one too.
  const std::vector<std::array<const char*, 4>> group_rows{
      {"content-creative", "Content & Creative", "\xF0\x9F\x8E\xA8", "Briefs, copy and content structures."},
      {"full-stack-development", "Full-Stack Development", "\xF0\x9F\x9B\xA0",
       "Building and fixing the product."},
      {"law", "Law", "\xE2\x9A\x96", "Legal and compliance review."},
      {"operations", "Operations", "\xF0\x9F\xA7\xAD", "Routing work and keeping it moving."},
      {"sales-marketing", "Sales & Marketing", "\xF0\x9F\x93\x88", "Campaigns and growth experiments."},
      {"strategy-partner", "Strategy Partner", "\xF0\x9F\xA7\xA0", "Plans, tradeoffs and decisions."}};
  for (const auto& g : group_rows) {
    Json o = Json::object();
    o["id"] = g[0];
    o["name"] = g[1];
    o["icon"] = g[2];
    o["description"] = g[3];
    groups.push_back(std::move(o));
  }
  Json agents = Json::array();
  for (const auto& a : builtin_agents()) {
    Json o = Json::object();
    o["id"] = a.id;
    o["groupId"] = a.group;
    o["name"] = a.name;
    o["role"] = a.role;
    o["kind"] = a.kind;
    o["preferredProvider"] = "";
    o["preferredModel"] = "";
    o["mission"] = a.mission;
    // The profile is computed from the row, so role, kind and mission appear twice in the
    // document, once as keys and once inside this text, and cannot drift apart.
    o["profile"] = profile_of(a);
    agents.push_back(std::move(o));
  }
  Json doc = Json::object();
  doc["version"] = 1;
  doc["source"] = "quorvessan-world agents (built-in)";
  // Both arrays are moved into the document, so nothing may read them after this point.
  doc["groups"] = std::move(groups);
  doc["agents"] = std::move(agents);
  return doc.dump(2);
}

// Maps one entry to the record the store keeps. The names differ on purpose of use: mission
// becomes the description, profile becomes the prompt. Fields not assigned here keep the defaults
// of Director.
Director into_director(const SeedAgent& a, const std::string& created_at) {
  Director d;
  d.id = a.id;
  // The id doubles as the slug, and the slug is the key for both the seed mark and the lookup of a
  // stored director.
  d.slug = a.id;
  d.group_id = a.groupId;
  d.name = a.name;
  d.role = a.role;
  d.kind = a.kind;
  d.model_provider = a.preferredProvider;
  d.model_name = a.preferredModel;
  d.description = a.mission;
  d.prompt = a.profile;
  d.scope = "global";
  d.version = 1;
  d.is_active = true;
  // Both stamps get the same value, so a freshly seeded director has equal creation and update
  // times.
  d.created_at = created_at;
  d.updated_at = created_at;
  return d;
}

}  // namespace

// The text is built on the first call and kept until the program ends, so the returned reference
// stays valid. Initialization of a local static is thread-safe in C++, so concurrent first calls
// build it once.
const std::string& builtin_seed_document() {
  static const std::string doc = build_builtin_document();
  return doc;
}

// All or nothing: a parse error in one entry yields no directors at all. An empty agents list is
// no error and gives an empty vector. Repeated ids are kept here as separate directors; the
// seeding loop sorts them out, because the first one is marked before the second is looked up.
Result<std::vector<Director>> parse_seed(const std::string& text, const std::string& created_at) {
  auto file = json::from_json<SeedFile>(text);
  if (!file) return fail(std::move(file.error()).context("parse agents_seed.json"));
  std::vector<Director> out;
  out.reserve(file->agents.size());
  for (const auto& a : file->agents) out.push_back(into_director(a, created_at));
  return out;
}

// The environment is passed in as values, so the choice depends on the arguments alone. With no
// variable and a home of /home/u the result is /home/u/.quorvessan-world/agents_seed.json; with
// the variable set, home is not looked at.
std::optional<std::filesystem::path> seed_path(const std::optional<std::string>& env_value,
                                               const std::optional<std::string>& home) {
  if (env_value && !env_value->empty()) return std::filesystem::path(*env_value);
  // An empty home counts as none. Joining onto it would give a relative path, which would be
  // resolved against the working directory.
  if (home && !home->empty()) return std::filesystem::path(*home) / ".quorvessan-world" / "agents_seed.json";
  return std::nullopt;
}

// Two failures are treated differently: an unreadable file is replaced by the built-in text, while
// readable but malformed text is not. There is no surrounding transaction, so directors written
// before a failure stay, and the next run passes over them by their marks.
asio::awaitable<Result<size_t>> seed_directors_if_absent(DirectorStore& store,
                                                         std::optional<std::filesystem::path> path) {
  // Starting from the built-in text covers both the case without a path and the case of a failed
  // read; only a successful read replaces it.
  std::string text = builtin_seed_document();
  const std::string shown = path ? path->string() : std::string("(none)");
  if (path) {
    if (auto read = read_file(*path)) {
      text = std::move(*read);
    } else {
      seed_log()->info("director seed file unreadable; using embedded seed seed_path={} error={}", shown,
                       read.error().error().joined());
    }
  }
  // The clock is read once, so all directors of one run carry the same time.
  auto directors = parse_seed(text, format_rfc3339(system_clock()->now()));
  if (!directors) {
    seed_log()->warn("director seed file malformed; skipping seed_path={} error={}", shown,
                     directors.error().joined());
    // Reported as zero inserted, not as an error, so the caller sees an ordinary result and only
    // the log tells of the malformed text.
    co_return size_t{0};
  }
  size_t inserted = 0;
  for (const auto& d : *directors) {
    // The two lookups answer different questions. The mark tells whether this slug was ever
    // seeded, even if the director is gone now; the second tells whether a director with this slug
    // exists now.
    auto seeded = co_await store.was_seeded(d.slug);
    auto existing = co_await store.get_by_slug(d.slug);
    if (!seeded || !existing) {
      seed_log()->warn("lookup before seed failed; skipping director slug={} error={}", d.slug,
                       (!seeded ? seeded.error() : existing.error()).joined());
      // Without both answers it is unknown whether the user deleted this director, so nothing is
      // written or marked. The others still get their turn, and this one is looked up again on the
      // next run.
      continue;
    }
    // Seeded but not stored means the user deleted it, and it stays deleted. Stored but not seeded
    // means it came from elsewhere, and it is kept as it is. Only a slug that is neither goes on
    // to the insert.
    if (*seeded || existing->has_value()) {
      // A director stored before seed marks existed counts as seeded from now on.
      if (!*seeded) co_await store.mark_seeded(d.slug);
      continue;
    }
    // The write comes before the mark. If the run stops between the two, the next one finds the
    // director stored and just adds the mark; in the reverse order the slug would be marked with
    // no director behind it and would be skipped from then on.
    auto written = co_await store.upsert(d);
    if (!written)
      co_return fail(std::move(written.error()).context(fmt::format("seed director slug={}", d.slug)));
    auto marked = co_await store.mark_seeded(d.slug);
    if (!marked)
      co_return fail(std::move(marked.error()).context(fmt::format("seed director slug={}", d.slug)));
    // Counts a director only once it is both stored and marked.
    ++inserted;
  }
  if (inserted > 0) seed_log()->info("seeded directors from agents_seed.json inserted={}", inserted);
  co_return inserted;
}

}  // namespace qv::gateway::director_seed
