#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "desktop/dictation/driver.hpp"
#include "desktop/dictation/linux_platform.hpp"

int main(int argc, char** argv) {
  // A host that closed its end of the pipe loses the events; the program goes on until its input ends.
  ::signal(SIGPIPE, SIG_IGN);
  const qv::dictation::Output output(1, 2);
  std::vector<std::string> args(argv, argv + argc);
  const int status = qv::dictation::run_dictation(args, 0, output, qv::dictation::make_linux_platform);
  // Ending the process releases the audio device and the speech engine; nothing is torn down first.
  ::_Exit(status);
}
