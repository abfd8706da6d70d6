#pragma once
// A gate inside PostgreSQL for the rows a gateway writes, so that a test can hold a change while its
// row is being written and read what others are shown meanwhile: a row written whose text holds
// "hold-" waits in the server (in pg_sleep) until the gate holds a word of it, and is then refused
// ("refused by the test") when that word was let in to refuse. A word taken out closes the gate for
// it again.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/tests/support/gateway_process.hpp"

namespace qv::gateway::test {

// The gate's table and its function, in that order.
inline constexpr const char* kRowGateTable =
    "CREATE TABLE test_gate (word TEXT NOT NULL, refuse BOOLEAN NOT NULL DEFAULT false)";
inline constexpr const char* kRowGateFunction = R"(CREATE FUNCTION test_gate_hold() RETURNS trigger AS $$
DECLARE
  r text;
BEGIN
  IF TG_OP = 'DELETE' THEN r := row_to_json(OLD)::text; ELSE r := row_to_json(NEW)::text; END IF;
  IF position('hold-' in r) > 0 THEN
    WHILE NOT EXISTS (SELECT 1 FROM test_gate g WHERE position(g.word in r) > 0) LOOP
      PERFORM pg_sleep(0.01);
    END LOOP;
    IF EXISTS (SELECT 1 FROM test_gate g WHERE position(g.word in r) > 0 AND g.refuse) THEN
      RAISE EXCEPTION 'refused by the test';
    END IF;
  END IF;
  IF TG_OP = 'DELETE' THEN RETURN OLD; END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql)";

// The trigger that gates the rows of `table` as they are inserted and updated, and deleted too when
// `deletes`.
inline std::string row_gate_trigger(std::string_view table, bool deletes = false) {
  return std::string("CREATE TRIGGER test_gate_hold BEFORE INSERT OR UPDATE") +
         (deletes ? " OR DELETE" : "") + " ON " + std::string(table) +
         " FOR EACH ROW EXECUTE FUNCTION test_gate_hold()";
}

// Lets `$1` (the word) in; `$2` is "true" for its rows to be refused, "false" to pass.
inline constexpr const char* kRowGateOpen = "INSERT INTO test_gate (word, refuse) VALUES ($1, $2::boolean)";

// A gateway of a fresh world in `home`, on a fresh schema of the PostgreSQL server at `server_url`,
// its operator's token `token`.
GatewayProcess start_on_postgres(const std::filesystem::path& home, const std::string& server_url,
                                 const std::string& token);

// Puts the gate on the database of `home`, for the rows of `tables` (deleted ones too when `deletes`).
void install_row_gate(const std::filesystem::path& home, const std::vector<std::string>& tables,
                      bool deletes = false);

// Whether a write of the gateway on `home`'s database waits at the gate now.
bool row_gate_holds(const std::filesystem::path& home);

}  // namespace qv::gateway::test
