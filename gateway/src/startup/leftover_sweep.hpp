#pragma once
// What writes cut short by a crash or a power cut left in the gateway's own folders: the temporary
// files of its atomic writes (a whole sealed vault among them) and of its uploads. Taken away at
// start, before anything writes there again.

#include <filesystem>

namespace qv::gateway {

// Removes those temporary files from the data folder `data_folder` and the folders of it the
// gateway writes that way (vaults/, secrets/ under the store's own lock, creation_sessions/, mcp/,
// and every folder below uploads/), matching only the writers' own names; logs how many went. A
// folder that cannot be cleared is logged and left as it is. Call it while the home lock is held and
// before anything of the world is written.
void sweep_write_leftovers(const std::filesystem::path& data_folder);

}  // namespace qv::gateway
