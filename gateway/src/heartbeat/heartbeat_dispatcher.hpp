#pragma once
// Fires one claimed heartbeat from start to end: finds its director, works out what it is about,
// gathers what the director should know, obtains a summary (drive step, director, or canned text),
// records the result, announces it in the operator feed (unless canned) and, for consolidation
// beats, writes a note into the workspace mirror. Never fails its caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/heartbeat/beat_context.hpp"
#include "gateway/src/heartbeat/beat_summary.hpp"
#include "gateway/src/heartbeat/director_runner.hpp"
#include "gateway/src/heartbeat/heartbeat_ticker.hpp"
#include "gateway/src/state/director.hpp"

namespace qv::gateway {

class ControlState;
struct WorldServices;
class HeartbeatResultsStore;

// Where directors come from. Each function may be empty; a lookup that fails answers none.
struct DirectorLookup {
  std::function<boost::asio::awaitable<std::optional<Director>>(std::string id)> get;
  std::function<boost::asio::awaitable<std::optional<Director>>(std::string slug)> get_by_slug;
  std::function<boost::asio::awaitable<std::vector<Director>>()> list_all;
};

// Results kept per dispatch: older ones are pruned after each recorded result.
inline constexpr std::chrono::hours kHeartbeatResultRetention{24 * 90};

struct HeartbeatDispatchInputs {
  std::shared_ptr<ControlState> world;             // never null
  std::shared_ptr<const WorldServices> services;   // missions, the feed appender
  std::shared_ptr<HeartbeatResultsStore> results;  // may be null: nothing is recorded
  DirectorLookup directors;
  std::shared_ptr<DirectorRunnerHandle> runner;  // may be null: canned summaries only
  BeatContextSources context;                    // `results` is filled from above
  std::optional<DriveLoop> drive;                // without it drive beats go to the director
  std::shared_ptr<Clock> clock = system_clock();
};

// The director a key names: by id, else by slug, else the first active director whose group it is.
boost::asio::awaitable<std::optional<Director>> resolve_director(const DirectorLookup& directors,
                                                                 std::string key);

// A beat whose name holds "consolidate"/"consolidation" or whose condition holds "consolidate" (any case).
bool is_consolidation_beat(const Heartbeat& beat);

class ChatHeartbeatDispatcher final : public HeartbeatDispatcher {
 public:
  explicit ChatHeartbeatDispatcher(HeartbeatDispatchInputs inputs);
  boost::asio::awaitable<void> dispatch(Heartbeat beat) override;

 private:
  std::shared_ptr<const HeartbeatDispatchInputs> inputs_;
};

}  // namespace qv::gateway
