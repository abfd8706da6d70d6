// The configuration at start-up, through the real binary: first run, warnings, port precedence, the
// configured log filter and files that exist but cannot be used.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/config/template.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/loopback_port.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::LoopbackPort;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file in its own temporary folder (the gateway's HOME is per process).
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    std::string tmpl = (fs::temp_directory_path() / "qv-config-e2e-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(path()) << text;
  }
  ~ConfigFile() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path() const { return (dir_ / "quorvessan_world.toml").string(); }

 private:
  fs::path dir_;
};

TEST(ConfigAtStartup, FirstStartWritesTheTemplateAndTheSecondIsQuiet) {
  // The template's provider is the `claude` program; one that answers keeps start-up from warning
  // about it, whatever this machine has installed.
  qv::test::FakeCliOnPath brain({"claude"});
  brain.set_scenario("claude", {{"steps", {{{"out", "OK\n"}}}}});
  auto first = GatewayProcess::start();
  const fs::path file = first.home() / ".quorvessan-world" / "quorvessan_world.toml";
  EXPECT_EQ(GatewayClient{first.port()}.get("/health").status, 200);
  EXPECT_EQ(first.stop(), 0) << first.output();
  ASSERT_TRUE(fs::is_regular_file(file)) << first.output();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(file), config::kConfigTemplate);
  EXPECT_TRUE(contains(first.stdout_text(), "Created default config file path=" + file.string()))
      << first.output();
  EXPECT_FALSE(contains(first.stdout_text(), "Missing `")) << first.output();

  auto second = GatewayProcess::start({.env = {{"HOME", first.home().string()}}});
  EXPECT_EQ(second.stop(), 0) << second.output();
  EXPECT_FALSE(contains(second.stdout_text(), "Created default config file")) << second.output();
  EXPECT_FALSE(contains(second.stdout_text(), "Missing `")) << second.output();
  // The keyring lookup for a token may warn on a machine without one, the template declares no
  // runtime agents, which start-up points out, nor an embedding provider with a key (semantic recall
  // stays off, which start-up says), and it leaves the permission mode for root to the operator,
  // which start-up points out when it runs as root; the configuration itself must not warn.
  std::istringstream lines(second.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    if (contains(line, "WARN")) {
      EXPECT_TRUE(
          contains(line, "quorvessan_world::credentials") ||
          contains(line, "No runtime agents configured in [agents.list]; channel runtime will stay idle") ||
          contains(line, "no embeddings-capable provider passed the startup probe") ||
          (::geteuid() == 0 && contains(line, "unattended claude runs will fail")))
          << line;
    }
  }
}

TEST(ConfigAtStartup, MissingKeysAreLoggedOnceLoggingRuns) {
  ConfigFile cfg("[gateway]\nport = 1\n");
  auto gw = GatewayProcess::start({.args = {"--config", cfg.path()}});
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_TRUE(contains(gw.stdout_text(), "Missing `gateway.bind` in config; using default 127.0.0.1"))
      << gw.output();
  EXPECT_TRUE(contains(gw.stdout_text(), "Missing `memory` section; using defaults")) << gw.output();
}

// What a person following the docs gets wrong, through the real binary: a mistake that can only do
// harm stops start-up (status 1) naming the key and its line; any other is a warning in the log
// naming the same, and the gateway serves.
TEST(ConfigAtStartup, ConfigurationMistakesAreNamedWithTheirKeyAndLine) {
  struct Case {
    std::string name;
    std::string toml;
    int status;
    std::string said;  // on stderr for status 1, in the log for status 0
    std::vector<std::pair<std::string, std::string>> env{};
  };
  const std::vector<Case> cases = {
      {"a zero time-out", "[gateway]\nport = 0\nheader_timeout_secs = 0\n", 1,
       "`gateway.header_timeout_secs` = 0 at line 3 is refused: it must be at least 1 (left out, it is 15)"},
      {"no connections at all", "[gateway]\nmax_connections = 0\n", 1,
       "`gateway.max_connections` = 0 at line 2 is refused: it must be at least 1"},
      {"no director runs at all", "[missions]\nmax_concurrent_orchestrator_runs = 0\n", 1,
       "`missions.max_concurrent_orchestrator_runs` = 0 at line 2 is refused"},
      {"a model key in the file", "[llm.providers.openai]\napi_key = \"sk-in-the-file\"\n", 1,
       "`llm.providers.openai.api_key` at line 2 is refused: secrets are never kept in the configuration "
       "file"},
      {"a relative run root", "[host]\nallowed_workspaces = []\nrun_roots = [\"relative/dir\"]\n", 1,
       "`host.run_roots[0]` = \"relative/dir\" at line 3 is refused"},
      {"the assistant writing anywhere", "[gateway]\nprojects_root = \"/\"\n", 1,
       "`gateway.projects_root` = \"/\" at line 2 is refused: it is the root folder"},
      {"a tier naming no provider", "[routing.model_tiers.operator]\nprovider = \"nope\"\nmodel = \"m\"\n", 1,
       "`routing.model_tiers.operator.provider` = \"nope\" at line 2 is refused"},
      {"a misspelt key", "[gateway]\nprot = 1\n", 0,
       "WARN quorvessan_world::config: Unknown key `gateway.prot` at line 2: nothing reads it; check its "
       "spelling"},
      {"a misspelt table", "[gatway]\nport = 1\n", 0,
       "WARN quorvessan_world::config: Unknown table `gatway` at line 1: nothing reads it or the keys in it"},
      {"the old template's db_path", "[memory]\ndb_path = \"~/.quorvessan-world/memory.db\"\n", 0,
       "WARN quorvessan_world::config: `memory.db_path` at line 2 is not read"},
      {"an unknown log level", "[telemetry]\nlog_level = \"warning\"\n", 0,
       "WARN quorvessan_world::config: `telemetry.log_level` = \"warning\": ignoring `warning`: invalid "
       "level "
       "`warning`; expected trace, debug, info, warn, error or off"},
      {"a port variable that is no port",
       "[gateway]\nport = 0\n",
       0,
       "WARN quorvessan_world::config: QUORVESSAN_WORLD_PORT is `abc`, which is no port",
       {{"QUORVESSAN_WORLD_PORT", "abc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile cfg(c.toml);
    if (c.status != 0) {
      GatewayProcess gw({.args = {"--config", cfg.path()}, .env = c.env});
      EXPECT_EQ(gw.wait_exit(), c.status) << gw.output();
      const std::string err = gw.stderr_text();
      EXPECT_TRUE(err.starts_with("Error: Refusing to start: the configuration file " + cfg.path() +
                                  " has a setting that can only do harm\n"))
          << err;
      EXPECT_TRUE(contains(err, c.said)) << err;
      EXPECT_FALSE(contains(gw.output(), "sk-in-the-file")) << gw.output();
      EXPECT_FALSE(fs::exists(gw.home() / ".quorvessan-world" / "db")) << gw.output();
      continue;
    }
    auto gw = GatewayProcess::start({.args = {"--config", cfg.path()}, .env = c.env});
    EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_TRUE(contains(gw.stdout_text(), c.said)) << gw.output();
    // Whatever the mistake, the log keeps its info lines: where the dashboard is.
    EXPECT_TRUE(contains(gw.stdout_text(), "INFO quorvessan_world::server: Dashboard: http://localhost:"))
        << gw.output();
  }
}

// An upgraded home keeps the old template's `backend = "keyring"`; on a server without a desktop
// session nothing can be saved, and the warning says what to change in which file.
TEST(ConfigAtStartup, TheKeyringWithoutADesktopSessionIsAWarningNamingTheFix) {
  ConfigFile cfg("[credentials]\nbackend = \"keyring\"\n");
  auto gw = GatewayProcess::start(
      {.args = {"--config", cfg.path()}, .env = {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", ""}}});
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_TRUE(contains(gw.stdout_text(),
                       "WARN quorvessan_world::startup: credentials: the Secret Service keyring that "
                       "`backend = \"keyring\"` names does not answer"))
      << gw.output();
  EXPECT_TRUE(contains(gw.stdout_text(),
                       "Without a desktop session, set `backend = \"auto\"` in the [credentials] "
                       "table (it keeps them in the encrypted file store " +
                           (gw.home() / ".quorvessan-world" / "secrets").string() + ") of " + cfg.path() +
                           "\n"))
      << gw.output();
}

TEST(ConfigAtStartup, CommandLinePortBeatsEnvironmentBeatsFile) {
  // Each losing source names a port that is held, so using it would end start-up.
  {
    LoopbackPort held(true), free_port(false);
    ConfigFile cfg("[gateway]\nport = " + held.text() + "\nbind = \"127.0.0.1\"\n");
    auto gw = GatewayProcess::start({.args = {"--config", cfg.path()},
                                     .env = {{"QUORVESSAN_WORLD_PORT", free_port.text()}},
                                     .ephemeral_port = false});
    EXPECT_EQ(gw.port(), free_port.port());
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
  {
    LoopbackPort held(true);
    auto gw = GatewayProcess::start({.args = {"--port", "0", "start"},
                                     .env = {{"QUORVESSAN_WORLD_PORT", held.text()}},
                                     .ephemeral_port = false});
    EXPECT_NE(gw.port(), held.port());
    EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
  {
    LoopbackPort held(true);
    GatewayProcess gw({.env = {{"QUORVESSAN_WORLD_PORT", held.text()}}, .ephemeral_port = false});
    EXPECT_EQ(gw.wait_exit(), 1) << gw.output();
    EXPECT_TRUE(contains(gw.stderr_text(), "127.0.0.1:" + held.text())) << gw.output();
  }
}

TEST(ConfigAtStartup, TheConfiguredLogLevelFiltersTheLog) {
  ConfigFile cfg("[telemetry]\nlog_level = \"warn,quorvessan_world::server=info\"\n");
  auto gw = GatewayProcess::start({.args = {"--config", cfg.path()}});
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_TRUE(contains(gw.stdout_text(), "Missing `gateway` section")) << gw.output();
  EXPECT_FALSE(contains(gw.stdout_text(), "Gateway stopped")) << gw.output();
}

TEST(ConfigAtStartup, BrokenFileEndsStartUpWithPathAndCause) {
  ConfigFile broken("[gateway]\nport = \"9000\"\n");
  ConfigFile fine("[gateway]\nport = 0\nbind = \"127.0.0.1\"\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // QUORVESSAN_WORLD_CONFIG beats --config.
  for (const auto& c :
       {Case{{"--config", broken.path()}, {}},
        Case{{"--config", fine.path()}, {{"QUORVESSAN_WORLD_CONFIG", "  " + broken.path() + " "}}}}) {
    GatewayProcess gw({.args = c.args, .env = c.env});
    EXPECT_EQ(gw.wait_exit(), 1) << gw.output();
    const std::string err = gw.stderr_text();
    EXPECT_TRUE(err.starts_with("Error: Failed to parse configuration file " + broken.path() +
                                "\n\nCaused by:\n    "))
        << err;
    EXPECT_TRUE(contains(err, "gateway.port: invalid type: string \"9000\", expected u16 at line 2")) << err;
    EXPECT_FALSE(contains(gw.stdout_text(), "listening on")) << gw.output();
  }
}

TEST(ConfigAtStartup, AFileThatCannotBeUsedEndsStartUpNamingTheFileAndTheCause) {
  qv::test::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // puts the bad thing at the path
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"not UTF-8",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "[gateway]\nbind = \"caf\xe9\"\n"; },
       "invalid UTF-8"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"a TOML syntax error",
       [](const fs::path& p) { std::ofstream(p) << "[gateway]\nport = 1\n[gateway\n"; }, "TOML parse error"},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone.toml", p); },
       "No such file or directory"},
      {"unreadable",
       [](const fs::path& p) {
         std::ofstream(p) << "[gateway]\nport = 1\n";
         fs::permissions(p, fs::perms::none);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root reads any file whatever its mode.
    if (c.name == "unreadable" && ::geteuid() == 0) continue;
    const fs::path path = dir.path() / (c.name + ".toml");
    c.make(path);
    GatewayProcess gw({.args = {"--config", path.string()}});
    EXPECT_EQ(gw.wait_exit(), 1) << gw.output();
    const std::string err = gw.stderr_text();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_TRUE(contains(err, path.string())) << err;
    EXPECT_TRUE(contains(err, c.cause)) << err;
    EXPECT_FALSE(contains(gw.stdout_text(), "listening on")) << gw.output();
    // Nothing of the world was opened or laid out on the defaults.
    EXPECT_FALSE(fs::exists(gw.home() / ".quorvessan-world" / "db")) << gw.output();
    EXPECT_FALSE(fs::exists(gw.home() / ".quorvessan-world" / "vault")) << gw.output();
  }

  // A named path in a folder that is not there is a misspelling: start-up stops naming the folder, and
  // nothing is made, neither the folder nor the gateway's data.
  const fs::path misspelt = dir.path() / "nwe" / "quorvessan_world.toml";
  GatewayProcess refused({.args = {"--config", misspelt.string()}});
  EXPECT_EQ(refused.wait_exit(), 1) << refused.output();
  EXPECT_TRUE(contains(refused.stderr_text(),
                       "Error: Refusing to start: the folder " + misspelt.parent_path().string() +
                           " of the configuration file " + misspelt.string() + " does not exist"))
      << refused.output();
  EXPECT_FALSE(fs::exists(misspelt.parent_path()));
  EXPECT_FALSE(fs::exists(refused.home() / ".quorvessan-world" / "db")) << refused.output();

  // Only a file that is not there at all, in a folder that is, is written from the template: the
  // gateway goes on, and says where it wrote it at warning level.
  const fs::path missing = dir.path() / "quorvessan_world.toml";
  auto gw = GatewayProcess::start({.args = {"--config", missing.string()}});
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_EQ(slurp(missing), config::kConfigTemplate);
  const std::string out = gw.stdout_text();
  const auto named = out.find("No configuration file was at " + missing.string() +
                              ", the path given with --config or QUORVESSAN_WORLD_CONFIG");
  ASSERT_NE(named, std::string::npos) << gw.output();
  const std::string line = out.substr(out.rfind('\n', named) + 1, named - out.rfind('\n', named));
  EXPECT_TRUE(contains(line, "WARN")) << line;
}

}  // namespace
}  // namespace qv::gateway
