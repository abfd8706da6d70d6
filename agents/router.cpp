/*
 * Keeps routing rules in insertion order beside a default agent id; the getters return references
 * that live only as long as the router.
 */
#include "agents/router.hpp"

#include <utility>

namespace qv::agents {

AgentRouter::AgentRouter(std::string default_agent_id) : default_agent_id_(std::move(default_agent_id)) {}

void AgentRouter::add_rule(RoutingRule rule) {
  rules_.push_back(std::move(rule));
}

const std::vector<RoutingRule>& AgentRouter::rules() const {
  return rules_;
}

const std::string& AgentRouter::default_agent_id() const {
  return default_agent_id_;
}

}  // namespace qv::agents
