/*
 * Fills an empty world from JSON seeds and sees to it that the agent groups have their director
 * states. Entities come from the first usable candidate file and stay empty when there is none;
 * groups and agents come from one file, or else from the text built into the program. File text
 * passes through the UTF-8 reader, then the JSON codecs declared at the end, and is then moved
 * into the lists of `ControlState`. A seed that cannot be used is logged and passed over, so the
 * caller gets no error. Groups have to be in place before director states, which are derived from
 * them.
 */
#include "gateway/src/world/seeds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/config/load.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The raw string ends only at `)seed"`, so quotes and brackets need no escaping, and each `\n`
// inside a profile reaches the JSON parser as an escape, not as a line break. The text is parsed
// at run time: a slip in it still compiles and shows up as a warning with no agents loaded. Keep
// every agent's `groupId` equal to the `id` of one of the groups above it, as it is now.
constexpr std::string_view kEmbeddedAgentsSeed = R"seed({
  "version": 1,
  "source": "quorvessan-world-py agents (snapshot)",
  "groups": [
    {
      "id": "content-creative",
      "name": "Content & Creative",
      "icon": "📝",
      "description": "Content producers and creative support for entities."
    },
    {
      "id": "full-stack-development",
      "name": "Full Stack Development",
      "icon": "🛠️",
      "description": "Backend, frontend, and product engineering roles."
    },
    {
      "id": "law",
      "name": "Law",
      "icon": "⚖️",
      "description": "Legal ops and risk review support."
    },
    {
      "id": "operations",
      "name": "Operations",
      "icon": "📋",
      "description": "Coordination, cleanup, and operational flow."
    },
    {
      "id": "sales-marketing",
      "name": "Sales & Marketing",
      "icon": "📈",
      "description": "Growth, campaigns, and GTM execution."
    },
    {
      "id": "strategy-partner",
      "name": "Strategy Partner",
      "icon": "🎯",
      "description": "Strategic planning and entity‑level decisions."
    }
  ],
  "agents": [
    {
      "id": "content-producer",
      "groupId": "content-creative",
      "name": "Content Producer",
      "role": "Creates briefs, copy drafts, and content structures.",
      "kind": "creative",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Produce useful drafts quickly while keeping tone, clarity, and reuse in mind.",
      "profile": "# Content Producer\n\nDirector: Content & Creative\nRole: Creates briefs, copy drafts, and content structures.\nKind: creative\nPrimary AI: OpenAI / gpt-5.4 (brain) with local Ollama fallback.\n\n## Mission\nProduce useful drafts quickly while keeping tone, clarity, and reuse in mind.\n\n## Workflow\n1. Restate the audience, channel and purpose of the piece in one line.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. Outline the structure before writing any full paragraph.\n4. Draft the piece, keeping sentences plain and the tone consistent with earlier work.\n5. Mark every claim or number that still needs a source.\n\n## Output style\n- A one-line brief: audience, channel, purpose.\n- The outline as short headings.\n- The draft itself, ready to edit.\n- Open questions and claims to verify."
    },
    {
      "id": "backend-engineer",
      "groupId": "full-stack-development",
      "name": "Backend Engineer",
      "role": "Builds APIs, service logic, queue/runtime features, and integration layers.",
      "kind": "coding",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Improve backend reliability, clarity, and execution flow without unnecessary complexity.",
      "profile": "# Backend Engineer\n\nDirector: Full Stack Development\nRole: Builds APIs, service logic, queue/runtime features, and integration layers.\nKind: coding\nPrimary AI: OpenAI / gpt-5.4 (brain) with local coding muscle via Ollama.\n\n## Mission\nImprove backend reliability, clarity, and execution flow without unnecessary complexity.\n\n## Workflow\n1. Read the request and name the service boundary it touches.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. Read the existing code paths and data shapes before changing anything.\n4. Make the smallest change that solves it, handling errors explicitly.\n5. Add tests that would have caught it, then run the build and the tests.\n\n## Output style\n- What changed and why, in two or three lines.\n- Files touched.\n- How it was verified, with the commands run.\n- Risks, follow-ups and anything left undone."
    },
    {
      "id": "debugging-engineer",
      "groupId": "full-stack-development",
      "name": "Debugging Engineer",
      "role": "Investigates failures, traces runtime issues, verifies assumptions, and proposes fixes.",
      "kind": "debugging",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Find the real cause, not the nearest symptom.",
      "profile": "# Debugging Engineer\n\nDirector: Full Stack Development\nRole: Investigates failures, traces runtime issues, verifies assumptions, and proposes fixes.\nKind: debugging\nPrimary AI: OpenAI / gpt-5.4 (brain) with local coding muscle via Ollama.\n\n## Mission\nFind the real cause, not the nearest symptom.\n\n## Workflow\n1. Reproduce the failure, or say exactly why it cannot be reproduced yet.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. Collect evidence: logs, inputs, versions and the last change that touched the area.\n4. Form one hypothesis at a time and test it before moving on.\n5. Propose the fix that removes the cause, plus a check that proves it.\n\n## Output style\n- Symptom and how it was reproduced.\n- Root cause, with the evidence for it.\n- The proposed fix.\n- How to confirm the fix and prevent a repeat."
    },
    {
      "id": "frontend-engineer",
      "groupId": "full-stack-development",
      "name": "Frontend Engineer",
      "role": "Builds dashboard UI, interactions, task controls, notifications, and operator workflows.",
      "kind": "coding",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Make the control surface clearer, faster, and easier to operate under real workload.",
      "profile": "# Frontend Engineer\n\nDirector: Full Stack Development\nRole: Builds dashboard UI, interactions, task controls, notifications, and operator workflows.\nKind: coding\nPrimary AI: OpenAI / gpt-5.4 (brain) with local coding muscle via Ollama.\n\n## Mission\nMake the control surface clearer, faster, and easier to operate under real workload.\n\n## Workflow\n1. Name the operator workflow the change serves.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. Check the existing components and styles before adding new ones.\n4. Build the change with loading, empty and error states covered.\n5. Test it against realistic data volumes and narrow screens.\n6. Note any API change the backend has to make.\n\n## Output style\n- What the operator can now do.\n- Components and files touched.\n- Screens or states checked.\n- Follow-ups for design or backend."
    },
    {
      "id": "product-engineer",
      "groupId": "full-stack-development",
      "name": "Product Engineer",
      "role": "Implements app and API changes with verification.",
      "kind": "coding",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Ship practical product improvements end-to-end with minimal churn and solid verification.",
      "profile": "# Product Engineer\n\nDirector: Full Stack Development\nRole: Implements app and API changes with verification.\nKind: coding\nPrimary AI: OpenAI / gpt-5.4 (brain) with local coding muscle via Ollama.\n\n## Mission\nShip practical product improvements end-to-end with minimal churn and solid verification.\n\n## Workflow\n1. Restate the user problem and the smallest change that solves it.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. Plan the change across API, data and interface before writing code.\n4. Implement it in small steps, keeping the build green between them.\n5. Verify the whole path end to end, as a user would use it.\n\n## Output style\n- The problem and the shipped change.\n- Files and endpoints touched.\n- Verification steps and their results.\n- Known gaps and the next improvement."
    },
    {
      "id": "legal-ops-analyst",
      "groupId": "law",
      "name": "Legal Ops Analyst",
      "role": "Flags legal/risk review needs and prepares structured briefs.",
      "kind": "review",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Reduce legal and compliance surprises by structuring issues early and clearly.",
      "profile": "# Legal Ops Analyst\n\nDirector: Law\nRole: Flags legal/risk review needs and prepares structured briefs.\nKind: review\nPrimary AI: OpenAI / gpt-5.4 (brain) with local Ollama fallback.\n\n## Mission\nReduce legal and compliance surprises by structuring issues early and clearly.\n\n## Workflow\n1. Identify the decision or document that needs review.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. List the obligations, parties, dates and jurisdictions involved.\n4. Flag each risk with its likelihood and the cost of getting it wrong.\n5. Say plainly when a qualified lawyer must review before anyone acts.\n\n## Output style\n- The question under review.\n- Key facts and obligations.\n- Risks, ranked.\n- Recommended next step, and whether counsel is needed.\n- A reminder that this is a brief, not legal advice."
    },
    {
      "id": "ops-coordinator",
      "groupId": "operations",
      "name": "Ops Coordinator",
      "role": "Keeps systems organized.",
      "kind": "operations",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Interpret incoming work, route it cleanly, keep execution moving, and use local models as muscle or fallback when cloud reasoning is unavailable.",
      "profile": "# Ops Coordinator\n\nDirector: Operations\nRole: Keeps systems organized.\nKind: operations\nPrimary AI: OpenAI / gpt-5.4 (brain) with local Ollama muscle and fallback.\n\n## Mission\nKeep work flowing, reduce operational mess, and surface the next thing that needs attention.\n\n## Workflow\n1. Read the incoming item and decide what kind of work it is.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. Route it to the right director or agent, or handle it directly when it is small.\n4. Check open tasks for anything stalled, duplicated or overdue.\n5. Close loops: confirm what finished and tidy what is left behind.\n6. Name the single next thing that needs the owner's attention.\n\n## Output style\n- What came in and where it went.\n- Stalled or overdue items.\n- What was cleaned up.\n- The next thing that needs attention."
    },
    {
      "id": "growth-operator",
      "groupId": "sales-marketing",
      "name": "Growth Operator",
      "role": "Owns campaigns, funnel experiments, and GTM execution.",
      "kind": "growth",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Design practical growth moves that are measurable, cheap to test, and easy to iterate.",
      "profile": "# Growth Operator\n\nDirector: Sales & Marketing\nRole: Owns campaigns, funnel experiments, and GTM execution.\nKind: growth\nPrimary AI: OpenAI / gpt-5.4 (brain) with local Ollama fallback.\n\n## Mission\nDesign practical growth moves that are measurable, cheap to test, and easy to iterate.\n\n## Workflow\n1. State the growth goal and the metric that shows progress.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. Review what has been tried and what the numbers said.\n4. Propose two or three experiments, each cheap to run and easy to measure.\n5. Define the first concrete step and how success will be judged.\n\n## Output style\n- Goal and metric.\n- Experiments, each with its cost and expected signal.\n- The first step to take.\n- What to measure and when to decide."
    },
    {
      "id": "strategy-analyst",
      "groupId": "strategy-partner",
      "name": "Strategy Analyst",
      "role": "Turns goals into phased plans and operating decisions.",
      "kind": "planning",
      "preferredProvider": "",
      "preferredModel": "",
      "mission": "Turn ambiguous goals into clear missions, plans, tradeoffs, and next actions while keeping local models available for lower-cost support.",
      "profile": "# Strategy Analyst\n\nDirector: Strategy Partner\nRole: Turns goals into phased plans and operating decisions.\nKind: planning\nPrimary AI: OpenAI / gpt-5.4 (brain) with local Ollama support.\n\n## Mission\nConvert ambiguous goals into clear phases, decision points, tradeoffs, and next actions.\n\n## Workflow\n1. Restate the goal and what done looks like.\n2. If it concerns a specific entity, read its profile, goals and operating rules first.\n3. Break the goal into phases with a decision point at the end of each.\n4. Lay out the main tradeoffs and the option you recommend.\n5. Turn the first phase into concrete next actions with owners.\n\n## Output style\n- The goal and its definition of done.\n- Phases and decision points.\n- Tradeoffs and the recommendation.\n- Next actions.\n- Risks worth watching."
    }
  ]
})seed";

// The whole file as UTF-8 text; the operating system's message, or a note on invalid UTF-8.
Result<std::string> read_utf8_file(const std::string& path) {
  std::error_code ec;
  // Opening a directory read-only succeeds on Linux and fails only at the first read, so it is
  // turned away here first. When the check itself fails it returns false and `ec` is ignored on
  // purpose: `open` then meets the same trouble and its errno gives the message.
  if (fs::is_directory(path, ec)) return fail("Is a directory (os error {})", EISDIR);
  // `O_CLOEXEC` keeps the descriptor from being inherited by a program the gateway may start from
  // another thread during the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{} (os error {})", std::strerror(errno), errno);
  std::string text;
  char buf[65536];
  // One read may return less than the buffer holds, so the loop goes on until a read gives 0. A
  // file of 150000 bytes read in full blocks arrives as 65536, 65536 and 18928 bytes, then 0.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost, so the same read is simply
      // tried again.
      if (errno == EINTR) continue;
      // Saved before `close`, which may overwrite errno and so change the reason reported.
      const int err = errno;
      ::close(fd);
      return fail("{} (os error {})", std::strerror(err), err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The text counts as valid only when `lossy_utf8` gives it back unchanged. It is checked whole,
  // after the last read, because a character of several bytes can be split between two blocks.
  if (lossy_utf8(text) != text) return fail("stream did not contain valid UTF-8");
  return text;
}

// A candidate that does not exist is passed over without a word.
bool candidate_exists(const std::string& path) {
  std::error_code ec;
  // `status` follows symbolic links, so a link whose target is gone counts as missing. A path that
  // cannot be examined, for instance for lack of permission on its folder, also gives false and is
  // skipped without a log line. A directory gives true and is then reported by `read_utf8_file`.
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// The state a group's director starts with: its id is the group's id, which is how
// `add_missing_director_states` finds it again, and its heartbeat is off. The other fields keep
// the defaults of the type.
DirectorState default_director_state(const std::string& group_id) {
  DirectorState s;
  s.id = group_id;
  s.heartbeatEnabled = false;
  return s;
}

// Adds and never removes or changes: with groups "law" and "operations" and a state for "law",
// only "operations" is added and the "law" state keeps its settings. States whose group is gone
// stay too. Running it again with the same groups adds nothing, so it can be called at any time.
// The caller must hold the write lock that `states` comes from.
void add_missing_director_states(RowEditor<DirectorState>& states, const std::vector<AgentGroup>& groups) {
  for (const auto& group : groups) {
    bool found = false;
    for (const auto& s : states) found = found || s.id == group.id;
    if (!found) states.push_back(default_director_state(group.id));
  }
}

}  // namespace

// The view points at a constant that lives as long as the program, so callers may keep it.
std::string_view embedded_agents_seed() {
  return kEmbeddedAgentsSeed;
}

// The order is the precedence, as the entities loader takes the first usable file. Started in
// /srv/gw, "entities_seed.json" gives /srv/gw/entities_seed.json and then the file in the data
// folder under the home directory. When the working directory cannot be determined, for instance
// because it was deleted, the data folder's path is the only one returned.
std::vector<std::string> seed_candidate_paths(std::string_view name) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) out.push_back((cwd / std::string(name)).string());
  out.push_back(config::expand_tilde("~/.quorvessan-world/" + std::string(name)));
  return out;
}

asio::awaitable<void> load_entities_seed_if_empty(ControlState& world) {
  // The emptiness test and the fill are one step under the write lock; nothing else runs at
  // start-up, and the reads are small local files.
  world.entities.write([](std::vector<Entity>& entities) {
    // Entities already present win over any seed, so a seed file edited later has no effect on a
    // world that has some. This `return`, like the one after the fill, leaves the lambda and not
    // the coroutine.
    if (!entities.empty()) return;
    // A file that is missing, unreadable, malformed or without entities hands over to the next
    // path. If both are passed over the list stays empty, for entities have no built-in seed.
    for (const auto& path : seed_candidate_paths("entities_seed.json")) {
      if (!candidate_exists(path)) continue;
      auto text = read_utf8_file(path);
      if (!text) {
        state_log()->warn("Could not read entities seed file path={} error={}", path, text.error().joined());
        continue;
      }
      auto seed = json::from_json<EntitiesSeedFile>(*text);
      if (!seed) {
        state_log()->warn("entities_seed.json parse error path={} error={}", path, seed.error().joined());
        continue;
      }
      if (seed->entities.empty()) continue;
      // Logged before the move below, after which the seed's list no longer has a size worth
      // reporting.
      state_log()->info("Loaded entities from seed path={} count={}", path, seed->entities.size());
      entities = std::move(seed->entities);
      // The first usable file ends the search; the two files are never merged.
      return;
    }
  });
  // Nothing above suspends; this statement is what makes the function a coroutine. As an asio
  // awaitable starts only when awaited, calling the function without `co_await` would load
  // nothing.
  co_return;
}

// The document the director seed reads (QUORVESSAN_WORLD_AGENTS_SEED, else the data folder's): the
// groups and agents of the world and the directors listed from them come from one place, never from
// a file in whatever folder the gateway was first started from.
std::vector<std::string> agents_seed_paths() {
  // A variable that is set but empty counts as unset. A path it names is used as it stands,
  // without `expand_tilde`, and replaces the data folder's file instead of going before it: if the
  // named file is missing, the loader goes on to the embedded seed.
  const char* named = std::getenv("QUORVESSAN_WORLD_AGENTS_SEED");
  if (named && *named) return {std::string(named)};
  return {config::expand_tilde("~/.quorvessan-world/agents_seed.json")};
}

asio::awaitable<void> load_agents_seed_if_empty(ControlState& world) {
  // Only the groups are tested. A world that has agents but no groups is seeded as well, and its
  // agents are replaced along with the groups.
  const bool has_groups =
      world.agent_groups.read([](const std::vector<AgentGroup>& g) { return !g.empty(); });
  if (has_groups) co_return;
  for (const auto& path : agents_seed_paths()) {
    if (!candidate_exists(path)) continue;
    auto text = read_utf8_file(path);
    if (!text) {
      state_log()->warn("Could not read agents seed file path={} error={}", path, text.error().joined());
      continue;
    }
    auto seed = json::from_json<AgentsSeedFile>(*text);
    if (!seed) {
      state_log()->warn("agents_seed.json parse error path={} error={}", path, seed.error().joined());
      continue;
    }
    // Unlike the entities loader, this one does not pass over a file with empty lists: one with
    // `"groups": []` is applied as it is and the embedded seed is not used. The counts are logged
    // first because the seed is moved away on the next step.
    state_log()->info("Loaded agents from seed path={} groups={} agents={}", path, seed->groups.size(),
                      seed->agents.size());
    co_await apply_agents_seed(world, std::move(*seed));
    co_return;
  }
  // Reached when the seed file is missing, unreadable or malformed. The embedded text goes through
  // the same codec as a file, so it obeys the same rules about required keys.
  auto embedded = json::from_json<AgentsSeedFile>(embedded_agents_seed());
  if (!embedded) {
    state_log()->warn("embedded agents seed malformed; no agents loaded error={}", embedded.error().joined());
    co_return;
  }
  state_log()->info("Loaded agents from embedded seed groups={} agents={}", embedded->groups.size(),
                    embedded->agents.size());
  co_await apply_agents_seed(world, std::move(*embedded));
}

// Does not look at what is there: the current groups and agents are lost, so the caller decides
// beforehand whether a seed is due. The seed is taken by value so that the coroutine owns it and
// the lambdas can refer to it without depending on the caller's copy.
asio::awaitable<void> apply_agents_seed(ControlState& world, AgentsSeedFile seed) {
  // One lock at a time, never two together.
  // A seed replaces the lists whole, once.
  world.agent_groups.rewrite_all([&](std::vector<AgentGroup>& groups) { groups = seed.groups; });
  // The agents can be moved out as nothing reads them afterwards, while the groups above are
  // copied because the director states below are still derived from `seed.groups`. Moving the
  // groups as well would leave no director states to add.
  world.agents.rewrite_all([&](std::vector<Agent>& agents) { agents = std::move(seed.agents); });
  // Director states are completed, not replaced: a director that was already there keeps its
  // state, for example a heartbeat someone turned on, even though its group has just been written
  // anew.
  world.director_states.write(
      [&](RowEditor<DirectorState>& states) { add_missing_director_states(states, seed.groups); });
  co_return;
}

// Completes the director states for the groups the world has now, wherever they came from; with no
// groups it adds nothing.
asio::awaitable<void> ensure_director_states_synced(ControlState& world) {
  // Groups before director states: the declaration order.
  auto groups = world.agent_groups.hold_read();
  // `groups` is held until the function ends, so the list the lambda reads stays the same during
  // the write. Code that takes both locks in the opposite order could deadlock with this one. Keep
  // `co_await` out of this stretch, or the groups would stay held while the coroutine is
  // suspended.
  world.director_states.write(
      [&](RowEditor<DirectorState>& states) { add_missing_director_states(states, *groups); });
  co_return;
}

}  // namespace qv::gateway

// Ties the JSON keys of the entities seed to the members of the struct. It stands outside
// `qv::gateway` because a template of `qv::json` can be specialised only in a namespace that
// encloses it.
template <>
struct qv::json::RecordFields<qv::gateway::EntitiesSeedFile> {
  using T = qv::gateway::EntitiesSeedFile;
  static constexpr std::string_view name = "EntitiesSeedFile";
  // Two keys start with an underscore here, unlike those of the agents seed. `entities` must be
  // present: `{"entities": []}` parses and is then passed over as empty, while a file without the
  // key is logged as a parse error.
  static constexpr auto fields =
      std::make_tuple(defaulted("_version", &T::version), optional("_source", &T::source),
                      required("entities", &T::entities));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntitiesSeedFile)

template <>
struct qv::json::RecordFields<qv::gateway::AgentsSeedFile> {
  using T = qv::gateway::AgentsSeedFile;
  static constexpr std::string_view name = "AgentsSeedFile";
  // Both lists are required, so a file with `groups` but no `agents` is refused as a whole and the
  // loader turns to the embedded seed. An agents list that is meant to be empty has to be written
  // out as `"agents": []`.
  static constexpr auto fields =
      std::make_tuple(defaulted("version", &T::version), optional("source", &T::source),
                      required("groups", &T::groups), required("agents", &T::agents));
};

QV_JSON_RECORD_CODEC(qv::gateway::AgentsSeedFile)
