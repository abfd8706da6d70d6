#pragma once
// The `manifest.json` of an installed plug-in. `name` drives behaviour (the module's folder, the
// tool's name); `sha256`, when given, is checked against the module before it is loaded; of the
// `permissions`, "http" lets the plug-in make HTTP requests where its host allows them at all. The
// other fields are read, type-checked and kept.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace qv::plugins {

struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::string wasm_url;
  std::vector<std::string> permissions;
  std::optional<std::string> sha256;

  bool operator==(const PluginManifest&) const = default;
};

// Reads a manifest: a JSON object (unknown keys skipped, a repeated key refused), or a JSON array of
// exactly the six values in field order. Only white space may follow the value.
Result<PluginManifest> parse_manifest(std::string_view text);

inline constexpr std::string_view kHttpPermission = "http";

// Whether the manifest lists kHttpPermission (exactly as written).
bool manifest_allows_http(const PluginManifest& manifest);

}  // namespace qv::plugins

template <>
struct qv::json::RecordFields<qv::plugins::PluginManifest> {
  using M = qv::plugins::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static constexpr auto fields =
      std::make_tuple(required("name", &M::name), required("version", &M::version),
                      required("description", &M::description), required("wasm_url", &M::wasm_url),
                      defaulted("permissions", &M::permissions), optional("sha256", &M::sha256));
};
