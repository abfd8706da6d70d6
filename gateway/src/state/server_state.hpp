#pragma once
// The application state every HTTP handler reaches: values fixed at start-up and shared handles to
// the gateway's services, each empty while that service is absent. Copies are cheap and share the
// same services, so each route group holds its own copy.

#include <memory>
#include <string>

namespace qv {
class CostTracker;
template <class T>
class Guarded;
}  // namespace qv

namespace qv::gateway::config {
struct AppConfig;
}  // namespace qv::gateway::config

namespace qv::gateway {

struct ServerState {
  // This program's version, e.g. "0.1.0".
  std::string version{};
  // One lower-case word naming the engine behind the memory store ("sqlite").
  std::string memory_backend{};
  // The model usage and cost counters (common/cost_tracker.hpp, common/guarded.hpp).
  std::shared_ptr<Guarded<CostTracker>> cost_tracker{};
  // The configuration settled at start-up (gateway/src/config/app_config.hpp); read-only. Empty only
  // in tests that build a state by hand: use the built-in defaults then.
  std::shared_ptr<const config::AppConfig> app_config{};

  // The state start-up begins with: this program's version, the given backend label, no services.
  static ServerState initial(std::string memory_backend);
};

}  // namespace qv::gateway
