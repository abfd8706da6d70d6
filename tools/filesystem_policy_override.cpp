#include "tools/filesystem_tool.hpp"

template <>
struct qv::json::RecordFields<qv::tools::FileSystemPolicyOverride> {
  using T = qv::tools::FileSystemPolicyOverride;
  static constexpr std::string_view name = "FileSystemPolicyOverride";
  // The host may also hand the override over positionally, in the order of the fields below.
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(optional("workspaceRoot", &T::workspace_root),
                      defaulted("allowedCapabilities", &T::allowed_capabilities),
                      defaulted("readRoots", &T::read_roots), defaulted("writeRoots", &T::write_roots),
                      defaulted("listRoots", &T::list_roots), defaulted("searchRoots", &T::search_roots));
};

QV_JSON_RECORD_CODEC(qv::tools::FileSystemPolicyOverride)
