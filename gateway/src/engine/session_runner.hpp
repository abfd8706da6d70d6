#pragma once
// Runs one unattended session of the `claude` coding agent and reports what came of it. The only way
// the gateway starts that program for unattended work: the task executor, mission beats, entity runs,
// entity import and the resumption at start-up all come through here.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gateway/src/engine/agent_sessions.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// Set in the program's environment to the run id: a program left running by a process that died
// is found through it at the next start (its HOME tells which gateway started it).
inline constexpr std::string_view kAgentRunVariable = "QUORVESSAN_WORLD_AGENT_RUN";

// Idle time-outs below this are raised to it: the program may think for a while between lines.
inline constexpr std::chrono::milliseconds kMinSessionIdle{60'000};

// Starts the program in `request.cwd` (scrubbed environment, own process group, the prompt on its
// standard input), registers the run in the world's process registry while it reads the stream,
// copies progress to the run record at most every 2 seconds (a new session id at once), and answers
// the outcome. A session that is kept gets its id before the program starts: a new one is started
// under an id picked here (--session-id), a resumed one keeps its own; the id goes into the record
// and `request.save_world` is awaited first, so a restart at any moment of the program's life
// finds the session to resume. Never fails as a call: every failure is an outcome with status
// "failed" and an error; one that no retry can mend (as root without a usable permission mode, see
// world.claude_root_permissions) is `not_retryable` and never starts the program. Dropping the
// returned operation kills the program.
// `min_idle` is the floor of the idle time-out (tests lower it).
boost::asio::awaitable<SessionOutcome> run_claude_session(
    ControlState& world, SessionRequest request, std::chrono::milliseconds min_idle = kMinSessionIdle);

// A `save_world` for a request: the world's durable copies saved (write_world_through), `world` and
// `services` kept alive by the save, which may outlive the session.
std::function<boost::asio::awaitable<void>()> save_world_through(
    std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services);

// The error of a resume the program refused for want of a conversation under its id.
inline constexpr std::string_view kSessionNotFoundError =
    "claude holds no conversation under the session id to resume: that session never began (its program was "
    "ended before it wrote its first turn), or its transcript is gone";

// Copies the session's output so far (result when not blank, else text) and its session id into the
// external run record `run_id`; nothing when there is no such record.
void persist_progress(ControlState& world, const std::string& run_id, const StreamAccumulator& acc);

}  // namespace qv::gateway
