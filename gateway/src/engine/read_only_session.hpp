#pragma once
// A session of the `claude` coding agent that may only look: read and search the files of its
// working folder, never write, never run a command, never skip the program's permission checks, and
// never run what the folder carries (PermissionMode::ReadOnly). It ends at a hard time limit, its
// whole process group with it, whatever the program is doing then.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/engine/agent_sessions.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

struct ReadOnlySession {
  std::string run_id;  // key of the world's process registry while it runs
  std::string cwd;
  std::shared_ptr<const FileDescriptor> cwd_dir;  // as in SessionRequest
  std::string workspace_id;
  std::string prompt;
  std::optional<uint32_t> max_turns;
  uint64_t idle_timeout_secs = 300;
  std::chrono::milliseconds limit{900'000};
};

struct ReadOnlySessionResult {
  bool timed_out = false;  // the limit passed first: the program was stopped
  SessionOutcome outcome;
};

boost::asio::awaitable<ReadOnlySessionResult> run_read_only_session(ControlState& world,
                                                                    ReadOnlySession session);

}  // namespace qv::gateway
