#include "gateway/src/agent/tool_arguments.hpp"

#include <filesystem>
#include <optional>

#include "common/json/record.hpp"
#include "common/text.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {
namespace {

Json capability_array(const std::vector<CapabilityId>& caps) {
  Json out = Json::array();
  for (auto c : caps) out.push_back(std::string(json::to_wire(c)));
  return out;
}

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

Json enrich_tool_arguments_for_execution_context(const ExecutionContext& context, std::string_view tool_name,
                                                 const Json& arguments) {
  Json out = arguments;
  if (!context.effective_workspace) return out;
  std::string w(trim_ascii(*context.effective_workspace));
  if (w.empty() || !std::filesystem::path(w).is_absolute()) return out;
  const auto& roots =
      context.allowed_resource_roots.empty() ? std::vector<std::string>{w} : context.allowed_resource_roots;
  Json policy = Json::object();
  if (tool_name == "shell") {
    policy["workingDir"] = w;
    policy["allowedCapabilities"] = capability_array(context.allowed_capabilities);
    policy["allowedCwdRoots"] = string_array(roots);
  } else if (tool_name == "filesystem") {
    policy["workspaceRoot"] = w;
    policy["allowedCapabilities"] = capability_array(context.allowed_capabilities);
    for (const char* key : {"readRoots", "writeRoots", "listRoots", "searchRoots"})
      policy[key] = string_array(roots);
  } else if (tool_name == "browser") {
    policy["screenshotDir"] = w;
  } else {
    return out;
  }
  if (out.is_object()) json::set_member(out, "_policy", std::move(policy));
  return out;
}

GatewayToolPolicyProvider::GatewayToolPolicyProvider(std::shared_ptr<ControlState> world)
    : world_(std::move(world)) {}

Json GatewayToolPolicyProvider::enrich_tool_arguments(const Message& message, std::string_view tool_name,
                                                      const Json& arguments,
                                                      std::string_view workspace) const {
  Json out = arguments;
  if (out.is_object()) json::erase_swap_last(out, "_policy");
  if (!message.metadata.is_object()) return out;
  auto scope = message.metadata.find("scope");
  if (scope == message.metadata.end() || !scope->is_object()) return out;
  auto type_it = scope->find("scope_type");
  std::string scope_type =
      type_it != scope->end() && type_it->is_string() ? type_it->get<std::string>() : "principal";
  auto id_it = scope->find("scope_id");
  if (scope_type != "entity" || id_it == scope->end() || !id_it->is_string()) return out;
  const auto& scope_id = id_it->get_ref<const std::string&>();
  if (scope_id.empty()) return out;
  if (tool_name != "shell" && tool_name != "filesystem") return out;
  if (!world_) return out;

  struct EntityPolicy {
    std::vector<CapabilityId> caps;
    std::vector<std::string> read, write, read_flagged, exec;
    std::optional<std::string> default_root;
  };
  auto found = world_->entities.read([&](const std::vector<Entity>& list) -> std::optional<EntityPolicy> {
    for (const auto& e : list) {
      if (e.id != scope_id) continue;
      EntityPolicy p;
      if (e.execution_policies) p.caps = e.execution_policies->allowed_capabilities;
      for (const auto& r : e.resources) {
        p.read.push_back(r.root);
        if (r.write_allowed) p.write.push_back(r.root);
        if (r.read_allowed) p.read_flagged.push_back(r.root);
        if (r.exec_allowed) p.exec.push_back(r.root);
      }
      if (e.resources.empty()) {
        if (e.default_workspace_root) {
          p.read.push_back(*e.default_workspace_root);
        } else if (e.path) {
          p.read.push_back(*e.path);
        }
      }
      p.default_root = e.default_workspace_root;
      return p;
    }
    return std::nullopt;
  });
  if (!found) return out;
  std::string dir = found->default_root    ? *found->default_root
                    : !found->read.empty() ? found->read.front()
                                           : std::string(workspace);
  Json policy = Json::object();
  if (tool_name == "shell") {
    policy["workingDir"] = dir;
    policy["allowedCapabilities"] = capability_array(found->caps);
    policy["allowedCwdRoots"] = string_array(found->exec);
  } else {
    policy["workspaceRoot"] = dir;
    policy["allowedCapabilities"] = capability_array(found->caps);
    policy["readRoots"] = string_array(found->read);
    policy["writeRoots"] = string_array(found->write);
    policy["listRoots"] = string_array(found->read_flagged);
    policy["searchRoots"] = string_array(found->read_flagged);
  }
  if (out.is_object()) json::set_member(out, "_policy", std::move(policy));
  return out;
}

}  // namespace qv::gateway
