#include <csignal>
#include <string>
#include <vector>

#include "desktop/whisper/driver.hpp"

int main(int argc, char** argv) {
  // A host that closed our standard output loses the events, but the program goes on and still
  // answers "quit" with status 0.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return qv::whisper::run_program(args);
}
