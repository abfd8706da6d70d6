/*
 * Walks one folder and collects the parsed manifest of each sub-folder that has one, giving up the
 * whole list at the first failure. Text is checked as UTF-8 before it is parsed, so broken bytes
 * count as a reading error.
 */
#include "plugins/registry.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"

namespace qv::plugins {

namespace fs = std::filesystem;

Result<std::vector<PluginManifest>> PluginRegistry::list_installed() const {
  std::vector<PluginManifest> out;
  std::error_code ec;
  if (!fs::is_directory(local_plugins_dir_, ec)) return out;
  fs::directory_iterator it(local_plugins_dir_, ec);
  if (ec) return fail(Error(ec.message()).context("read local_plugins_dir"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path folder = it->path();
    if (!fs::is_directory(folder, ec)) continue;
    const fs::path manifest_path = folder / "manifest.json";
    if (!fs::is_regular_file(manifest_path, ec)) continue;
    auto text = read_file(manifest_path);
    if (!text) return fail(text.error().error().context("read manifest.json"));
    if (!is_valid_utf8(*text))
      return fail(Error("stream did not contain valid UTF-8").context("read manifest.json"));
    auto manifest = parse_manifest(*text);
    if (!manifest) return fail(std::move(manifest.error()).context("parse manifest.json"));
    out.push_back(std::move(*manifest));
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop, so its error
  // is picked up here.
  if (ec) return fail(ec.message());
  return out;
}

}  // namespace qv::plugins
