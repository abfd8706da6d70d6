/*
 * Sweeps the folders one after another, each on its own: a failure is logged as a warning and the
 * rest still get their turn. Nothing is returned to the caller, so the log is the sole record of
 * the outcome.
 */
#include "gateway/src/startup/leftover_sweep.hpp"

#include <spdlog/logger.h>

#include "common/files.hpp"
#include "credentials/file_store.hpp"
#include "gateway/src/entity/upload_storage.hpp"
#include "gateway/src/startup/startup_log.hpp"

namespace qv::gateway {

void sweep_write_leftovers(const std::filesystem::path& data_folder) {
  size_t removed = 0;
  // Only the folders the gateway writes atomically itself: a folder a person keeps their own files
  // in is never looked through.
  for (const char* sub : {"", "vaults", "creation_sessions", "mcp"}) {
    // An empty `sub` means the data folder itself.
    const auto folder = *sub ? data_folder / sub : data_folder;
    auto swept = remove_atomic_leftovers(folder);
    if (!swept) {
      startup_log()->warn("startup: could not clear what cut-short writes left in {}: {}", folder.string(),
                          swept.error().error().joined());
      continue;
    }
    removed += *swept;
  }
  // Secrets go through the store's own routine instead of the loop above.
  if (auto swept = credentials::FileSecretStore::remove_leftovers(data_folder / "secrets"); swept) {
    removed += *swept;
  } else {
    startup_log()->warn("startup: {}", swept.error().joined());
  }
  if (auto swept = remove_upload_leftovers(data_folder / "uploads"); swept) {
    removed += *swept;
  } else {
    startup_log()->warn("startup: could not clear what cut-short uploads left: {}", swept.error().joined());
  }
  // Counts successful sweeps only, and a start with nothing to remove logs no total.
  if (removed > 0) {
    startup_log()->info("startup: removed {} temporary files that cut-short writes left in {}", removed,
                        data_folder.string());
  }
}

}  // namespace qv::gateway
