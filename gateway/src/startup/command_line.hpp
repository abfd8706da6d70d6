#pragma once
// The gateway program's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qv::gateway {

// `credentials set <key> <value>`, `credentials get <key>`, `credentials list`.
struct CredentialsCommand {
  enum class Action { Set, Get, List };
  Action action = Action::List;
  std::string key;
  std::string value;
};

struct CommandLine {
  enum class Command { Start, Credentials };

  std::optional<std::string> config;  // --config <path>
  std::optional<std::uint16_t> port;  // --port <u16>, overrides every other source of the port
  Command command = Command::Start;   // no subcommand means start
  bool open = false;                  // start --open
  CredentialsCommand credentials{};   // with Command::Credentials
};

// The program should end at once with this status: help was printed (0) or the command line was
// invalid and the reason printed to stderr (2).
struct ExitNow {
  int status;
};

// Reads argv. Global options may stand before or after the subcommand.
std::variant<CommandLine, ExitNow> parse_command_line(int argc, const char* const* argv);

}  // namespace qv::gateway
