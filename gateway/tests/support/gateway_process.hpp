#pragma once
// The real quorvessan-world binary as a child process, for end-to-end tests. Each process gets a
// fresh temporary HOME, removed again with its captured output when the object goes away.
//
//   auto gw = GatewayProcess::start();               // waits until it listens on an ephemeral port
//   GatewayClient client{gw.port()};
//   EXPECT_EQ(client.get("/health").status, 200);
//   EXPECT_EQ(gw.stop(), 0);                          // SIGTERM, then the exit status

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/waits.hpp"

namespace qv::gateway::test {

// The path of the quorvessan-world binary this build made.
const char* world_binary();

struct GatewayOptions {
  // Arguments after the program name (and after `--port 0` when `ephemeral_port` is set).
  std::vector<std::string> args{};
  // Set in the child's environment on top of the test's own, which is passed on without HOME, the
  // log filter and the gateway's own variables.
  std::vector<std::pair<std::string, std::string>> env{};
  bool ephemeral_port = true;
  // An existing folder to use as HOME, kept afterwards (to start the gateway again on the same data);
  // empty: a fresh temporary one.
  std::filesystem::path home{};
  // The child's working folder; empty: the test's own.
  std::filesystem::path cwd{};
  // The program to run; empty: the binary this build made.
  std::filesystem::path program{};
  // The child's limit of open descriptors (soft and hard), set before it starts (through util-linux's
  // `prlimit`); none: inherited.
  std::optional<unsigned long> open_files_limit{};
};

class GatewayProcess {
 public:
  // How long its waits (to listen, to exit) and a test's waits on it last at most; see patience().
  static inline const std::chrono::milliseconds kWait = qv::test::patience();

  // Starts the binary without waiting for anything; throws std::runtime_error when it cannot be run.
  explicit GatewayProcess(GatewayOptions options = {});
  // Starts the binary and waits until it listens; throws std::runtime_error, with its output, when it
  // does not.
  static GatewayProcess start(GatewayOptions options = {});

  GatewayProcess(GatewayProcess&& other) noexcept;
  GatewayProcess& operator=(GatewayProcess&&) = delete;
  // Kills the process group if the process still runs, then removes the temporary folder.
  ~GatewayProcess();

  // Waits for the "listening on {addr}:{port}" log line; the port, or nullopt when the process ended
  // first or `timeout` passed.
  std::optional<std::uint16_t> wait_listening(std::chrono::milliseconds timeout = kWait);
  // The port found by wait_listening; 0 before.
  std::uint16_t port() const { return port_; }

  // Sends SIGTERM (or `signal`) and waits for the exit, like wait_exit.
  int stop(int signal = SIGTERM, std::chrono::milliseconds timeout = kWait);
  // Waits for the process to end on its own: its exit code, 128 + the signal number when a signal
  // ended it, or -1 when `timeout` passed (the process is then killed).
  int wait_exit(std::chrono::milliseconds timeout = kWait);
  bool running();

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Both captured streams, labelled, for failure messages.
  std::string output() const;
  // Why a start found no port: how the process ended, its warnings and errors, then both logs.
  std::string why_not_listening();
  // Waits until `text` has appeared `times` times in the captured streams (a log line the test needs);
  // whether it did within `timeout`.
  bool wait_for_output(std::string_view text, int times = 1, std::chrono::milliseconds timeout = kWait) const;
  const std::filesystem::path& home() const { return home_; }
  pid_t pid() const { return pid_; }
  // The descriptors the process holds now (its /proc/<pid>/fd entries).
  int open_descriptors() const;
  // Of those, the sockets: what connections hold, without the database files that the read
  // connections open as load first reaches them.
  int open_sockets() const;
  // Its resident memory now in KiB (VmRSS of /proc/<pid>/status); -1 when unreadable.
  long resident_kib() const;

 private:
  bool reap(bool block);

  std::filesystem::path root_;  // holds home/, stdout.log and stderr.log
  std::filesystem::path home_;
  pid_t pid_ = -1;
  bool reaped_ = true;
  int exit_status_ = -1;
  std::uint16_t port_ = 0;
};

// Writes the configuration file of the gateway whose HOME is `home` (unless one is there already):
// the built-in template with the permission mode for root set, as an operator of a gateway that
// runs as root (CI does) configures it, so that its unattended claude runs may start.
void configure_claude_for_root(const std::filesystem::path& home);

}  // namespace qv::gateway::test
