// The dictation program over the scripted backends: the script is the JSON file named by
// QV_DICTATE_SCRIPT (none: an empty script).
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include "desktop/dictation/driver.hpp"
#include "desktop/dictation/tests/support/scripted_platform.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  nlohmann::json script = nlohmann::json::object();
  if (const char* path = ::getenv("QV_DICTATE_SCRIPT")) script = nlohmann::json::parse(std::ifstream(path));
  const qv::dictation::Output output(1, 2);
  auto make = [&script](boost::asio::any_io_executor main, boost::asio::thread_pool&) {
    return qv::dictation::test::make_scripted_platform(main, script).platform;
  };
  return qv::dictation::run_dictation(std::vector<std::string>(argv, argv + argc), 0, output, make);
}
