#pragma once
// Asks a beat's director, in one model call, what the user should know or do about the beat's
// entity right now. The runner picks the director's model lane, builds the request (who the director
// is, the entity, its active mission, the director's lessons, the entity's memory, and the beat's
// brief), sends it under a time limit and hands back the trimmed answer. After a failed run the
// dispatcher may ask once more on the local model lane.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/state/director.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/heartbeat.hpp"
#include "gateway/src/state/mission.hpp"
#include "llm/provider.hpp"

namespace qv::gateway {

class ControlState;
class LlmAdapterFactory;

// The brief of a beat whose condition names its kind.
struct BeatBrief {
  std::vector<std::string> recent_beats;  // summaries of the entity's recent beats, newest first
  std::optional<std::string> standing_brief;
  BeatConditionKind kind = BeatConditionKind::Reminder;
};

// What one director run is given.
struct DirectorBeat {
  Director director;
  Entity entity;
  std::optional<Mission> mission;
  std::vector<DirectorLesson> lessons;
  std::optional<BeatBrief> brief;
  std::vector<std::string> memories;
  Timestamp now{};
};

struct DirectorRun {
  std::string content;  // trimmed, never empty
  std::string model;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t latency_ms = 0;
};

class DirectorRunnerHandle {
 public:
  virtual ~DirectorRunnerHandle() = default;
  // One completion on the director's lane.
  virtual boost::asio::awaitable<Result<DirectorRun>> run(DirectorBeat beat) = 0;
  // One completion on the local lane; none when there is no local lane, or the director's own lane
  // already is the local one.
  virtual boost::asio::awaitable<std::optional<Result<DirectorRun>>> run_local_retry(DirectorBeat beat) = 0;
};

// The API key for a key variable; empty when none is known.
using DirectorKeyResolver = std::function<std::string(std::string_view key_env)>;

// Whether the key of a key variable is kept where it cannot be read now (a locked vault): the run
// then makes no call without it.
using DirectorKeyLocked = std::function<bool(std::string_view key_env)>;

// The operations agent's (provider, model) preference, which fills in what a director leaves blank.
using OperationsPreference = std::function<std::pair<std::string, std::string>(
    const ControlState& world, const config::AppConfig& config)>;

class LlmDirectorRunner final : public DirectorRunnerHandle {
 public:
  static constexpr std::chrono::seconds kModelTimeout{120};

  // `config` is the runner's own copy; `adapters` makes the model clients.
  LlmDirectorRunner(std::shared_ptr<const config::AppConfig> config, std::shared_ptr<ControlState> world,
                    std::shared_ptr<const LlmAdapterFactory> adapters, DirectorKeyResolver resolve_key,
                    OperationsPreference operations_preference,
                    std::chrono::milliseconds timeout = kModelTimeout, DirectorKeyLocked key_locked = {});

  boost::asio::awaitable<Result<DirectorRun>> run(DirectorBeat beat) override;
  boost::asio::awaitable<std::optional<Result<DirectorRun>>> run_local_retry(DirectorBeat beat) override;

 private:
  boost::asio::awaitable<Result<DirectorRun>> run_on(const config::LlmRoute& route, const DirectorBeat& beat);

  std::shared_ptr<const config::AppConfig> config_;
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<const LlmAdapterFactory> adapters_;
  DirectorKeyResolver resolve_key_;
  OperationsPreference operations_preference_;
  std::chrono::milliseconds timeout_;
  DirectorKeyLocked key_locked_;
};

namespace director_runner {

// The director's lane: its own provider and model when both are set, else filled in from the
// operations agent's preference (task kind "heartbeat"); model aliases followed at most five times.
config::LlmRoute resolve_director_provider(const config::AppConfig& config, const ControlState& world,
                                           const Director& director, const OperationsPreference& operations);

// Whether a lane is the local model server's.
bool is_local_lane(const config::LlmRoute& route);

// The completion request of one beat for `model`: the director's system prompt (with the entity's
// memory), the beat's user prompt, at most 400 tokens, the director's temperature, no tools.
llm::CompletionRequest build_request(const DirectorBeat& beat, const std::string& model);

}  // namespace director_runner

}  // namespace qv::gateway
