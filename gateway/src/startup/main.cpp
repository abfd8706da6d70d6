#include <cstdio>
#include <variant>

#include "gateway/src/startup/command_line.hpp"
#include "gateway/src/startup/gateway_start.hpp"

int main(int argc, char** argv) {
  auto parsed = qv::gateway::parse_command_line(argc, argv);
  if (const auto* exit_now = std::get_if<qv::gateway::ExitNow>(&parsed)) return exit_now->status;

  auto status = qv::gateway::run_gateway(std::get<qv::gateway::CommandLine>(parsed));
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().render().c_str());
    return 1;
  }
  return 0;
}
