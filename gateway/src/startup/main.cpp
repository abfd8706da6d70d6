#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "common/allocator.hpp"
#include "common/descendants.hpp"
#include "common/http_client.hpp"
#include "common/sandbox.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/config/startup_config.hpp"
#include "gateway/src/ops/remote_commands.hpp"
#include "gateway/src/ops/wizard.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/startup/command_line.hpp"
#include "gateway/src/startup/core_dumps.hpp"
#include "gateway/src/startup/credentials_command.hpp"
#include "gateway/src/startup/dotenv.hpp"
#include "gateway/src/startup/gateway_start.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "tools/browser/mcp_server.hpp"

namespace {

int report(const qv::Error& error) {
  std::fprintf(stderr, "%s\n", error.render().c_str());
  return 1;
}

// The wizard is handed the effective configuration path with "~" expanded, whatever else was asked.
int run_wizard(const std::optional<std::string>& config_option) {
  namespace gw = qv::gateway;
  const std::string path = gw::config::expand_tilde(gw::config::effective_config_path(config_option));
  auto prompts = gw::ops::terminal_prompter();
  // The store a gateway with the default `backend = "auto"` (what the wizard writes) will read.
  auto store =
      gw::choose_secret_store(gw::config::AppConfig{}, gw::config::home_folder().value_or(""), nullptr);
  if (!store) return report(store.error());
  qv::HttpClient http;
  gw::wizard::WizardContext context{*prompts, *store->store, http};
  if (auto home = gw::config::home_folder()) context.vault_file = gw::gateway_vault_file(*home).string();
  auto done = gw::wizard::run(path, context);
  return done ? 0 : report(done.error());
}

}  // namespace

int main(int argc, char** argv) {
  using qv::gateway::CommandLine;
  // Before any secret is read: the .env file, the configuration, the credential store.
  qv::gateway::keep_out_of_core_dumps_from_env();
  qv::tune_allocator_for_server();
  // Before the command line, so that a developer's folder can set QUORVESSAN_WORLD_CONFIG and the rest.
  qv::gateway::load_dotenv();

  auto parsed = qv::gateway::parse_command_line(argc, argv);
  if (const auto* exit_now = std::get_if<qv::gateway::ExitNow>(&parsed)) return exit_now->status;
  const auto& command_line = std::get<CommandLine>(parsed);

  // The wizard wins over any subcommand.
  if (command_line.onboard) return run_wizard(command_line.config);

  // Neither creates the configuration; the credentials commands read it when it is there.
  if (command_line.command == CommandLine::Command::Credentials) {
    auto done = qv::gateway::run_credentials_from_terminal(command_line.credentials, command_line.config,
                                                           stdout, stderr);
    return done ? 0 : report(done.error());
  }
  if (command_line.command == CommandLine::Command::McpBrowser) {
    auto served = qv::tools::mcp_browser::serve();
    return served ? 0 : report(served.error());
  }

  auto settled = qv::gateway::config::settle_startup_config(command_line.config, command_line.port);
  if (!settled) return report(settled.error());

  const auto& config = settled->loaded.config;
  auto probe = qv::gateway::ops::probe_options_from_env();
  probe.bind = config.bind;
  if (command_line.command == CommandLine::Command::Remote) {
    if (command_line.remote == qv::gateway::RemoteAction::Status) {
      return qv::gateway::ops::remote_status_command(config.port, probe, stdout);
    }
    return qv::gateway::ops::remote_setup_command(config.port, probe, stdout, stderr);
  }
  if (command_line.command == CommandLine::Command::Pair) {
    auto paired = qv::gateway::ops::pair_command(config.port, probe, stdout, stderr);
    return paired ? *paired : report(paired.error());
  }

  // What a run's program starts and leaves behind stays ours to find (its parent becomes this
  // process), so that it ends with the gateway instead of working on after it.
  if (auto adopted = qv::adopt_orphans(); !adopted) {
    std::fprintf(stderr, "warning: programs that runs leave behind may outlive the gateway: %s\n",
                 adopted.error().joined().c_str());
  }
  // The runs' programs see none of the gateway's data, nor any workspace's notes but their own folder.
  const auto places = qv::gateway::policy::host_places();
  qv::sandbox::hide_folders({places.data, places.notes});
  if (auto missing = qv::sandbox::missing()) {
    std::fprintf(
        stderr,
        "warning: the programs of runs are not sealed in a sandbox (%s): the operator's runs reach the "
        "gateway's files; other workspaces get no runs on this machine\n",
        missing->c_str());
  }
  auto status = qv::gateway::run_gateway(command_line, std::move(*settled));
  // The runs' own programs were stopped with the gateway's work; what they left behind goes now.
  qv::end_descendants(std::chrono::seconds(3));
  return status ? 0 : report(status.error());
}
