#include "gateway/src/startup/command_line.hpp"

#include <iostream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/text.hpp"

namespace qv::gateway {
namespace {

constexpr const char* kProgram = "quorvessan-world";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kDefaultConfig = "~/.quorvessan-world/quorvessan_world.toml";

// The help screen of `app` itself (`App::help` would show the subcommand chosen under it), with the
// whole command path in its usage line.
std::string help_screen(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* parent = app->get_parent(); parent; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

// The usage line of `app` as the formatter writes it in the help screen ("Usage: …").
std::string usage_line(const CLI::App* app) {
  const std::string help = help_screen(app);
  const auto at = help.find("Usage: ");
  if (at == std::string::npos) return {};
  const auto end = help.find('\n', at);
  return help.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The innermost command the parser had entered when it stopped.
const CLI::App* innermost(const CLI::App* app) {
  for (;;) {
    auto chosen = app->get_subcommands();
    if (chosen.empty()) return app;
    app = chosen.front();
  }
}

std::string failure_text(const CLI::App* app, const CLI::Error& e, const std::string& hint = {}) {
  return fmt::format("error: {}\n\n{}{}\n\nFor more information, try '--help'.\n", e.what(),
                     hint.empty() ? "" : "hint: " + hint + "\n\n", usage_line(innermost(app)));
}

// The options of the top level (they stand before the subcommand), and whether each takes a value.
struct TopOption {
  std::string_view name;
  bool takes_value;
};
constexpr TopOption kTopOptions[] = {
    {"-c", true}, {"--config", true}, {"-p", true}, {"--port", true}, {"--onboard", false}};

// How many arguments from `args[i]` make up one top-level option (with its value); 0 when it is none.
std::size_t top_option_at(const std::vector<std::string>& args, std::size_t i) {
  const std::string& a = args[i];
  for (const auto& option : kTopOptions) {
    if (a == option.name) return option.takes_value && i + 1 < args.size() ? 2 : 1;
    if (option.takes_value && option.name.starts_with("--") && a.starts_with(std::string(option.name) + "="))
      return 1;
  }
  return 0;
}

std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "-_./=:,+@%~") == std::string::npos) {
    return word;
  }
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `start --port 18870` is the natural guess, and CLI11 only says the arguments were not expected:
// the same command line with the top-level options moved before the subcommand, when some stand
// after it.
std::string misplaced_option_hint(const std::vector<std::string>& args, const CLI::App& app) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::size_t width = top_option_at(args, i);
    if (width == 0) break;
    i += width;
  }
  if (i == args.size() || args[i].starts_with("-")) return {};
  bool is_subcommand = false;
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    is_subcommand = is_subcommand || sub->get_name() == args[i];
  }
  if (!is_subcommand) return {};
  std::vector<std::string> moved;
  std::vector<std::string> rest;
  for (std::size_t j = i; j < args.size(); ++j) {
    if (args[j] == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(j), args.end());
      break;
    }
    const std::size_t width = j > i ? top_option_at(args, j) : 0;
    auto& into = width > 0 ? moved : rest;
    into.insert(into.end(), args.begin() + static_cast<std::ptrdiff_t>(j),
                args.begin() + static_cast<std::ptrdiff_t>(j + std::max<std::size_t>(width, 1)));
    j += width > 1 ? width - 1 : 0;
  }
  if (moved.empty()) return {};
  std::string line = kProgram;
  for (const std::vector<std::string>* part :
       std::initializer_list<const std::vector<std::string>*>{&args, &moved, &rest}) {
    const std::size_t end = part == &args ? i : part->size();
    for (std::size_t k = 0; k < end; ++k) line += " " + shell_word((*part)[k]);
  }
  return "options go before the subcommand: " + line;
}

// A port as a person types it: decimal digits, 0 to 65535. CLI11 alone reads "" as 0 (the system
// picks a port, not what anyone typing a port meant) and "0x50" as 80.
std::string check_port(std::string& text) {
  const bool digits =
      !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits && std::stoul(text) <= 65535) return {};
  return fmt::format("`{}` is no port: give a number from 0 to 65535 (0 lets the system choose one)", text);
}

// `help [COMMAND]…` under `parent`: the screen of the command it names, or of `parent` itself.
CLI::App* add_help_command(CLI::App* parent, std::vector<std::string>& path) {
  auto* help = parent->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", path, "The subcommand whose help to print");
  return help;
}

}  // namespace

std::variant<CommandLine, ExitNow> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Quorvessan \u2014 self-hosted AI agent platform", kProgram};
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  app.failure_message([&args](const CLI::App* failed, const CLI::Error& e) {
    // `failed` is the top level: the root of the subcommands to look for.
    return failure_text(failed, e, misplaced_option_hint(args, *failed));
  });
  app.require_subcommand(0, 1);

  std::string config;
  std::uint16_t port = 0;
  bool open = false;
  bool onboard = false;
  auto* config_opt =
      app.add_option(
             "-c,--config", config,
             "Path to config file (default: ~/.quorvessan-world/quorvessan_world.toml; created on first "
             "run if missing)")
          ->type_name("CONFIG")
          ->default_str(kDefaultConfig);
  auto* port_opt = app.add_option("-p,--port", port, "Override gateway port")
                       ->type_name("PORT")
                       ->check(CLI::Validator(check_port, ""));
  app.add_flag("--onboard", onboard, "Run the onboarding wizard (interactive setup)");
  // Set after the options so that help lists the options first; subcommands take the help flag over.
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, kVersion), "Print version");
  app.set_help_flag("-h,--help", "Print help");

  auto* start = app.add_subcommand("start", "Start the gateway (default when no subcommand)");
  start->add_flag("--open", open, "Open dashboard in default browser after starting");

  CredentialsCommand credentials;
  auto* creds = app.add_subcommand("credentials", "Manage the credential store (set, get, list, migrate)");
  creds->require_subcommand(0, 1);
  auto* creds_set = creds->add_subcommand("set", "Store a credential by key");
  creds_set->add_option("KEY", credentials.key)->required();
  creds_set
      ->add_option(
          "VALUE", credentials.value,
          "The secret, or - to read it from standard input (not shown on a terminal; keeps it out of "
          "the process list and the shell's history)")
      ->required();
  auto* creds_get = creds->add_subcommand("get", "Retrieve a credential by key");
  creds_get->add_option("KEY", credentials.key)->required();
  auto* creds_list = creds->add_subcommand("list", "List the keys the credential store holds (names only)");
  auto* creds_migrate = creds->add_subcommand(
      "migrate", "Copy every secret from one credential store to another (keyring, file or vault)");
  const std::vector<std::string> stores = {"keyring", "file", "vault"};
  creds_migrate->add_option("--from", credentials.from, "The store the secrets are in now")
      ->required()
      ->check(CLI::IsMember(stores));
  creds_migrate->add_option("--to", credentials.to, "The store to copy them to (stop the gateway first)")
      ->required()
      ->check(CLI::IsMember(stores));

  auto* remote =
      app.add_subcommand("remote", "Remote access: reach this gateway from your phone, from anywhere");
  remote->require_subcommand(0, 1);
  auto* remote_setup =
      remote->add_subcommand("setup", "Set up remote access (Tailscale serve) and print the reachable URL");
  auto* remote_status = remote->add_subcommand("status", "Show remote reachability status");

  auto* pair = app.add_subcommand("pair", "Show the QR code that pairs the mobile app with this gateway");
  auto* mcp_browser = app.add_subcommand(
      "mcp-browser", "Serve the browser tool over MCP on stdio (used by browser-kind tasks)");

  std::vector<std::string> help_path;
  std::vector<std::string> creds_help_path;
  std::vector<std::string> remote_help_path;
  auto* help = add_help_command(&app, help_path);
  auto* creds_help = add_help_command(creds, creds_help_path);
  auto* remote_help = add_help_command(remote, remote_help_path);

  // Every argument must be text: a path or a secret that is not valid UTF-8 would be mangled later.
  for (int i = 1; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) {
      std::cerr << failure_text(&app,
                                CLI::ValidationError("invalid UTF-8 was detected in one or more arguments"));
      return ExitNow{2};
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return ExitNow{status == 0 ? 0 : 2};
  }

  // `help [COMMAND]…`: the screen of the named command, searched from the command `help` stands under.
  for (auto [parent, command, path] : {std::tuple{static_cast<CLI::App*>(&app), help, &help_path},
                                       std::tuple{creds, creds_help, &creds_help_path},
                                       std::tuple{remote, remote_help, &remote_help_path}}) {
    if (!command->parsed()) continue;
    CLI::App* target = parent;
    for (const auto& name : *path) {
      CLI::App* next = nullptr;
      for (auto* sub : target->get_subcommands([&](CLI::App* s) { return s->get_name() == name; }))
        next = sub;
      if (!next) {
        std::cerr << failure_text(target, CLI::ExtrasError("unrecognized subcommand '" + name + "'", 2));
        return ExitNow{2};
      }
      target = next;
    }
    std::cout << help_screen(target);
    return ExitNow{0};
  }

  // A command that only groups others, given alone, shows what it offers, as an error.
  for (auto* group : {creds, remote}) {
    if (group->parsed() && group->get_subcommands().empty()) {
      std::cerr << help_screen(group);
      return ExitNow{2};
    }
  }

  CommandLine out;
  if (config_opt->count() > 0) out.config = config;
  if (port_opt->count() > 0) out.port = port;
  out.open = open;
  out.onboard = onboard;
  if (remote->parsed()) {
    out.command = CommandLine::Command::Remote;
    out.remote = remote_setup->parsed() ? RemoteAction::Setup : RemoteAction::Status;
    (void)remote_status;
  } else if (pair->parsed()) {
    out.command = CommandLine::Command::Pair;
  } else if (mcp_browser->parsed()) {
    out.command = CommandLine::Command::McpBrowser;
  } else if (creds->parsed()) {
    out.command = CommandLine::Command::Credentials;
    if (creds_set->parsed()) {
      credentials.action = CredentialsCommand::Action::Set;
    } else if (creds_get->parsed()) {
      credentials.action = CredentialsCommand::Action::Get;
    } else if (creds_migrate->parsed()) {
      credentials.action = CredentialsCommand::Action::Migrate;
    } else {
      credentials.action = CredentialsCommand::Action::List;
      (void)creds_list;
    }
    out.credentials = std::move(credentials);
  }
  return out;
}

const char* command_name(CommandLine::Command command) {
  switch (command) {
    case CommandLine::Command::Start:
      return "start";
    case CommandLine::Command::Credentials:
      return "credentials";
    case CommandLine::Command::Remote:
      return "remote";
    case CommandLine::Command::Pair:
      return "pair";
    case CommandLine::Command::McpBrowser:
      return "mcp-browser";
  }
  return "start";
}

}  // namespace qv::gateway
