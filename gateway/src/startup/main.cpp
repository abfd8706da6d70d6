#include <cstdio>
#include <variant>

#include "gateway/src/startup/command_line.hpp"
#include "gateway/src/startup/credentials_command.hpp"
#include "gateway/src/startup/gateway_start.hpp"

int main(int argc, char** argv) {
  auto parsed = qv::gateway::parse_command_line(argc, argv);
  if (const auto* exit_now = std::get_if<qv::gateway::ExitNow>(&parsed)) return exit_now->status;

  const auto& command_line = std::get<qv::gateway::CommandLine>(parsed);
  if (command_line.command == qv::gateway::CommandLine::Command::Credentials) {
    qv::credentials::SecretServiceStore store;
    auto done = qv::gateway::run_credentials_command(command_line.credentials, store, stdout, stderr);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().render().c_str());
      return 1;
    }
    return 0;
  }

  auto status = qv::gateway::run_gateway(command_line);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().render().c_str());
    return 1;
  }
  return 0;
}
