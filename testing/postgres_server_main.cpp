// Starts and stops the PostgreSQL server a ctest run shares: `qv_test_postgres start|stop FOLDER`.
// A machine without PostgreSQL is not a failure here: the reason is left in the folder and every
// PostgreSQL test of the run skips with it.

#include <cstdio>
#include <fstream>
#include <string>

#include "testing/postgres_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv_test_postgres start|stop FOLDER\n");
    return 2;
  }
  const std::string command = argv[1];
  const std::filesystem::path folder = argv[2];
  if (command == "stop") {
    qv::test::PostgresServer::stop_in(folder);
    return 0;
  }
  if (command != "start") return 2;
  qv::test::PostgresServer::stop_in(folder);  // a server an interrupted run left behind
  std::string why;
  if (!qv::test::PostgresServer::start_in(folder, &why)) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "why") << why << "\n";
    std::printf("PostgreSQL tests will be skipped: %s\n", why.c_str());
    return 0;
  }
  std::printf("PostgreSQL server started in %s\n", folder.c_str());
  return 0;
}
