#include <cstdio>
#include <variant>

#include "common/allocator.hpp"
#include "gateway/src/config/startup_config.hpp"
#include "gateway/src/startup/command_line.hpp"
#include "gateway/src/startup/credentials_command.hpp"
#include "gateway/src/startup/dotenv.hpp"
#include "gateway/src/startup/gateway_start.hpp"
#include "tools/browser/mcp_server.hpp"

namespace {

constexpr int kUsageStatus = 2;

int report(const qv::Error& error) {
  std::fprintf(stderr, "%s\n", error.render().c_str());
  return 1;
}

int not_available(const char* what) {
  std::fprintf(stderr, "%s is not available yet in this build of quorvessan-world.\n", what);
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  using qv::gateway::CommandLine;
  qv::keep_freed_memory_for_reuse();
  // Before the command line, so that a developer's folder can set QUORVESSAN_WORLD_CONFIG and the rest.
  qv::gateway::load_dotenv();

  auto parsed = qv::gateway::parse_command_line(argc, argv);
  if (const auto* exit_now = std::get_if<qv::gateway::ExitNow>(&parsed)) return exit_now->status;
  const auto& command_line = std::get<CommandLine>(parsed);

  // The wizard wins over any subcommand.
  if (command_line.onboard) return not_available("The onboarding wizard (--onboard)");

  // These two never read or create the configuration.
  if (command_line.command == CommandLine::Command::Credentials) {
    qv::credentials::SecretServiceStore store;
    auto done = qv::gateway::run_credentials_command(command_line.credentials, store, stdout, stderr);
    return done ? 0 : report(done.error());
  }
  if (command_line.command == CommandLine::Command::McpBrowser) {
    auto served = qv::tools::mcp_browser::serve();
    return served ? 0 : report(served.error());
  }

  auto settled = qv::gateway::config::settle_startup_config(command_line.config, command_line.port);
  if (!settled) return report(settled.error());

  if (command_line.command == CommandLine::Command::Remote) return not_available("`remote`");
  if (command_line.command == CommandLine::Command::Pair) return not_available("`pair`");

  auto status = qv::gateway::run_gateway(command_line, std::move(*settled));
  return status ? 0 : report(status.error());
}
