// The browser tool's MCP server as a coding agent drives it: JSON-RPC messages, one a line, on
// standard input, served by the real loop until the input ends. No browser can be found (the
// search path is emptied), so a tool call fails at its launch instead of opening one; replies go
// to /dev/null. The server must end each input cleanly, whatever the lines hold.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.hpp"
#include "tools/browser/mcp_server.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("PATH", "/nonexistent", 1);
  ::setenv("QUORVESSAN_WORLD_BROWSER_ALLOWED_DOMAINS", "example.invalid", 1);
  ::unsetenv("QUORVESSAN_WORLD_BROWSER_ARTIFACT_DIR");
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) qv::fuzz::broken("cannot send replies to /dev/null");
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("qv-fuzz-mcp", 0);
  if (fd < 0) qv::fuzz::broken("memfd_create");
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) qv::fuzz::broken("write input");
  ::lseek(fd, 0, SEEK_SET);
  if (::dup2(fd, STDIN_FILENO) < 0) qv::fuzz::broken("dup2 standard input");
  ::close(fd);
  auto status = qv::tools::mcp_browser::serve();
  (void)status;  // invalid UTF-8 ends the loop with an error: a refusal, not a fault
  std::fflush(stdout);
  return 0;
}
