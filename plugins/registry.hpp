#pragma once
// The installed plug-ins of one folder: every sub-folder holding a `manifest.json`.

#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "plugins/manifest.hpp"

namespace qv::plugins {

class PluginRegistry {
 public:
  explicit PluginRegistry(std::filesystem::path local_plugins_dir)
      : local_plugins_dir_(std::move(local_plugins_dir)) {}

  // The manifests of the sub-folders (links followed) that hold a regular `manifest.json`, in the
  // order the folder lists them. A missing folder, or one that is not a folder, has none. Any
  // unreadable entry or manifest fails the whole listing: "read local_plugins_dir",
  // "read manifest.json" or "parse manifest.json", each caused by the underlying error.
  Result<std::vector<PluginManifest>> list_installed() const;

  const std::filesystem::path& local_plugins_dir() const { return local_plugins_dir_; }

 private:
  std::filesystem::path local_plugins_dir_;
};

}  // namespace qv::plugins
