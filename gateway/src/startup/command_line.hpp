#pragma once
// The gateway program's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qv::gateway {

// `credentials set <key> <value|->`, `credentials get <key>`, `credentials list`,
// `credentials migrate --from <store> --to <store>` (stores: "keyring", "file", "vault").
struct CredentialsCommand {
  enum class Action { Set, Get, List, Migrate };
  Action action = Action::List;
  std::string key;
  std::string value;
  std::string from;
  std::string to;
};

// `remote setup`, `remote status`.
enum class RemoteAction { Setup, Status };

struct CommandLine {
  enum class Command { Start, Credentials, Remote, Pair, McpBrowser };

  std::optional<std::string> config;           // --config <path>
  std::optional<std::uint16_t> port;           // --port <u16>, overrides every other source of the port
  bool onboard = false;                        // --onboard: run the wizard instead of any subcommand
  Command command = Command::Start;            // no subcommand means start
  bool open = false;                           // start --open
  CredentialsCommand credentials{};            // with Command::Credentials
  RemoteAction remote = RemoteAction::Status;  // with Command::Remote
};

// The name a user types for the subcommand, for messages.
const char* command_name(CommandLine::Command command);

// The program should end at once with this status: help or the version was printed on stdout (0),
// or the command line was invalid and the reason and a usage line printed on stderr (2).
struct ExitNow {
  int status;
};

// Reads argv. The options -c/--config, -p/--port, --onboard, -V/--version belong to the top level
// and stand before the subcommand; `credentials` and `remote` given without one of their own
// subcommands print their help on stderr and end with status 2.
std::variant<CommandLine, ExitNow> parse_command_line(int argc, const char* const* argv);

}  // namespace qv::gateway
