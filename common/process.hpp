#pragma once
// The one way the gateway runs another program. A child is started from an argument vector (never
// through a shell), with an environment the caller lists (never ours whole), with no descriptor of
// ours beyond the standard three and those the caller hands over, in a process group of its own,
// with standard output and standard error drained together so neither can fill and stall it.
// Time-outs and cancellation end the whole group (TERM, a grace period, then KILL) and the child
// is always reaped before a run returns. Output is capped and decoded lossily as UTF-8.
//
// A run is kept whole: whatever the child starts, in a session or process group of its own, with its
// environment cleared, forked twice, ends when the child does, when the run is ended, and when this
// process dies by any signal, SIGKILL included. The child runs in a sandbox of its own (sandbox.hpp),
// its own PID namespace, sealed off from the gateway's data when asked; where no sandbox can be made,
// a keeper (process_keeper.hpp) keeps it whole instead, and a sealed child runs unsealed with a warning.
//
// Asio stays out of this header: the awaitable form is only declared here.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/sandbox.hpp"

namespace qv {

class FileDescriptor;

// The environment every child gets unless a caller says otherwise: PATH, HOME, USER, LANG, TERM,
// TMPDIR, the proxy variables (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY, each in upper and
// lower case) and the certificate authority ones (NODE_EXTRA_CA_CERTS, SSL_CERT_FILE, SSL_CERT_DIR),
// as far as this process has them, plus the variables `extra` names. An `extra` entry that
// ends in '*' names every variable with that prefix ("CLAUDE_*"). Entries come out as "NAME=value".
std::vector<std::string> scrubbed_environment(std::initializer_list<std::string_view> extra = {});

// The value NAME has among "NAME=value" entries (a child's environment); none when it is not there.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name);

struct ProcessOptions {
  // A path, or a bare name looked up on the PATH of the child's environment (ours when it has none).
  std::string program;
  // The arguments after the program name; each reaches the child as one argument, byte for byte.
  std::vector<std::string> args;
  // The child's whole environment as "NAME=value" entries; absent: `scrubbed_environment()`.
  std::optional<std::vector<std::string>> env;
  // Where the child starts; empty: our working directory.
  std::filesystem::path cwd;
  // Where the child starts, as an open folder (open_folder_exactly): wins over `cwd`, and is the
  // folder it names whatever its path has become since.
  std::shared_ptr<const FileDescriptor> cwd_dir;
  // Bytes written to the child's standard input, which is then closed; absent: /dev/null.
  std::optional<std::string> stdin_bytes;
  // Descriptors the child gets as 3, 4, ... in this order (an entry may repeat), for a channel
  // beyond the standard three that a program expects at fixed numbers. The run lets go of them
  // once the child is started (or could not be): a caller that keeps no copy has them closed on
  // its side then, and so sees the end of the channel when the child's side goes.
  std::vector<std::shared_ptr<const FileDescriptor>> child_fds;

  // The longest the whole run may take.
  std::optional<std::chrono::milliseconds> timeout;
  // The longest the child may go without writing to either output.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Between TERM and KILL when the group is ended.
  std::chrono::milliseconds kill_grace{2000};
  // After the child exited, how long output is still read from grandchildren that hold its pipes.
  std::chrono::milliseconds exit_drain{1000};
  // Asking it to stop ends the run as `Cancelled` (TERM, grace, KILL).
  std::stop_token stop;

  // Bytes kept of each output; what comes after is read and dropped, and a marker says so.
  size_t capture_limit = 8 * 1024 * 1024;
  // Called with each line of standard output as it arrives (lossily decoded, without its line feed
  // and a carriage return before it; a last line without line feed comes at the end). It runs on
  // the run's own strand, one line at a time; it must not block. Lines are captured too. A handler
  // that throws is not called again; the run goes on.
  std::function<void(std::string_view line)> on_stdout_line;
  // Called once with the child's process id (also its group's) as soon as it runs: for owners that
  // must be able to end it without the event loop, as when they are destroyed after it stopped.
  std::function<void(int pid)> on_start;

  // Whether what the child starts ends with the run (see above). Off only for a program whose job is
  // to leave something running once it exits, and whose leftovers may live as long as this process:
  // a server's control program that starts the server in the background, the desktop's opener of a
  // browser, a clipboard owner.
  bool contained = true;
  // For a contained child: sealed in its sandbox (sandbox.hpp), with what it may write besides its
  // working folder, its program's own configuration and the temporary folders. For every program a
  // run of an agent, a check or a tool starts on behalf of a workspace.
  std::optional<sandbox::Writable> sealed;
};

enum class ProcessEnd {
  Exited,        // the child exited by itself; see `exit_code`
  Signaled,      // a signal we did not send ended it; see `signal`
  TimedOut,      // `timeout` passed and the group was ended
  IdleTimedOut,  // `idle_timeout` passed and the group was ended
  Cancelled,     // `stop` was requested and the group was ended
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::Exited;
  int exit_code = -1;  // when the child exited (also after a time-out, if it exited on TERM)
  int signal = 0;      // the signal that ended the child, 0 when it exited
  std::string out;     // standard output, lossy UTF-8, cut with a marker past the limit
  std::string err;     // standard error, likewise
  bool out_truncated = false;
  bool err_truncated = false;
  std::chrono::milliseconds elapsed{0};

  // Exited by itself with status 0.
  bool success() const { return end == ProcessEnd::Exited && exit_code == 0; }
  // "exit status: 2", or "signal: 9 (SIGKILL)".
  std::string status_text() const;
};

// The text put after a capture that reached its limit; `dropped` bytes were not kept.
std::string truncation_marker(size_t dropped);

// Runs the child to its end. Fails only when it cannot be started (the system's error text, e.g.
// "No such file or directory", under "could not start {program}"). A coroutine that awaits this and
// is cancelled (dropped by `||`, a parent's cancellation) kills the group at once and reaps it.
boost::asio::awaitable<Result<ProcessResult>> run_process(ProcessOptions options);

// The same, blocking the calling thread (for code already on a blocking pool).
Result<ProcessResult> run_process_blocking(ProcessOptions options);

// Ends what the runs of a process that is gone left running, should their keepers not have ended it
// themselves (a keeper that was stopped, or is still at it): every keeper started under our user and
// HOME whose starter died is killed with all beneath it. For a start-up after one that was killed.
// Answers how many processes were ended.
size_t end_abandoned_runs();

}  // namespace qv
