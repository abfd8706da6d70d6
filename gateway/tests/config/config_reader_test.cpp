// Each table of the configuration file, one TOML snippet per row: what loads, what is defaulted with
// which warning, and what makes the whole file fail.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/src/config/load.hpp"
#include "gateway/tests/fixtures/config/test_support.hpp"

namespace qv::gateway::config {
namespace {

using test::fake_env;
using test::TempDir;

// One row of a table, filled by position, so a new member belongs at the end or each row shifts.
// The defaults let a row stop early. If error_parts has entries, run() looks at nothing after it;
// otherwise the file must load and the remaining members say what came out of it.
struct Case {
  std::string name;
  std::string toml;
  // Non-empty: loading fails and the rendered error holds each part.
  std::vector<std::string> error_parts{};
  // When set: exactly these warnings, leaving out the missing-section ones.
  std::optional<std::vector<std::string>> warnings{};
  // Left empty when the row has nothing to say about the values; run() tests for that before
  // calling it.
  std::function<void(const AppConfig&)> check{};
  std::vector<std::string> errors{};   // messages logged at error level
  std::vector<std::string> refused{};  // settings refused (start-up stops)
};

// Snippets usually hold one table, and the absent ones would each add a warning. Dropping them by
// their ending keeps the rows short.
std::vector<std::string> without_sections(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& w : all) {
    // "Missing `agents` section; using defaults" goes, while "Missing `gateway.port` in config;
    // using default 18800" stays, because it ends differently.
    if (!w.ends_with(" section; using defaults")) out.push_back(w);
  }
  return out;
}

// The text must parse, because the result is dereferenced without a check. It is meant for
// constants in the expected values, not for input under test.
IpNetwork net(const char* text) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  return *parse_ip_network(text);
}

// Rows for [gateway] and the tables inside it. Port and bind warn when they are left out, so rows
// about something else set both ("port = 1", "bind = \"b\"") to keep the expected list down to
// their own subject.
std::vector<Case> gateway_cases() {
  return {
      {"only bind: port defaulted with one warning",
       "[gateway]\nbind = \"0.0.0.0\"\n",
       {},
       std::vector<std::string>{"Missing `gateway.port` in config; using default 18800"},
       [](const AppConfig& c) {
         // The port comes from the default and the address from the file; the single expected
         // warning shows that a key which is written brings none.
         EXPECT_EQ(c.port, 18800);
         EXPECT_EQ(c.bind, "0.0.0.0");
       }},
      {"only port: bind defaulted with one warning",
       "[gateway]\nport = 9000\n",
       {},
       std::vector<std::string>{"Missing `gateway.bind` in config; using default 127.0.0.1"},
       [](const AppConfig& c) { EXPECT_EQ(c.port, 9000); }},
      {"quoted port fails",
       "[gateway]\nport = \"9000\"\nbind = \"x\"\n",
       {"Failed to parse configuration file", "gateway.port: invalid type: string \"9000\", expected u16",
        "at line 2 column 8"}},
      {"port 70000 fails",
       "[gateway]\nport = 70000\n",
       {"gateway.port: invalid value: integer `70000`, expected u16"}},
      {"port -1 fails", "[gateway]\nport = -1\n", {"invalid value: integer `-1`, expected u16"}},
      {"port as float fails",
       "[gateway]\nport = 80.0\n",
       {"invalid type: floating point `80.0`, expected u16"}},
      {"unknown keys are skipped and named with their line, keys are case-sensitive",
       "[gateway]\nPort = 1\nport = 2\nbind = \"b\"\nextra = { deep = [1, \"x\"] }\n",
       {},
       std::vector<std::string>{
           "Unknown key `gateway.Port` at line 2: nothing reads it; check its spelling",
           "Unknown table `gateway.extra` at line 5: nothing reads it or the keys in it; "
           "check its spelling"},
       [](const AppConfig& c) { EXPECT_EQ(c.port, 2); }},
      {"trusted proxies: network, host, blank skipped, word warned",
       "[gateway]\nport = 1\nbind = \"b\"\ntrusted_proxies = [\"10.0.0.0/8\", \" 192.168.1.5 \", \"\", "
       "\"proxy\", "
       "\"::1\"]\n",
       {},
       std::vector<std::string>{"`gateway.trusted_proxies[3]` = \"proxy\" at line 4 is no address or network "
                                "(e.g. \"10.0.0.0/8\"): it is ignored"},
       [](const AppConfig& c) {
         // Entries are trimmed, and a host without a prefix length becomes a network of one
         // address: /32 for IPv4, /128 for IPv6. The blank entry is skipped silently but still
         // counts as a position, which is why the warning calls "proxy" number 3, counted from 0.
         EXPECT_EQ(c.trusted_proxies,
                   (std::vector<IpNetwork>{net("10.0.0.0/8"), net("192.168.1.5/32"), net("::1/128")}));
       }},
      {"empty trusted proxies",
       "[gateway]\nport = 1\nbind = \"b\"\ntrusted_proxies = []\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_TRUE(c.trusted_proxies.empty()); }},
      {"trusted proxies as a string fails",
       "[gateway]\ntrusted_proxies = \"10.0.0.0/8\"\n",
       {"gateway.trusted_proxies: invalid type: string \"10.0.0.0/8\", expected a sequence"}},
      {"a non-string proxy fails on that element",
       "[gateway]\ntrusted_proxies = [\"10.0.0.1\", 7]\n",
       {"gateway.trusted_proxies[1]: invalid type: integer `7`, expected a string"}},
      {"empty auth table: off, no provider, no warning",
       "[gateway]\nport = 1\nbind = \"b\"\n[gateway.auth]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // An empty [gateway.auth] is the same as none: both ways of identifying callers stay off
         // and nothing is warned of.
         EXPECT_FALSE(c.static_principals);
         EXPECT_FALSE(c.external_identity);
       }},
      {"static principals as a word fails",
       "[gateway.auth]\nstatic_principals = \"yes\"\n",
       {"gateway.auth.static_principals: invalid type: string \"yes\", expected a boolean"}},
      {"external issuer trimmed, trailing slashes dropped from the JWKS default",
       "[gateway]\nport = 1\nbind = \"b\"\n[gateway.auth.external]\nissuer = \"  https://id.example.com//  "
       "\"\n"
       "audience = \" aud \"\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // Fatal, because the lines below read through the optional.
         ASSERT_TRUE(c.external_identity);
         // Only the surrounding spaces are removed. The two trailing slashes are part of the
         // issuer's name and stay.
         EXPECT_EQ(c.external_identity->issuer, "https://id.example.com//");
         // The audience is kept as written, spaces included, unlike the issuer.
         EXPECT_EQ(c.external_identity->audience, " aud ");
         EXPECT_EQ(c.external_identity->jwks_url, "https://id.example.com/.well-known/jwks.json");
       }},
      {"external JWKS URL as written",
       "[gateway.auth.external]\nissuer = \"i\"\naudience = \"a\"\njwks_url = \" u \"\n",
       {},
       std::nullopt,
       [](const AppConfig& c) { EXPECT_EQ(c.external_identity->jwks_url, " u "); }},
      {"external issuer without audience stays disabled with an error",
       "[gateway]\nport = 1\nbind = \"b\"\n[gateway.auth.external]\nissuer = \"https://id.example.com\"\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_FALSE(c.external_identity); },
       {"[gateway.auth.external] has no audience; any token this issuer signs would be accepted, so external "
        "identity stays disabled until `audience` is set"}},
      {"blank issuer configures nothing and says nothing",
       "[gateway]\nport = 1\nbind = \"b\"\n[gateway.auth.external]\nissuer = \"   \"\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_FALSE(c.external_identity); }},
      {"auth header alone makes gateway present with port and bind missing",
       "[gateway.auth]\nstatic_principals = true\n",
       {},
       std::vector<std::string>{"Missing `gateway.port` in config; using default 18800",
                                "Missing `gateway.bind` in config; using default 127.0.0.1"},
       [](const AppConfig& c) { EXPECT_TRUE(c.static_principals); }},
      {"connection limits default quietly",
       "[gateway]\nport = 1\nbind = \"b\"\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // These four are optional in the full sense: they take their defaults without a warning,
         // which the empty expected list proves. Port and bind do not behave that way.
         EXPECT_EQ(c.header_timeout_secs, 15u);
         EXPECT_EQ(c.body_timeout_secs, 60u);
         EXPECT_EQ(c.idle_timeout_secs, 75u);
         EXPECT_EQ(c.max_connections, 512u);
       }},
      {"connection limits as written",
       "[gateway]\nport = 1\nbind = \"b\"\nheader_timeout_secs = 2\nbody_timeout_secs = 3\nidle_timeout_secs "
       "= 4\n"
       "max_connections = 5\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // Four different numbers, so that two fields swapped in the reader would show.
         EXPECT_EQ(c.header_timeout_secs, 2u);
         EXPECT_EQ(c.body_timeout_secs, 3u);
         EXPECT_EQ(c.idle_timeout_secs, 4u);
         EXPECT_EQ(c.max_connections, 5u);
       }},
      // A zero cuts every connection off at once, or admits none: refused, and start-up stops.
      {"a zero connection limit is refused naming the key and its line",
       "[gateway]\nport = 1\nbind = \"b\"\nheader_timeout_secs = 0\nbody_timeout_secs = 0\nidle_timeout_secs "
       "= 0\n"
       "max_connections = 0\n",
       {},
       std::vector<std::string>{},
       {},
       {},
       {"`gateway.header_timeout_secs` = 0 at line 4 is refused: it must be at least 1 (left out, it is 15)",
        "`gateway.body_timeout_secs` = 0 at line 5 is refused: it must be at least 1 (left out, it is 60)",
        "`gateway.idle_timeout_secs` = 0 at line 6 is refused: it must be at least 1 (left out, it is 75)",
        "`gateway.max_connections` = 0 at line 7 is refused: it must be at least 1 (left out, it is 512)"}},
      {"a negative time-out fails",
       "[gateway]\nheader_timeout_secs = -1\n",
       {"gateway.header_timeout_secs: invalid value: integer `-1`, expected u32"}},
      {"gateway as a string fails",
       "gateway = \"x\"\n",
       {"gateway: invalid type: string \"x\", expected struct GatewaySection"}},
      {"gateway positional with three values fails",
       "gateway = [9000, \"b\", \"n\"]\n",
       {"gateway: invalid length 3, expected struct GatewaySection with 6 elements"}},
      {"gateway positional with four values loads",
       "gateway = [9000, \"0.0.0.0\", \"/srv/notes\", \"/srv/projects\"]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // In the array form values go to fields by position: port, address, notes folder,
         // projects folder. Four of the six are enough, while three fail with the length error in
         // the row above.
         EXPECT_EQ(c.port, 9000);
         EXPECT_EQ(c.bind, "0.0.0.0");
         EXPECT_EQ(c.notes_root, "/srv/notes");
         EXPECT_EQ(c.projects_root, "/srv/projects");
         // The fifth and sixth positions were not given, so the proxies stay at their default, an
         // empty list.
         EXPECT_TRUE(c.trusted_proxies.empty());
       }},
      {"gateway as inline table and dotted keys read alike",
       "gateway = { port = 7, bind = \"b\", auth.static_principals = true }\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // The dotted key inside the inline table reaches the same field as a [gateway.auth]
         // header would, and port and bind count as present.
         EXPECT_EQ(c.port, 7);
         EXPECT_TRUE(c.static_principals);
       }},
      {"the first error in document order is reported",
       "[gateway]\ntrusted_proxies = 1\nbind = 2\n",
       {"gateway.trusted_proxies: invalid type: integer `1`, expected a sequence"}},
      {"first error across tables in document order",
       "[telemetry]\nlog_level = 1\n[agents.defaults]\nmodel = 2\n",
       {"telemetry.log_level: invalid type: integer `1`, expected a string"}},
  };
}

// Rows for the tables about storage, missions, notifications, credentials, telemetry and plugins.
// Several use the array form, where the length rules differ from table to table: plugins rejects
// an empty array, and notifications loads with its single value.
std::vector<Case> service_cases() {
  return {
      {"memory with backend only: four warnings, none for the login",
       "[memory]\nbackend = \"surreal\"\n",
       {},
       std::vector<std::string>{
           "Missing `memory.surreal_url` in config; using default surrealkv://~/.quorvessan-world/db",
           "Missing `memory.surreal_ns` in config; using default quorvessan-world",
           "Missing `memory.surreal_db` in config; using default main",
           "Missing `memory.vector_search` in config; using default true"},
       [](const AppConfig& c) {
         // The login has no default and its absence is not warned of: both fields stay unset,
         // while the four other absent keys are each named.
         EXPECT_FALSE(c.surreal_user);
         EXPECT_FALSE(c.surreal_pass);
       }},
      {"memory keys, db_path named as not read, local fallback login configurable",
       "[memory]\nbackend = \"b\"\ndb_path = 5\nsurreal_url = \"postgres://db/x\"\nsurreal_ns = "
       "\"n\"\nsurreal_db = "
       "\"d\"\nsurreal_user = \"u\"\nsurreal_pass = \"p\"\nvector_search = false\nlocal_fallback_user = "
       "\"lu\"\n"
       "local_fallback_pass = \"lp\"\n",
       {},
       std::vector<std::string>{
           "`memory.db_path` at line 3 is not read: the database's place is `memory.surreal_url`; remove the "
           "line",
           "`memory.backend` = \"b\" at line 2 is not used: the database (`memory.surreal_url`) is the only "
           "memory backend; write \"surreal\" or remove the line"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.surreal_url, "postgres://db/x");
         EXPECT_EQ(c.surreal_user, "u");
         EXPECT_EQ(c.surreal_pass, "p");
         EXPECT_FALSE(c.vector_search);
         // The fallback login has keys of its own and does not follow surreal_user and
         // surreal_pass, hence the different values here.
         EXPECT_EQ(c.local_fallback_user, "lu");
         EXPECT_EQ(c.local_fallback_pass, "lp");
       }},
      {"vector_search as a string fails",
       "[memory]\nvector_search = \"no\"\n",
       {"memory.vector_search: invalid type: string \"no\", expected a boolean"}},
      {"memory as a date-time reads as an empty table",
       "memory = 1979-05-27\n",
       {},
       std::vector<std::string>{
           "Missing `memory.backend` in config; using default surreal",
           "Missing `memory.surreal_url` in config; using default surrealkv://~/.quorvessan-world/db",
           "Missing `memory.surreal_ns` in config; using default quorvessan-world",
           "Missing `memory.surreal_db` in config; using default main",
           "Missing `memory.vector_search` in config; using default true"}},
      {"empty missions and notifications warn per key",
       "[missions]\n[notifications]\n",
       {},
       std::vector<std::string>{
           "Missing `missions.starter_task_auto_queueing_enabled` in config; using default true",
           "Missing `missions.followup_task_proposal_enabled` in config; using default true",
           "Missing `missions.followup_auto_create_enabled` in config; using default true",
           "Missing `missions.default_review_cadence_hours` in config; using default 24",
           "Missing `notifications.mobile_push` in config; using default false"}},
      {"review cadence -1 fails",
       "[missions]\ndefault_review_cadence_hours = -1\n",
       {"missions.default_review_cadence_hours: invalid value: integer `-1`, expected u32"}},
      {"review cadence 24.5 fails",
       "[missions]\ndefault_review_cadence_hours = 24.5\n",
       {"invalid type: floating point `24.5`, expected u32"}},
      {"review cadence above u32 fails",
       "[missions]\ndefault_review_cadence_hours = 4294967296\n",
       {"invalid value: integer `4294967296`, expected u32"}},
      {"review cadence bounds load",
       "missions = [false, false, false, 4294967295]\nnotifications = [true]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // 4294967295 is the largest value 32 bits without a sign can hold. The row above takes
         // 4294967296, one more, and fails instead of wrapping round to 0.
         EXPECT_EQ(c.default_review_cadence_hours, 4294967295u);
         // The array form fills the three switches first and the hours fourth. The switches
         // default to true, so false here proves that the array was read.
         EXPECT_FALSE(c.starter_task_auto_queueing_enabled);
         EXPECT_TRUE(c.mobile_push);
       }},
      {"orchestrator run cap absent keeps 4 quietly",
       "[missions]\nstarter_task_auto_queueing_enabled = true\nfollowup_task_proposal_enabled = true\n"
       "followup_auto_create_enabled = true\ndefault_review_cadence_hours = 24\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_EQ(c.max_concurrent_orchestrator_runs, 4u); }},
      {"orchestrator run cap set",
       "[missions]\nstarter_task_auto_queueing_enabled = true\nfollowup_task_proposal_enabled = true\n"
       "followup_auto_create_enabled = true\ndefault_review_cadence_hours = "
       "24\nmax_concurrent_orchestrator_runs = 9\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_EQ(c.max_concurrent_orchestrator_runs, 9u); }},
      // Zero would stop every director for good.
      {"orchestrator run cap zero is refused",
       "[missions]\nmax_concurrent_orchestrator_runs = 0\n",
       {},
       std::nullopt,
       {},
       {},
       {"`missions.max_concurrent_orchestrator_runs` = 0 at line 2 is refused: it must be at least 1 (left "
        "out, it is "
        "4)"}},
      {"mobile_push as a string fails",
       "[notifications]\nmobile_push = \"true\"\n",
       {"notifications.mobile_push: invalid type: string \"true\", expected a boolean"}},
      {"credentials backend kept exactly; vault path expanded",
       "[credentials]\nbackend = \" Keyring\"\nvault_path = \"~/vaults/me.json\"\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // The name is neither trimmed nor changed in case, so " Keyring" arrives with its space
         // and capital letter.
         EXPECT_EQ(c.credentials_backend, " Keyring");
         // The path is expanded during loading, with the HOME that run() supplies. Other paths,
         // such as host.run_roots and the database URL, keep their "~/" in the loaded
         // configuration.
         EXPECT_EQ(c.vault_path, "/home/tester/vaults/me.json");
       }},
      {"telemetry as a string fails",
       "telemetry = \"debug\"\n",
       {"telemetry: invalid type: string \"debug\", expected struct TelemetrySection"}},
      {"plugins as an empty array fails",
       "plugins = []\n",
       {"plugins: invalid length 0, expected struct PluginsSection with 1 element"}},
      {"telemetry level and plugins",
       "[telemetry]\nlog_level = \"debug,server=trace\"\n[plugins]\nwasm_sandbox = false\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // The level is an unparsed filter text: "debug,server=trace" goes through whole, and no
         // row checks its words.
         EXPECT_EQ(c.log_level, "debug,server=trace");
         EXPECT_FALSE(c.wasm_sandbox);
       }},
  };
}

// Rows for [agents], [llm], [policy] and [host]. For [llm] they mainly settle who wins:
// [llm.default] over the direct keys, and a provider's own entry over what it would inherit from
// them.
std::vector<Case> agents_llm_policy_cases() {
  return {
      {"agent entry with only id",
       "[[agents.list]]\nid = \"a\"\n",
       {},
       std::nullopt,
       [](const AppConfig& c) {
         // Fatal, because the next line indexes the list.
         ASSERT_EQ(c.agent_list.size(), 1u);
         // Compares the whole entry, so each field other than the id must still have its default
         // value.
         EXPECT_EQ(c.agent_list[0], AgentListEntry{.id = "a"});
       }},
      {"two agent entries keep file order",
       "[[agents.list]]\nid = \"b\"\nname = \"B\"\n[[agents.list]]\nid = \"a\"\n",
       {},
       std::nullopt,
       [](const AppConfig& c) {
         // The ids are written as "b" and then "a", so a reader that sorted them would fail here.
         ASSERT_EQ(c.agent_list.size(), 2u);
         EXPECT_EQ(c.agent_list[0].id, "b");
         EXPECT_EQ(c.agent_list[0].name, "B");
         EXPECT_EQ(c.agent_list[1].id, "a");
       }},
      {"agent entry without id fails",
       "[[agents.list]]\nname = \"x\"\n",
       {"agents.list[0]: missing field `id`"}},
      {"agent entry as an empty inline table fails", "[agents]\nlist = [{}]\n", {"missing field `id`"}},
      {"agent list written as a single table fails",
       "[agents.list]\nid = \"a\"\n",
       {"agents.list: invalid type: map, expected a sequence"}},
      {"max_concurrent -1 fails",
       "[agents.defaults]\nmax_concurrent = -1\n",
       {"agents.defaults.max_concurrent: invalid value: integer `-1`, expected usize"}},
      {"max_concurrent 4.0 fails",
       "[agents.defaults]\nmax_concurrent = 4.0\n",
       {"invalid type: floating point `4.0`, expected usize"}},
      {"max_concurrent \"4\" fails",
       "[agents.defaults]\nmax_concurrent = \"4\"\n",
       {"invalid type: string \"4\", expected usize"}},
      {"agent defaults, zero accepted",
       "[agents.defaults]\nmodel = \"m\"\nmax_concurrent = 0\n[agents.defaults.subagents]\nmax_concurrent = "
       "2\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         EXPECT_EQ(c.agent_default_model, "m");
         // Zero is accepted for this limit without a warning or refusal. It is not a general rule:
         // max_tool_turns and max_concurrent_orchestrator_runs refuse it.
         EXPECT_EQ(c.agent_max_concurrent, 0u);
         EXPECT_EQ(c.subagent_max_concurrent, 2u);
         // The snippet does not set the turn limit; 40 is filled in and the expected list of
         // warnings stays empty.
         EXPECT_EQ(c.agent_max_tool_turns, 40u);
       }},
      {"agent run turn cap",
       "[agents.defaults]\nmodel = \"m\"\nmax_concurrent = 1\nmax_tool_turns = 7\n"
       "[agents.defaults.subagents]\nmax_concurrent = 2\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_EQ(c.agent_max_tool_turns, 7u); }},
      {"agent run turn cap -1 fails",
       "[agents.defaults]\nmax_tool_turns = -1\n",
       {"agents.defaults.max_tool_turns: invalid value: integer `-1`, expected usize"}},
      {"agents without defaults warns for the table", "[agents]\n", {}, std::nullopt},
      {"subagents positional",
       "[agents.defaults]\nmodel = \"m\"\nmax_concurrent = 1\nsubagents = [8]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_EQ(c.subagent_max_concurrent, 8u); }},
      {"subagents as an empty array fails",
       "[agents.defaults]\nsubagents = []\n",
       {"agents.defaults.subagents: invalid length 0, expected struct SubAgentSection with 1 element"}},
      {"agent defaults positional with a surplus element",
       "[agents]\ndefaults = [\"m\", 2, [3], \"extra\"]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // The array ["m", 2, [3], "extra"] is read as model, limit and subagents, whose own array
         // [3] gives their limit. A fourth element is ignored without a warning, whereas too short
         // an array can be an error, as the empty subagents array shows.
         EXPECT_EQ(c.agent_default_model, "m");
         EXPECT_EQ(c.subagent_max_concurrent, 3u);
       }},
      {"coding-agent permission bypass is an opt-in read without a warning",
       "[agents.defaults]\nmodel = \"m\"\nmax_concurrent = 1\ncoding_agent_permission_bypass = true\n"
       "[agents.defaults.subagents]\nmax_concurrent = 2\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_TRUE(c.coding_agent_permission_bypass); }},
      {"coding-agent permission bypass must be a boolean",
       "[agents.defaults]\ncoding_agent_permission_bypass = \"yes\"\n",
       {"agents.defaults.coding_agent_permission_bypass: invalid type: string \"yes\", expected a boolean"}},
      {"claude's permission mode for root and its allowed tools",
       "[agents.defaults]\nmodel = \"m\"\nmax_concurrent = 1\nclaude_root_permission_mode = \"acceptEdits\"\n"
       "claude_root_allowed_tools = [\"Read\", \"Bash(git:*)\"]\n[agents.defaults.subagents]\nmax_concurrent "
       "= 2\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // Both settings are carried as text. "Bash(git:*)" is not taken apart here; the mode is
         // compared with the accepted ones, as harmful_cases shows.
         EXPECT_EQ(c.claude_root_permissions.permission_mode, "acceptEdits");
         EXPECT_EQ(c.claude_root_permissions.allowed_tools,
                   (std::vector<std::string>{"Read", "Bash(git:*)"}));
       }},
      {"claude's allowed tools are a list of texts",
       "[agents.defaults]\nclaude_root_allowed_tools = \"Read\"\n",
       {"agents.defaults.claude_root_allowed_tools: invalid type: string \"Read\", expected a sequence"}},
      {"llm direct keys, provider entry added for the default",
       "[llm]\nprovider = \"p\"\nbase_url = \"https://u\"\napi_key_env = \"K\"\n"
       "[llm.providers.codex]\nbase_url = \"codex://\"\n"
       "unknown = [1]\n",
       {},
       std::vector<std::string>{
           "Unknown key `llm.providers.codex.unknown` at line 7: nothing reads it; check its spelling"},
       [](const AppConfig& c) {
         // The direct keys name the default provider. From them two things follow below: an entry
         // of its own for "p", and a fallback for keys that other providers leave out.
         EXPECT_EQ(c.llm_provider, "p");
         // The entry for codex sets no key variable, so it takes "K" from [llm]. Its own address
         // is kept, and the unknown key beside it costs only a warning.
         EXPECT_EQ(c.llm_providers.at("codex"), (LlmProviderSettings{"codex://", "K"}));
         // No [llm.providers.p] is written; the entry is added from the direct keys, so a lookup
         // by the default provider's name finds something.
         EXPECT_EQ(c.llm_providers.at("p"), (LlmProviderSettings{"https://u", "K"}));
       }},
      {"empty llm.default wins over the direct keys",
       "[llm]\nprovider = \"p\"\nbase_url = \"https://u\"\napi_key_env = \"K\"\n[llm.default]\n",
       {},
       std::vector<std::string>{
           "Missing `llm.default.provider` in config; using default anthropic",
           "Missing `llm.default.base_url` in config; using default https://api.anthropic.com/v1",
           "Missing `llm.default.api_key_env` in config; using default ANTHROPIC_API_KEY"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.llm_provider, "anthropic");
         EXPECT_EQ(c.llm_providers.at("anthropic"),
                   (LlmProviderSettings{kAnthropicBaseUrl, "ANTHROPIC_API_KEY"}));
       }},
      {"empty llm warns for its three keys",
       "[llm]\n",
       {},
       std::vector<std::string>{
           "Missing `llm.provider` in config; using default anthropic",
           "Missing `llm.base_url` in config; using default https://api.anthropic.com/v1",
           "Missing `llm.api_key_env` in config; using default ANTHROPIC_API_KEY"}},
      {"an explicit entry for the default provider is kept",
       "[llm]\nprovider = \"p\"\nbase_url = \"https://u\"\napi_key_env = \"K\"\n"
       "[llm.providers.p]\napi_key_env = \"OWN\"\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // The entry and the direct keys are merged key by key: "OWN" comes from the provider's
         // table and wins over "K", while the address it leaves out is taken from [llm].
         EXPECT_EQ(c.llm_providers.at("p"), (LlmProviderSettings{"https://u", "OWN"}));
       }},
      {"alias without model is dropped; quoted dotted provider name is one provider",
       "[llm]\nprovider = \"p\"\nbase_url = \"https://u\"\napi_key_env = \"K\"\n"
       "[llm.models.half]\nprovider = \"x\"\n"
       "[llm.models.whole]\nprovider = \"x\"\nmodel = \"m\"\n[llm.providers.\"a.b\"]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // An alias needs both a provider and a model. One with half of that disappears without a
         // warning, so a later lookup sees no alias rather than an incomplete one.
         EXPECT_FALSE(c.llm_models.contains("half"));
         EXPECT_EQ(c.llm_models.at("whole"), (LlmModelAlias{"x", "m"}));
         // The quotes make "a.b" a single TOML key. Unquoted, the dot would open a table b inside
         // a.
         EXPECT_TRUE(c.llm_providers.contains("a.b"));
       }},
      {"llm positional with four values",
       "llm = [\"p\", \"u\", \"K\", {}]\n",
       {},
       std::nullopt,
       [](const AppConfig& c) {
         // Four of the six positions are enough; the last one given is the empty providers table,
         // and the aliases after it stay empty.
         EXPECT_TRUE(c.llm_models.empty());
         // The providers table was written empty, so this single entry is the one added for the
         // default provider "p".
         EXPECT_EQ(c.llm_providers.size(), 1u);
       }},
      {"llm positional with three values fails",
       "llm = [\"p\", \"u\", \"K\"]\n",
       {"llm: invalid length 3, expected struct LlmSection with 6 elements"}},
      {"providers written as an array of tables fails",
       "[[llm.providers]]\nbase_url = \"u\"\n",
       {"llm.providers: invalid type: sequence, expected a map"}},
      {"policy names trimmed",
       "[policy]\nallowed_capabilities = [\" fs.read \", \"http.fetch\"]\n"
       "allowed_execution_levels = [\"observe\"]\napproval_required_capabilities = [\"publish.public\"]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // Names are trimmed before they are looked up, so " fs.read " is found. Case still
         // counts: the row below has "FS.READ" and fails the whole file, because an unknown
         // capability is an error here and not a warning.
         EXPECT_EQ(c.policy.allowed_capabilities,
                   (std::vector<CapabilityId>{CapabilityId::FsRead, CapabilityId::HttpFetch}));
         EXPECT_EQ(c.policy.allowed_execution_levels, std::vector<ExecutionLevel>{ExecutionLevel::Observe});
         EXPECT_EQ(c.policy.approval_required_capabilities,
                   std::vector<CapabilityId>{CapabilityId::PublishPublic});
       }},
      {"upper-case capability fails",
       "[policy]\nallowed_capabilities = [\"FS.READ\"]\n",
       {"policy.allowed_capabilities[0]: unknown capability: FS.READ"}},
      {"unknown execution level fails",
       "[policy]\nallowed_execution_levels = [\"observe\", \" act \"]\n",
       {"policy.allowed_execution_levels[1]: unknown execution level: act"}},
      {"empty policy gives three empty lists",
       "[policy]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_EQ(c.policy, GlobalPolicyLayer{}); }},
      {"policy positional sets the first list only",
       "policy = [[\"fs.write\"]]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // The outer array holds the fields and the inner one the first list, hence the double
         // brackets. The two lists not given stay empty, and unlike [llm] no minimum length is
         // demanded.
         EXPECT_EQ(c.policy.allowed_capabilities, std::vector<CapabilityId>{CapabilityId::FsWrite});
         EXPECT_TRUE(c.policy.allowed_execution_levels.empty());
       }},
      {"policy list as a table fails",
       "[policy.allowed_capabilities]\n",
       {"policy.allowed_capabilities: invalid type: map, expected a sequence"}},
      {"host workspaces kept as written",
       "[host]\nallowed_workspaces = [\"ws-a\", \" ws-b\"]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // Names are compared with their spaces: " ws-b" is not trimmed, unlike the capabilities
         // of [policy].
         EXPECT_EQ(c.host.allowed_workspaces, (std::vector<std::string>{"ws-a", " ws-b"}));
       }},
      {"host table without its key warns",
       "[host]\n",
       {},
       std::vector<std::string>{"Missing `host.allowed_workspaces` in config; using default []"},
       [](const AppConfig& c) {
         // The allowed workspaces are a key whose absence is warned of; run_roots is empty as
         // well, but the expected list shows that its absence is not mentioned.
         EXPECT_TRUE(c.host.allowed_workspaces.empty());
         EXPECT_TRUE(c.host.run_roots.empty());
       }},
      {"host run roots kept as written",
       "[host]\nallowed_workspaces = []\nrun_roots = [\"~/clients\", \"/srv/runs \"]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // Neither expanded nor trimmed: "~/clients" keeps its tilde and "/srv/runs " its trailing
         // space. Whoever uses a run root has to expand it.
         EXPECT_EQ(c.host.run_roots, (std::vector<std::string>{"~/clients", "/srv/runs "}));
       }},
      {"host run root of the wrong type fails",
       "[host]\nrun_roots = [\"/srv\", true]\n",
       {"host.run_roots[1]: invalid type: boolean `true`"}},
      {"host workspace of the wrong type fails",
       "[host]\nallowed_workspaces = [\"ws-a\", 7]\n",
       {"host.allowed_workspaces[1]: invalid type: integer `7`"}},
      {"host workspaces as one string fails",
       "[host]\nallowed_workspaces = \"ws-a\"\n",
       {"host.allowed_workspaces: invalid type: string \"ws-a\", expected a sequence"}},
  };
}

// Rows for [routing] and for the [[agents.routing]] rules. The maps inside [routing] differ in how
// they meet the defaults: modes are laid over the built-in presets, while the tiers are exactly
// what the file lists.
std::vector<Case> routing_cases() {
  return {
      {"one preset changed, the others kept",
       "[routing.modes.fast]\nmax_tokens = 4000\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // A written preset stands alone: "fast" has no temperature, since the file gives only
         // max_tokens. Values are not merged into a preset, although presets are merged into the
         // map.
         EXPECT_EQ(c.modes.at("fast"), (ModePreset{std::nullopt, 4000}));
         // The three presets not written keep their built-in numbers, so changing those numbers
         // means changing them here too.
         EXPECT_EQ(c.modes.at("deep"), (ModePreset{0.2f, 8192}));
         EXPECT_EQ(c.modes.at("balance"), (ModePreset{0.3f, 4096}));
         EXPECT_EQ(c.modes.at("sleeping"), (ModePreset{0.2f, 2048}));
       }},
      {"integer temperature reads as a float",
       "[routing.modes.x]\ntemperature = 1\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // An integer is widened to a float where a float is expected. The opposite is an error:
         // the next row has 2048.0 for a whole number of tokens and fails.
         EXPECT_EQ(c.modes.at("x").temperature, 1.0f);
         // The four built-in presets plus the new "x".
         EXPECT_EQ(c.modes.size(), 5u);
       }},
      {"float max_tokens fails",
       "[routing.modes.deep]\nmax_tokens = 2048.0\n",
       {"routing.modes.deep.max_tokens: invalid type: floating point `2048.0`, expected u32"}},
      {"tier map is replaced whole",
       "[routing.model_tiers.operator]\nprovider = \"anthropic\"\nmodel = \"m\"\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // One tier in the file gives a map of one; nothing is added from elsewhere. The same
         // holds for a tier without a mode, which stays unset.
         ASSERT_EQ(c.model_tiers.size(), 1u);
         EXPECT_EQ(c.model_tiers.at("operator"), (ModelTierRoute{"anthropic", "m", std::nullopt}));
       }},
      {"a tier as a two-value array fails",
       "[routing.model_tiers]\noperator = [\"p\", \"m\"]\n",
       {"routing.model_tiers.operator: invalid length 2, expected struct ModelTierRoute with 3 elements"}},
      {"task kind with fallback tiers only",
       "[routing.task_kinds.summary]\nfallback_tiers = [\"a\", \"b\"]\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) {
         // The designated initialiser leaves the other fields at their defaults, so the comparison
         // also proves that they stayed unset. A task kind may consist of fallback tiers alone.
         EXPECT_EQ(c.task_kinds.at("summary"),
                   (TaskKindRoutingEntry{.fallback_tiers = std::vector<std::string>{"a", "b"}}));
       }},
      {"fallback tiers as a string fails",
       "[routing.task_kinds.k]\nfallback_tiers = \"a\"\n",
       {"routing.task_kinds.k.fallback_tiers: invalid type: string \"a\", expected a sequence"}},
      {"modes written as an array of tables fails",
       "[[routing.modes]]\nmax_tokens = 1\n",
       {"routing.modes: invalid type: sequence, expected a map"}},
      {"modes as a date fails naming its text",
       "[routing]\nmodes = 1979-05-27\n",
       {"routing.modes: invalid type: string \"1979-05-27\", expected struct ModePreset"}},
      {"a preset as a date-time has both values absent",
       "[routing.modes]\ndeep = 1979-05-27\n",
       {},
       std::vector<std::string>{},
       [](const AppConfig& c) { EXPECT_EQ(c.modes.at("deep"), ModePreset{}); }},
      {"a rules array under routing is skipped and named",
       "[[routing.rules]]\nx = 1\n",
       {},
       std::vector<std::string>{"Unknown table `routing.rules` at line 1: nothing reads it or the keys in "
                                "it; check its spelling"}},
      {"routing as a number fails",
       "routing = 3\n",
       {"routing: invalid type: integer `3`, expected struct RoutingSection"}},
      {"agent routing rules",
       "[[agents.routing]]\nchannel = \"Web\"\nagent_id = \"a\"\n[[agents.routing]]\nagent_id = \"b\"\n",
       {},
       std::nullopt,
       [](const AppConfig& c) {
         // Rules keep the order of the file, and only agent_id is required: the second rule has
         // nothing else, while the row below leaves it out and fails.
         ASSERT_EQ(c.agent_routing.size(), 2u);
         // The channel keeps its capital letter; nothing is folded to lower case while loading.
         EXPECT_EQ(c.agent_routing[0], (RoutingRuleEntry{"Web", std::nullopt, "a"}));
         EXPECT_EQ(c.agent_routing[1], (RoutingRuleEntry{std::nullopt, std::nullopt, "b"}));
       }},
      {"agent routing rule without agent_id fails",
       "[[agents.routing]]\nchannel = \"web\"\n",
       {"agents.routing[0]: missing field `agent_id`"}},
      {"agent routing as a table fails",
       "[agents.routing]\nagent_id = \"a\"\n",
       {"agents.routing: invalid type: map, expected a sequence"}},
  };
}

// Settings that can only do harm are refused (start-up stops), each naming its key, its line and
// what to write instead; a key that merely looks like one is only named as unknown.
std::vector<Case> harmful_cases() {
  // The middle part shared by the messages about secrets. A row puts the key and its line in front
  // and the advice for that kind of secret behind, so changing this wording touches one place.
  const std::string secret =
      "is refused: secrets are never kept in the configuration file, which whoever can read "
      "it can read, and which is copied with it. Remove the line and ";
  // Called on the spot, with the variable's name filled in twice: once as the end of the
  // credential's name, "llm.api_key.OPENAI_API_KEY", and once as the environment variable. The
  // name comes from the provider's api_key_env, so the advice matches what the gateway will look
  // up.
  const std::string model_key = [](const char* var) {
    return fmt::format(
        "keep the key in the credential store with `quorvessan-world credentials set llm.api_key.{} "
        "-` (it reads the key from standard input), or in the environment variable {}.",
        var, var);
  }("OPENAI_API_KEY");
  // The same text is expected for the token in [gateway] and for the one in the misspelt [gatway]
  // table, so the advice does not depend on the table's name being right.
  const std::string gateway_token =
      "keep the gateway token in the credential store with `quorvessan-world credentials set "
      "quorvessan_world.gateway.auth_token -`, or in the environment variable GATEWAY_AUTH_TOKEN.";
  // Builds the refusal for a folder of the assistant. The value has to be passed as it is written
  // in the file, not expanded or normalised, because the message quotes it that way. The last
  // argument is the folder used when the key is left out.
  auto root = [](const char* key, const char* value, int line, const char* why, const char* usual) {
    return fmt::format(
        "`gateway.{}` = \"{}\" at line {} is refused: {}. The assistant creates and writes files "
        "anywhere in this folder; give it one of its own, absolute or starting with ~/ (left out, it "
        "is {})",
        key, value, line, why, usual);
  };
  auto projects = [&](const char* value, const char* why) {
    return root("projects_root", value, 2, why, "~/Quorvessan");
  };
  auto run_root = [](int index, const char* value, const char* why) {
    return fmt::format(
        "`host.run_roots[{}]` = \"{}\" at line 3 is refused: {}. The agents of the workspaces in "
        "allowed_workspaces may work in any folder below a run root; name a folder kept for their "
        "projects, e.g. \"/srv/client-projects\"",
        index, value, why);
  };
  const std::string gateway = "[gateway]\nport = 1\nbind = \"b\"\n";
  // Not const, because the loops further down append rows for the database's folder and the
  // assistant's folders. A row here that expects a refusal leaves error_parts empty: the file
  // loads, and the refusals are collected beside the configuration.
  std::vector<Case> cases = {
      {"a model key under its provider",
       "[llm]\nprovider = \"p\"\nbase_url = \"https://u\"\napi_key_env = \"K\"\n[llm.providers.openai]\n"
       "api_key_env = \"OPENAI_API_KEY\"\napi_key = \"sk-live-1\"\n",
       {},
       std::vector<std::string>{},
       {},
       {},
       {"`llm.providers.openai.api_key` at line 7 " + secret + model_key}},
      {"a token in the gateway table, and one in a misspelt table",
       gateway + "auth_token = \"t1\"\n[gatway]\ntoken = \"t2\"\n",
       {},
       std::vector<std::string>{
           "Unknown table `gatway` at line 5: nothing reads it or the keys in it; check its spelling"},
       {},
       {},
       {"`gateway.auth_token` at line 4 " + secret + gateway_token,
        "`gatway.token` at line 6 " + secret + gateway_token}},
      {"a secret's name on a number is only unknown",
       gateway + "api_key = 5\n",
       {},
       std::vector<std::string>{
           "Unknown key `gateway.api_key` at line 4: nothing reads it; check its spelling"}},
      {"a database password goes to SURREAL_PASS",
       "[memory]\nsurreal_password = \"pw\"\n",
       {},
       std::nullopt,
       {},
       {},
       {"`memory.surreal_password` at line 2 " + secret +
        "keep the database password in the environment variable SURREAL_PASS, or in the credential store "
        "with "
        "`quorvessan-world credentials set quorvessan_world.database.password -`."}},
      {"a tier naming no provider",
       "[llm]\nprovider = \"claude-code\"\nbase_url = \"claude-code://\"\napi_key_env = \"K\"\n"
       "[llm.providers.ollama]\n[routing.model_tiers.operator]\nprovider = \"olama\"\nmodel = \"m\"\n"
       "[routing.model_tiers.interpreter]\nprovider = \"claude-code\"\nmodel = \"m\"\n",
       {},
       std::vector<std::string>{},
       {},
       {},
       {"`routing.model_tiers.operator.provider` = \"olama\" at line 7 is refused: no provider of that name "
        "is "
        "configured, so the tier's work would quietly go to another one. Name one of claude-code, ollama, or "
        "add "
        "[llm.providers.olama]"}},
      {"without [llm] only the default provider exists",
       "[routing.model_tiers.operator]\nprovider = \"ollama\"\n",
       {},
       std::nullopt,
       {},
       {},
       {"`routing.model_tiers.operator.provider` = \"ollama\" at line 2 is refused: no provider of that name "
        "is "
        "configured, so the tier's work would quietly go to another one. Name one of anthropic, or add "
        "[llm.providers.ollama]"}},
      {"run roots: relative and blank refused, absolute and home ones kept",
       "[host]\nallowed_workspaces = []\nrun_roots = [\"~/clients\", \"relative/dir\", \"/srv\", \" \"]\n",
       {},
       std::vector<std::string>{},
       {},
       {},
       {"`host.run_roots[1]` = \"relative/dir\" at line 3 is refused: a run root must be an absolute folder "
        "or start "
        "with ~/ (a relative one would depend on the folder the gateway is started in)",
        "`host.run_roots[3]` = \" \" at line 3 is refused: a run root must be an absolute folder or start "
        "with ~/ (a "
        "relative one would depend on the folder the gateway is started in)"}},
      {"notes root empty",
       "[gateway]\nnotes_root = \"\"\n",
       {},
       std::nullopt,
       {},
       {},
       {root("notes_root", "", 2, "it is empty", "~/Desktop")}},
      {"run roots the assistant's folders may not be either are refused",
       "[host]\nallowed_workspaces = []\nrun_roots = [\"/\", \"~\", \"/etc/x\", \"/srv/clients\"]\n",
       {},
       std::vector<std::string>{},
       {},
       {},
       {run_root(0, "/", "it is the root folder"), run_root(1, "~", "it is the home folder itself"),
        run_root(2, "/etc/x", "it is a system folder")}},
      {"no tool turn at all",
       "[agents.defaults]\nmax_tool_turns = 0\n",
       {},
       std::nullopt,
       {},
       {},
       {"`agents.defaults.max_tool_turns` = 0 at line 2 is refused: it must be at least 1 (left out, it is "
        "40)"}},
      {"a permission mode claude does not take",
       "[agents.defaults]\nmax_tool_turns = 3\nclaude_root_permission_mode = \"bogus\"\n",
       {},
       std::nullopt,
       [](const AppConfig& c) { EXPECT_EQ(c.agent_max_tool_turns, 3u); },
       {},
       {"`agents.defaults.claude_root_permission_mode` = \"bogus\" at line 3 is refused: `claude` takes no "
        "such "
        "permission mode, so every unattended claude run of a gateway running as root would fail. Write one "
        "of "
        "\"acceptEdits\", \"default\", \"dontAsk\" or \"plan\", or remove the line"}},
      {"a permission mode claude takes",
       "[agents.defaults]\nclaude_root_permission_mode = \" plan \"\n",
       {},
       std::nullopt,
       [](const AppConfig& c) { EXPECT_EQ(c.claude_root_permissions.permission_mode, " plan "); }},
  };
  // The database's folder: absolute or in the home folder, never where the gateway happens to start.
  for (const char* relative :
       {"surrealkv://db", "file://data/q", "ROCKSDB://./db", "surrealkv://", "surrealkv://~"}) {
    const std::string folder = std::string(relative).substr(std::string(relative).find("://") + 3);
    cases.push_back(
        {fmt::format("database folder {}", relative),
         fmt::format("[memory]\nsurreal_url = \"{}\"\n", relative),
         {},
         std::nullopt,
         {},
         {},
         {fmt::format("`memory.surreal_url` = \"{}\" at line 2 is refused: {}, which would depend on the "
                      "folder the gateway is started in (two starts from two folders would keep two "
                      "databases). Write an absolute folder, or one starting with ~/ (the home folder), "
                      "e.g. \"surrealkv://~/.quorvessan-world/db\"",
                      relative, folder.empty() ? "it names no folder" : "its folder is a relative path")}});
  }
  for (const char* fine : {"surrealkv://~/.quorvessan-world/db", "file:///srv/q/db", "memory",
                           "postgresql://db.example:5432/q"}) {
    // The counterpart to the rows above. The refused list is left empty, and run() compares it, so
    // the row proves that the address is accepted. "memory" and the server address name no folder,
    // so the rule does not apply to them.
    cases.push_back({fmt::format("database {} is kept", fine),
                     fmt::format("[memory]\nsurreal_url = \"{}\"\n", fine),
                     {},
                     std::nullopt,
                     [fine](const AppConfig& c) { EXPECT_EQ(c.surreal_url, fine); }});
  }
  // The assistant's folders: HOME is /home/tester.
  const std::vector<std::pair<const char*, const char*>> folders = {
      {"/", "it is the root folder"},
      {"~", "it is the home folder itself"},
      {"/home/tester/", "it is the home folder itself"},
      {"/home", "it holds the home folder"},
      {"~/.ssh", "it is a hidden folder of the home folder"},
      {"~/.quorvessan-world/projects", "it is in the gateway's own data folder"},
      {"/etc/quorvessan", "it is a system folder"},
      {"/usr", "it is a system folder"},
      {"/home/tester/a/../../..", "it is the root folder"},
      {"projects", "it is a relative path, which would depend on the folder the gateway is started in"},
  };
  // The reason follows from the path after expansion and normalisation. "/home/tester/a/../../.."
  // climbs from a to /home/tester, then /home, then "/", and is refused as the root folder, while
  // the message still shows the text from the file.
  for (const auto& [value, why] : folders) {
    cases.push_back({fmt::format("projects root {}", value),
                     fmt::format("[gateway]\nprojects_root = \"{}\"\n", value),
                     {},
                     std::nullopt,
                     {},
                     {},
                     {projects(value, why)}});
  }
  // Places that must stay allowed: a visible folder in the home folder, at any depth, and folders
  // outside it that are neither system folders nor hold homes. They guard against a rule that
  // refuses too much.
  for (const char* fine : {"~/Quorvessan", "/srv/projects", "/home/tester/work/notes", "/tmp/x"}) {
    // Both folders get the same value, so one row tests the two keys, and it shows that sharing a
    // folder is no reason to refuse. The check finds the path as written, with "~/" unexpanded.
    cases.push_back({fmt::format("projects root {} is kept", fine),
                     fmt::format("[gateway]\nprojects_root = \"{}\"\nnotes_root = \"{}\"\n", fine, fine),
                     {},
                     std::nullopt,
                     [fine](const AppConfig& c) { EXPECT_EQ(c.projects_root, fine); }});
  }
  return cases;
}

// Runs a table through load_config, the same entry point the gateway uses, so that line numbers,
// warnings and refusals are tested together with the values. It has to return void, because the
// ASSERT macros leave the function with a plain return.
void run(const std::vector<Case>& cases) {
  // One folder serves the whole table, and each row overwrites c.toml in it, so the path in the
  // messages is the same for all rows.
  TempDir dir;
  // The rows rely on this home: "/home" holds it, "~/vaults/me.json" expands below it, and no
  // other variable is set that could override a value from the file.
  const auto env = fake_env({{"HOME", "/home/tester"}});
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, including those inside its check; otherwise the
    // line number alone would not tell which row it was.
    SCOPED_TRACE(c.name);
    const auto path = dir.write("c.toml", c.toml);
    auto loaded = load_config(path, env);
    if (!c.error_parts.empty()) {
      // Fatal: there is no error to read if the file loaded. It ends the whole table, so the rows
      // after it are not run.
      ASSERT_FALSE(loaded) << "loaded although it should fail";
      const auto text = loaded.error().render();
      // The general message is compared exactly and names the file; the parts of the row are
      // looked for in the rendered text, which also holds the cause with the key and its line.
      EXPECT_EQ(loaded.error().message(), "Failed to parse configuration file " + path);
      for (const auto& part : c.error_parts) EXPECT_NE(text.find(part), std::string::npos) << text;
      // A failed load has no configuration, warnings or refusals, so the checks below do not
      // apply.
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().render();
    // Unset and empty mean different things: an unset list leaves the warnings unchecked, for rows
    // where missing keys would only add noise, while an empty one demands that there are none.
    if (c.warnings) {
      EXPECT_EQ(without_sections(loaded->warnings), *c.warnings);
    }
    // Compared for each row that loads, whether or not it mentions them. A row that says nothing
    // therefore also proves that nothing was logged as an error or refused.
    EXPECT_EQ(loaded->errors, c.errors);
    EXPECT_EQ(loaded->refused, c.refused);
    // Calling an empty std::function throws, so rows without a check have to be passed over.
    if (c.check) c.check(loaded->config);
  }
}

// Each group of tables has a test of its own, so a fatal failure in one leaves the others running.
TEST(ConfigTables, Gateway) {
  run(gateway_cases());
}
TEST(ConfigTables, ServicesMissionsNotifications) {
  run(service_cases());
}
TEST(ConfigTables, AgentsLlmPolicy) {
  run(agents_llm_policy_cases());
}
TEST(ConfigTables, Routing) {
  run(routing_cases());
}
// Here the refusals are read from a file that loaded. That they stop the start is the work of
// settle_startup_config and is not tested by run().
TEST(ConfigTables, SettingsThatCanOnlyDoHarm) {
  run(harmful_cases());
}

// Values that load but that nothing can use as written are warned of by key and line; the right
// forms pass without a word.
TEST(ConfigTables, ValuesNothingCanUseAreNamedWithTheirLine) {
  // The tail of the message, without the key, value and line, which differ from row to row. The
  // leading space belongs to it, because it is appended directly after the line number.
  const std::string no_address =
      " is no address: write it with its scheme, e.g. \"https://api.example.com/v1\"; "
      "every call to it fails as it stands";
  const std::string no_variable =
      " is no environment variable name (letters, digits and _, not starting with a "
      "digit): the key is looked for under that name and never found";
  // Smaller than Case, because each of these files loads: what matters is which values are named,
  // and that none is refused.
  struct Named {
    std::string name;
    std::string toml;
    std::vector<std::string> warned;  // those naming a line, in order
  };
  const std::vector<Named> cases = {
      {"base addresses and key variables",
       "[llm]\nprovider = \"anthropic\"\nbase_url = \"api.anthropic.com/v1\"\napi_key_env = \"MY KEY\"\n"
       "[llm.providers.local]\nbase_url = \"localhost:11434\"\napi_key_env = \"9LIVES\"\n",
       {"`llm.base_url` = \"api.anthropic.com/v1\" at line 3" + no_address,
        "`llm.providers.local.base_url` = \"localhost:11434\" at line 6" + no_address,
        "`llm.api_key_env` = \"MY KEY\" at line 4" + no_variable,
        "`llm.providers.local.api_key_env` = \"9LIVES\" at line 7" + no_variable}},
      {"the right forms, a program's address and a keyless provider",
       "[llm]\nprovider = \"anthropic\"\nbase_url = \"https://api.anthropic.com/v1\"\napi_key_env = "
       "\"ANTHROPIC_API_KEY\"\n[llm.providers.codex]\nbase_url = \"codex://\"\napi_key_env = \"\"\n",
       {}},
      {"a temperature out of range and no room for an answer",
       "[routing.modes.fast]\ntemperature = 2.5\nmax_tokens = 0\n[routing.modes.calm]\ntemperature = 0.2\n"
       "max_tokens = 800\n",
       {"`routing.modes.fast.temperature` = 2.5 at line 2 is out of range: model providers take a "
        "temperature "
        "from 0 to 2 and refuse the call otherwise",
        "`routing.modes.fast.max_tokens` = 0 at line 3 leaves no room for an answer: write the most tokens "
        "an "
        "answer may take, or remove the line"}},
      {"a task kind's provider, a routing rule's agent, a blank workspace, a blank vault path, no review",
       "[routing.task_kinds.code]\nprovider = \"nope\"\nmodel = \"m\"\n[[agents.list]]\nid = \"a1\"\n"
       "[[agents.routing]]\nchannel = \"c\"\nagent_id = \"a2\"\n[host]\nallowed_workspaces = [\"ws\", \" "
       "\"]\n"
       "[credentials]\nvault_path = \"\"\n[missions]\ndefault_review_cadence_hours = 0\n",
       {"`routing.task_kinds.code.provider` = \"nope\" at line 2: no provider of that name is configured, so "
        "this "
        "kind of task's work goes to another one; name a provider of [llm.providers], or add "
        "[llm.providers.nope]",
        "`agents.routing[0].agent_id` = \"a2\" at line 8: no agent of [[agents.list]] has that id, so the "
        "messages this rule routes go nowhere",
        "`host.allowed_workspaces[1]` = \" \" at line 10 names no workspace; remove it",
        "`credentials.vault_path` = \"\" at line 12 names no vault file; remove the line",
        "`missions.default_review_cadence_hours` = 0 at line 14 asks for no review at all: write the hours "
        "between two reviews of a mission (left out, it is 24)"}},
  };
  TempDir dir;
  const auto env = fake_env({{"HOME", "/home/tester"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written while the argument is evaluated, so it is in place before the load
    // begins. Each row replaces the previous file.
    auto loaded = load_config(dir.write("c.toml", c.toml), env);
    ASSERT_TRUE(loaded) << loaded.error().render();
    std::vector<std::string> named;
    for (const auto& w : loaded->warnings) {
      // Warnings about absent keys and sections carry no line, so this text separates them from
      // those about a value that was written. A new warning without " at line " would slip past
      // this test.
      if (w.find(" at line ") != std::string::npos) named.push_back(w);
    }
    // Compares the full list, so an extra warning fails as much as a missing one, and the order
    // counts.
    EXPECT_EQ(named, c.warned);
    // These values are a nuisance and not a danger: they must not stop the start. As above,
    // front() is evaluated only when the list has an element.
    EXPECT_TRUE(loaded->refused.empty()) << loaded->refused.front();
  }
}

// A service account's home is elsewhere: /home then holds other people's homes, not its own.
TEST(ConfigTables, AFolderHoldingOtherPeoplesHomesIsRefusedWhereverTheHomeIs) {
  TempDir dir;
  // With this home "/home" no longer contains the gateway's own home folder, so the reason used in
  // harmful_cases, "it holds the home folder", does not apply and a second rule has to catch it.
  const auto env = fake_env({{"HOME", "/srv/quorvessan"}});
  auto loaded = load_config(
      dir.write("c.toml", "[gateway]\nprojects_root = \"/home\"\nnotes_root = \"/srv/quorvessan/notes\"\n"),
      env);
  ASSERT_TRUE(loaded) << loaded.error().render();
  // Comparing the whole list proves two things: "/home" is refused with this other reason, and the
  // notes folder below /srv/quorvessan, set in the same file, is not.
  EXPECT_EQ(
      loaded->refused,
      std::vector<std::string>{
          "`gateway.projects_root` = \"/home\" at line 2 is refused: it holds other people's home folders "
          "(/home). The assistant creates and writes files anywhere in this folder; give it one of its own, "
          "absolute or starting with ~/ (left out, it is ~/Quorvessan)"});
}

// The variable is read like the key: a relative folder is refused, naming the variable.
TEST(ConfigTables, ARelativeDatabaseFolderInTheEnvironmentIsRefused) {
  TempDir dir;
  // The file's own address is acceptable, so a refusal can only come from the variable that
  // replaces it.
  const auto path = dir.write("c.toml", "[memory]\nsurreal_url = \"surrealkv://~/.quorvessan-world/db\"\n");
  auto loaded = load_config(path, fake_env({{"HOME", "/home/tester"}, {"SURREAL_URL", "surrealkv://db"}}));
  ASSERT_TRUE(loaded) << loaded.error().render();
  // Fatal, because the element is indexed next. Exactly one refusal also shows that the replaced
  // value from the file is not judged as well.
  ASSERT_EQ(loaded->refused.size(), 1u);
  // The message has the form NAME="value" and no line number, since the value does not stand in
  // the file. The rest of the text is left open.
  EXPECT_TRUE(
      loaded->refused[0].starts_with("SURREAL_URL=\"surrealkv://db\" is refused: its folder is a relative "
                                     "path"))
      << loaded->refused[0];
  auto fine = load_config(path, fake_env({{"HOME", "/home/tester"}, {"SURREAL_URL", "surrealkv:///srv/db"}}));
  ASSERT_TRUE(fine) << fine.error().render();
  EXPECT_EQ(fine->refused, std::vector<std::string>{});
}

TEST(ConfigTables, MissingSectionsWarnOnlyForTheWarnedTables) {
  TempDir dir;
  // A comment is enough to make the file count as not empty. It gets one warning per section,
  // where a file of white space alone gets the single message that it is empty.
  const auto path = dir.write("c.toml", "# only a comment\n");
  auto loaded = load_config(path, fake_env({}));
  ASSERT_TRUE(loaded) << loaded.error().render();
  // The list is exact and ordered. Tables such as missions, notifications, policy, host and
  // routing may be left out without a word, so adding one of them to the warned sections has to
  // show up here.
  EXPECT_EQ(loaded->warnings, (std::vector<std::string>{
                                  "Missing `gateway` section; using defaults",
                                  "Missing `agents` section; using defaults",
                                  "Missing `memory` section; using defaults",
                                  "Missing `plugins` section; using defaults",
                                  "Missing `credentials` section; using defaults",
                                  "Missing `telemetry` section; using defaults",
                                  "Missing `llm` section; using defaults",
                              }));
  // A file without any settings must give the same result as no file: each field equals that of a
  // default-constructed configuration.
  EXPECT_EQ(loaded->config, AppConfig{});

  // The table [agents.defaults] is present but its own subtable is not, so the warning has to come
  // from one level further down and carry the full path.
  const auto nested = dir.write("n.toml", "[agents]\n[agents.defaults]\nmodel = \"m\"\nmax_concurrent = 1\n");
  loaded = load_config(nested, fake_env({}));
  ASSERT_TRUE(loaded);
  // Searches for the one message instead of comparing the list, because this file also lacks the
  // top-level sections and is warned of those too.
  EXPECT_NE(std::find(loaded->warnings.begin(), loaded->warnings.end(),
                      "Missing `agents.defaults.subagents` section; using defaults"),
            loaded->warnings.end());
}

// Looks at a default-constructed configuration without loading anything. The warnings quote
// several of these values as text ("using default 18800"), so a changed default has to be changed
// in those expectations as well.
TEST(ConfigTables, DefaultsAreTheBuiltInValues) {
  const AppConfig c;
  EXPECT_EQ(c.port, 18800);
  EXPECT_EQ(c.bind, "127.0.0.1");
  EXPECT_EQ(c.log_level, "info");
  EXPECT_EQ(c.agent_default_model, "operator-default");
  EXPECT_EQ(c.agent_max_concurrent, 4u);
  EXPECT_EQ(c.subagent_max_concurrent, 8u);
  // An opt-in: it must stay off until the file asks for it, and the same goes for static
  // principals and mobile push below.
  EXPECT_FALSE(c.coding_agent_permission_bypass);
  EXPECT_EQ(c.claude_root_permissions, tools::coding_agent::ClaudeRootPermissions{});
  EXPECT_EQ(c.memory_backend, "surreal");
  EXPECT_EQ(c.surreal_db, "main");
  EXPECT_EQ(c.credentials_backend, "auto");
  EXPECT_EQ(c.llm_provider, "anthropic");
  EXPECT_EQ(c.llm_base_url, "https://api.anthropic.com/v1");
  EXPECT_EQ(c.llm_api_key_env, "ANTHROPIC_API_KEY");
  EXPECT_EQ(c.default_review_cadence_hours, 24u);
  // Joined into one check, so a failure does not tell which of the switches is off.
  EXPECT_TRUE(c.starter_task_auto_queueing_enabled && c.followup_task_proposal_enabled &&
              c.followup_auto_create_enabled && c.vector_search && c.wasm_sandbox);
  EXPECT_FALSE(c.static_principals || c.mobile_push);
  EXPECT_FALSE(c.auth_token || c.external_identity);
  // The provider map is empty here, although loading a file with an [llm] table adds an entry for
  // its default provider. That entry is the loader's work and not a default.
  EXPECT_TRUE(c.trusted_proxies.empty() && c.llm_providers.empty() && c.llm_models.empty() &&
              c.task_kinds.empty() && c.model_tiers.empty() && c.agent_list.empty() &&
              c.agent_routing.empty());
  EXPECT_EQ(c.policy, GlobalPolicyLayer{});
  EXPECT_TRUE(c.host.allowed_workspaces.empty());
  // Unlike the maps checked above, the modes do not start empty, which is why a file that changes
  // one preset still has the others.
  EXPECT_EQ(c.modes, builtin_mode_presets());
  EXPECT_EQ(c.modes.size(), 4u);
}

// Fixes the JSON text itself, including the order of the fields, because the strings are compared
// whole. Renaming or reordering a field of these structs changes that text and fails here.
TEST(ConfigTables, RoutingOverridesJsonForm) {
  const std::map<std::string, ModelTierRoute> tiers{{"operator", {"claude-code", "sonnet", std::nullopt}}};
  // A field without a value is written as null and not left out, so a reader of the JSON sees the
  // full set of fields each time.
  EXPECT_EQ(json::to_json(tiers), R"({"operator":{"provider":"claude-code","model":"sonnet","mode":null}})");
  EXPECT_EQ(json::to_json(TaskKindRoutingEntry{}),
            R"({"director_id":null,"provider":null,"model":null,"mode":null,"generation_tier":null,)"
            R"("review_tier":null,"fallback_tiers":null})");
  // Reading is more lenient than writing: "extra" is ignored, and the absent model and mode become
  // unset instead of causing an error.
  auto only_provider = json::from_json<ModelTierRoute>(R"({"provider":"p","extra":1})");
  ASSERT_TRUE(only_provider) << only_provider.error().render();
  EXPECT_EQ(*only_provider, (ModelTierRoute{"p", std::nullopt, std::nullopt}));
  // The same field twice is an error. Taking either "p" or "q" would hide the contradiction, so
  // the message names the field.
  auto twice = json::from_json<ModelTierRoute>(R"({"provider":"p","provider":"q"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().joined().find("duplicate field `provider`"), std::string::npos)
      << twice.error().joined();
}

}  // namespace
}  // namespace qv::gateway::config
