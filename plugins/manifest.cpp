/*
 * Reads a plug-in manifest from JSON text in either of two shapes, and tells whether it grants
 * HTTP. An object goes straight to the field reader; an array is first rebuilt as an object, so
 * both shapes pass the same type checks.
 */
#include "plugins/manifest.hpp"

#include <utility>

namespace qv::plugins {

namespace {

bool starts_array(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '[';
  }
  return false;
}

}  // namespace

Result<PluginManifest> parse_manifest(std::string_view text) {
  if (!starts_array(text)) return json::from_json<PluginManifest>(text);
  // The sequence form names no keys: it becomes the object of the same fields and reads as one.
  Json values = Json::parse(text, nullptr, false);
  if (values.is_discarded()) return fail("invalid JSON");
  if (values.size() != 6)
    return fail("invalid length {}, expected struct PluginManifest with 6 elements", values.size());
  // The order is that of the array's values and the spelling that of the record's fields:
  // values[3] becomes "wasm_url".
  static constexpr const char* keys[] = {"name",     "version",     "description",
                                         "wasm_url", "permissions", "sha256"};
  Json object = Json::object();
  for (size_t i = 0; i < 6; ++i) object[keys[i]] = std::move(values[i]);
  return json::from_json_value<PluginManifest>(object);
}

bool manifest_allows_http(const PluginManifest& manifest) {
  for (const auto& permission : manifest.permissions) {
    if (permission == kHttpPermission) return true;
  }
  return false;
}

}  // namespace qv::plugins
