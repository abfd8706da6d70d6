#include <vector>
#include <string>

#include "desktop/whisper/driver.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return qv::whisper::run_program(args);
}
