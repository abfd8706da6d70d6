#pragma once
// Which agent a conversation belongs to: rules in the order they were added, and a default agent.
// Nothing selects an agent by these rules yet; the scheduled dispatch names its agent directly.

#include <optional>
#include <string>
#include <vector>

#include "common/conversation.hpp"

namespace qv::agents {

struct RoutingRule {
  std::string agent_id;
  std::optional<std::string> peer;
  std::optional<ChannelKind> channel;

  bool operator==(const RoutingRule&) const = default;
};

class AgentRouter {
 public:
  explicit AgentRouter(std::string default_agent_id);

  // Appends `rule` after the existing ones; rules are never reordered or removed.
  void add_rule(RoutingRule rule);

  const std::vector<RoutingRule>& rules() const;
  const std::string& default_agent_id() const;

 private:
  std::vector<RoutingRule> rules_;
  std::string default_agent_id_;
};

}  // namespace qv::agents
