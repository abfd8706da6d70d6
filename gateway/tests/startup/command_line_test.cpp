// The command line: what each accepted argv means (in process), and the help screens, the version
// and the usage errors with their exit statuses (through the real binary).

#include "gateway/src/startup/command_line.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"

namespace qv::gateway {
namespace command_line_test {
namespace {

using Command = CommandLine::Command;

// Puts a program name in front of `args`, as a real argv has, and runs the parser in this process.
// If the parser asks to end at once instead of giving a command line, the failure is recorded and
// a default CommandLine comes back, so the caller's checks go on without a throw from std::get.
CommandLine parse(std::vector<std::string> args) {
  // The pointers borrow from `args`, which is taken by value and so lives until the return. No
  // null pointer is added at the end: `{"-p", "8080"}` gives a count of 3, and that count is the
  // only end mark.
  std::vector<const char*> argv = {"quorvessan-world"};
  for (const auto& a : args) argv.push_back(a.c_str());
  auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
  if (const auto* exit_now = std::get_if<ExitNow>(&parsed)) {
    ADD_FAILURE() << "ended with status " << exit_now->status;
    return {};
  }
  return std::get<CommandLine>(parsed);
}

TEST(CommandLine, AcceptedArgumentsTable) {
  // One accepted command line and the fields it must give. An empty optional means the option was
  // not given, which differs from a value of 0: `--port=0` must give port 0, not nullopt.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> config;
    std::optional<std::uint16_t> port;
    bool onboard;
    Command command;
  };
  // An empty row stands for no arguments and means Start. 65535 is the largest value the 16-bit
  // port can hold. The `--onboard remote status` row shows that parsing keeps both the flag and
  // the subcommand; which of them wins is checked through the binary below.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, false, Command::Start},
      {{"-p", "8080"}, std::nullopt, 8080, false, Command::Start},
      {{"--port", "8080"}, std::nullopt, 8080, false, Command::Start},
      {{"--port=0"}, std::nullopt, 0, false, Command::Start},
      {{"-p", "65535", "pair"}, std::nullopt, 65535, false, Command::Pair},
      {{"-c", "/etc/q.toml", "start", "--open"}, "/etc/q.toml", std::nullopt, false, Command::Start},
      {{"--config", "~/q.toml", "mcp-browser"}, "~/q.toml", std::nullopt, false, Command::McpBrowser},
      {{"--onboard", "remote", "status"}, std::nullopt, std::nullopt, true, Command::Remote},
      {{"remote", "setup"}, std::nullopt, std::nullopt, false, Command::Remote},
      {{"credentials", "list"}, std::nullopt, std::nullopt, false, Command::Credentials},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.config, c.config);
    EXPECT_EQ(cl.port, c.port);
    EXPECT_EQ(cl.onboard, c.onboard);
    EXPECT_EQ(cl.command, c.command);
  }
  // The table has no column for `open` or for the remote action, so its rows would pass with
  // either of them wrong; they are checked here.
  EXPECT_TRUE(parse({"start", "--open"}).open);
  EXPECT_FALSE(parse({"start"}).open);
  EXPECT_EQ(parse({"remote", "setup"}).remote, RemoteAction::Setup);
  EXPECT_EQ(parse({"remote", "status"}).remote, RemoteAction::Status);

  // After `--`, words that begin with a dash are plain values. Without it, `credentials set key
  // -value` is a usage error, as the next test expects.
  const auto set = parse({"credentials", "set", "--", "-key", "--value"}).credentials;
  EXPECT_EQ(set.action, CredentialsCommand::Action::Set);
  EXPECT_EQ(set.key, "-key");
  EXPECT_EQ(set.value, "--value");
  // A lone dash needs no `--` and stays the literal text "-" in the parsed value.
  EXPECT_EQ(parse({"credentials", "set", "k", "-"}).credentials.value, "-");
  const auto get = parse({"credentials", "get", "k"}).credentials;
  EXPECT_EQ(get.action, CredentialsCommand::Action::Get);
  EXPECT_EQ(get.key, "k");
}

TEST(CommandLine, HelpVersionAndUsageErrorsThroughTheBinary) {
  // One run of the binary. The parts are looked up separately as substrings, so neither their
  // order nor the text between them is fixed. An empty list asks for no text; whether that stream
  // must be empty follows from the status.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // parts of standard output
    std::vector<std::string> err;  // parts of standard error
  };
  // Each part must appear unbroken in the output, so a change in line wrapping or column layout
  // that splits one of these phrases fails the help rows.
  const std::vector<std::string> top_help = {
      "Quorvessan \u2014 self-hosted AI agent platform",
      "-c,--config CONFIG",
      "Path to config file (default: ~/.quorvessan-world/quorvessan_world.toml; created on first run if "
      "missing)",
      "-p,--port PORT",
      "Override gateway port",
      "--onboard",
      "Run the onboarding wizard (interactive setup)",
      "-V,--version",
      "Start the gateway (default when no subcommand)",
      "Manage the credential store (set, get, list, migrate)",
      "Remote access: reach this gateway from your phone, from anywhere",
      "Show the QR code that pairs the mobile app with this gateway",
      "Serve the browser tool over MCP on stdio (used by browser-kind tasks)"};
  // Shared by the three ways to ask for this help, which print it on standard output with status
  // 0, and by the bare `credentials`, which prints it on standard error with status 2.
  const std::vector<std::string> credentials_help = {"Store a credential by key",
                                                     "Retrieve a credential by key",
                                                     "List the keys the credential store holds (names only)"};
  const std::vector<std::string> remote_help = {
      "Set up remote access (Tailscale serve) and print the reachable URL",
      "Show remote reachability status"};
  // The hint rows fix how the suggested line is built: options already in front stay first, the
  // misplaced one moves before the subcommand, and the subcommand's own flags stay behind it. So
  // `-c a.toml start --open --port=9000` becomes `-c a.toml --port=9000 start --open`. A value
  // with a space comes back in single quotes, so the line can be pasted into a shell.
  const std::vector<Case> cases = {
      {{"--help"}, 0, top_help, {}},
      {{"-h"}, 0, top_help, {}},
      {{"help"}, 0, top_help, {}},
      {{"-V"}, 0, {"quorvessan-world 0.1.0\n"}, {}},
      {{"--version"}, 0, {"quorvessan-world 0.1.0\n"}, {}},
      {{"start", "--help"}, 0, {"Open dashboard in default browser after starting"}, {}},
      {{"pair", "-h"}, 0, {"Show the QR code that pairs the mobile app with this gateway"}, {}},
      {{"mcp-browser", "--help"}, 0, {"Serve the browser tool over MCP on stdio"}, {}},
      {{"credentials", "--help"}, 0, credentials_help, {}},
      {{"help", "credentials"}, 0, credentials_help, {}},
      {{"credentials", "help"}, 0, credentials_help, {}},
      {{"credentials", "help", "set"}, 0, {"Store a credential by key", "KEY", "VALUE"}, {}},
      {{"credentials", "set", "--help"},
       0,
       {"Store a credential by key", "KEY", "VALUE", "or - to read it from standard input"},
       {}},
      {{"remote", "--help"}, 0, remote_help, {}},
      {{"remote", "help"}, 0, remote_help, {}},
      {{"help", "remote", "status"}, 0, {"Show remote reachability status"}, {}},
      // Commands that only group others, given alone: their help, as an error.
      {{"credentials"}, 2, {}, credentials_help},
      {{"remote"}, 2, {}, remote_help},
      {{"help", "nothing"}, 2, {}, {"nothing"}},
      {{"start", "-V"}, 2, {}, {"-V"}},
      // The natural guess of options after the subcommand gets the command line that works.
      {{"start", "--config", "x.toml"},
       2,
       {},
       {"--config", "hint: options go before the subcommand: quorvessan-world --config x.toml start\n"}},
      {{"start", "--port", "9000"},
       2,
       {},
       {"--port", "hint: options go before the subcommand: quorvessan-world --port 9000 start\n"}},
      {{"-c", "a.toml", "start", "--open", "--port=9000"},
       2,
       {},
       {"hint: options go before the subcommand: quorvessan-world -c a.toml --port=9000 start --open\n"}},
      {{"credentials", "list", "--config", "my file.toml"},
       2,
       {},
       {"hint: options go before the subcommand: quorvessan-world --config 'my file.toml' credentials "
        "list\n"}},
      {{"--port", "70000"}, 2, {}, {"Usage:", "`70000` is no port: give a number from 0 to 65535"}},
      {{"--port", "-1"}, 2, {}, {"Usage:"}},
      {{"-p", "abc"}, 2, {}, {"Usage:", "`abc` is no port"}},
      // Read by the parser alone as 0 (a port the system picks) and as 80.
      {{"--port", ""},
       2,
       {},
       {"--port: `` is no port: give a number from 0 to 65535 (0 lets the system choose one)"}},
      {{"--port=0x50"}, 2, {}, {"`0x50` is no port"}},
      {{"--port"}, 2, {}, {"Usage:"}},
      {{"credentials", "set", "only-key"}, 2, {}, {"VALUE"}},
      {{"credentials", "set", "key", "-value"}, 2, {}, {"Usage:"}},
      {{"credentials", "get"}, 2, {}, {"KEY"}},
      {{"remote", "setup", "more"}, 2, {}, {"more"}},
      {{"remote", "stop"}, 2, {}, {"stop"}},
      {{"launch"}, 2, {}, {"launch", "Usage:"}},
      {{"--config", "\xff\xfe.toml"}, 2, {}, {"UTF-8"}},
      // The wizard wins over a subcommand; it needs a terminal, which the test's standard input is not.
      {{"--onboard"}, 1, {}, {"Onboarding Wizard", "the onboarding wizard needs an interactive terminal"}},
      {{"--onboard", "remote", "status"}, 1, {}, {"Onboarding Wizard", "interactive terminal"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // A new process for each row. It is made by the constructor and then waited for, since each of
    // these command lines must end by itself and not serve.
    test::GatewayProcess gw({.args = c.args, .ephemeral_port = false});
    // The exit comes before the two streams are read, so that their text is complete.
    EXPECT_EQ(gw.wait_exit(), c.status) << gw.output();
    const std::string out = gw.stdout_text();
    const std::string err = gw.stderr_text();
    for (const auto& part : c.out) EXPECT_NE(out.find(part), std::string::npos) << part << "\nin\n" << out;
    for (const auto& part : c.err) EXPECT_NE(err.find(part), std::string::npos) << part << "\nin\n" << err;
    // A row that lists no hint must not get one: `start -V` fails if a hint shows up beside its
    // error. Rows that do list one are skipped here, as the search above already demands it.
    if (std::none_of(c.err.begin(), c.err.end(),
                     [](const std::string& p) { return p.starts_with("hint:"); })) {
      EXPECT_EQ(err.find("hint:"), std::string::npos) << err;
    }
    // The streams never mix: success leaves standard error empty and a failure leaves standard
    // output empty. This holds for status 1 too, so the wizard's title must go to standard error
    // when there is no terminal.
    if (c.status == 0) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
}  // namespace command_line_test
}  // namespace qv::gateway
