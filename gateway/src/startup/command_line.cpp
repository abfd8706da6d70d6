#include "gateway/src/startup/command_line.hpp"

#include <CLI/CLI.hpp>

namespace qv::gateway {

std::variant<CommandLine, ExitNow> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Quorvessan world: the self-hosted agent gateway", "quorvessan-world"};
  // Lets global options follow the subcommand too ("start --port 9000").
  app.fallthrough();
  app.require_subcommand(0, 1);

  std::string config;
  std::uint16_t port = 0;
  bool open = false;
  bool onboard = false;
  auto* config_opt = app.add_option("--config", config, "Path of the configuration file");
  app.add_flag("--onboard", onboard, "Run the interactive onboarding wizard");
  auto* port_opt = app.add_option("--port", port, "Port to listen on (overrides the configuration)");
  auto* start = app.add_subcommand("start", "Run the gateway (the default)");
  start->add_flag("--open", open, "Open the dashboard in the default browser once serving");

  CredentialsCommand credentials;
  auto* creds = app.add_subcommand("credentials", "Set or get an entry of the system keychain");
  creds->require_subcommand(1);
  auto* creds_set = creds->add_subcommand("set", "Store a value under a key");
  creds_set->add_option("key", credentials.key, "Entry key")->required();
  creds_set->add_option("value", credentials.value, "Value to store")->required();
  auto* creds_get = creds->add_subcommand("get", "Print the value stored under a key");
  creds_get->add_option("key", credentials.key, "Entry key")->required();
  creds->add_subcommand("list", "List keys (the keychain cannot)");

  auto* remote = app.add_subcommand("remote", "Set up or check remote access");
  remote->require_subcommand(1);
  auto* remote_setup = remote->add_subcommand("setup", "Make the gateway reachable from your devices");
  remote->add_subcommand("status", "Show how the gateway can be reached");
  auto* pair = app.add_subcommand("pair", "Show a QR code to pair the mobile app");
  auto* mcp_browser = app.add_subcommand("mcp-browser", "Serve the browser tool over MCP on stdin/stdout");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);  // prints help, or the reason to stderr
    return ExitNow{status == 0 ? 0 : 2};
  }

  CommandLine out;
  if (config_opt->count() > 0) out.config = config;
  if (port_opt->count() > 0) out.port = port;
  out.open = open;
  out.onboard = onboard;
  if (remote->parsed()) {
    out.command = CommandLine::Command::Remote;
    out.remote = remote_setup->parsed() ? RemoteAction::Setup : RemoteAction::Status;
  } else if (pair->parsed()) {
    out.command = CommandLine::Command::Pair;
  } else if (mcp_browser->parsed()) {
    out.command = CommandLine::Command::McpBrowser;
  } else if (creds->parsed()) {
    out.command = CommandLine::Command::Credentials;
    credentials.action = creds_set->parsed()   ? CredentialsCommand::Action::Set
                         : creds_get->parsed() ? CredentialsCommand::Action::Get
                                               : CredentialsCommand::Action::List;
    out.credentials = std::move(credentials);
  }
  return out;
}

const char* command_name(CommandLine::Command command) {
  switch (command) {
    case CommandLine::Command::Start: return "start";
    case CommandLine::Command::Credentials: return "credentials";
    case CommandLine::Command::Remote: return "remote";
    case CommandLine::Command::Pair: return "pair";
    case CommandLine::Command::McpBrowser: return "mcp-browser";
  }
  return "start";
}

}  // namespace qv::gateway
