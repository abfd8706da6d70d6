/*
 * Starts a gateway on a PostgreSQL database and controls the trigger that can hold its row writes.
 * start_on_postgres prepares the home before it launches the process, install_row_gate then adds
 * the gate to that home's database, and row_gate_holds asks the server whether a write is waiting.
 */
#include "gateway/tests/support/row_gate.hpp"

#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/home_database.hpp"

namespace qv::gateway::test {

GatewayProcess start_on_postgres(const std::filesystem::path& home, const std::string& server_url,
                                 const std::string& token) {
  std::filesystem::create_directories(home);
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  write_world_snapshot(home, *world);
  use_database_server(home, server_url);
  return GatewayProcess::start(GatewayOptions{.env = {{"GATEWAY_AUTH_TOKEN", token}}, .home = home});
}

void install_row_gate(const std::filesystem::path& home, const std::vector<std::string>& tables,
                      bool deletes) {
  db_execute(home, kRowGateTable, {});
  db_execute(home, kRowGateFunction, {});
  // The function must exist by now, since CREATE TRIGGER refuses an unknown one.
  for (const auto& table : tables) db_execute(home, row_gate_trigger(table, deletes), {});
}

bool row_gate_holds(const std::filesystem::path& home) {
  // A held row loops over short pg_sleep calls, which the server reports as the wait event
  // PgSleep.
  auto rows = db_rows(home,
                      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quorvessan-world' AND "
                      "wait_event = 'PgSleep'");
  return !rows.empty() && rows.front().integer(0).value_or(0) > 0;
}

}  // namespace qv::gateway::test
