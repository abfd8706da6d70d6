#include <array>
#include <string_view>

#include "common/json/record.hpp"
#include "tools/shell_tool.hpp"

template <>
struct qv::json::RecordFields<qv::tools::ShellPolicyOverride> {
  using T = qv::tools::ShellPolicyOverride;
  static constexpr std::string_view name = "ShellPolicyOverride";
  static constexpr auto fields = std::make_tuple(
      optional("workingDir", &T::working_dir), defaulted("allowedCapabilities", &T::allowed_capabilities),
      defaulted("approvalRequiredPatterns", &T::approval_required_patterns),
      defaulted("hardDenyPatterns", &T::hard_deny_patterns),
      defaulted("allowedCwdRoots", &T::allowed_cwd_roots));
};

namespace qv::tools {

namespace {
constexpr std::array<std::string_view, 5> kPositionalKeys = {
    "workingDir", "allowedCapabilities", "approvalRequiredPatterns", "hardDenyPatterns", "allowedCwdRoots"};
}

std::optional<ShellPolicyOverride> read_shell_policy_override(const Json& value) {
  Json object;
  if (value.is_object()) {
    object = value;
  } else if (value.is_array()) {
    // The positional form: missing trailing values count as absent.
    if (value.size() > kPositionalKeys.size()) return std::nullopt;
    object = Json::object();
    for (size_t i = 0; i < value.size(); ++i) object[std::string(kPositionalKeys[i])] = value[i];
  } else {
    return std::nullopt;
  }
  auto read = json::from_json_value<ShellPolicyOverride>(object);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace qv::tools
