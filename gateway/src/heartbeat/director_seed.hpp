#pragma once
// The directors a fresh installation starts with. At every start the seed document's agents that
// were never seeded before become directors; a stored director is never changed, and one the user
// deleted is not brought back (the store remembers every slug it seeded).
//
// The document comes from the path in QUORVESSAN_WORLD_AGENTS_SEED, else
// ~/.quorvessan-world/agents_seed.json, else the built-in copy. The working directory is never read:
// a file dropped where the gateway happens to start must not decide who its directors are.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/state/director.hpp"

namespace qv::gateway {
class DirectorStore;
}  // namespace qv::gateway

namespace qv::gateway::director_seed {

// The built-in seed document: nine agents in six groups.
const std::string& builtin_seed_document();

// One director per entry of the document's `agents`, in order, all stamped `created_at` (which is
// also their `updated_at`). Error (context "parse agents_seed.json"): not one JSON object, an entry
// without a text `id`, a non-text value or a repeated key in an entry.
Result<std::vector<Director>> parse_seed(const std::string& text, const std::string& created_at);

// Where the seed is read from: the variable's value when set, else `home`/.quorvessan-world/
// agents_seed.json; none without either.
std::optional<std::filesystem::path> seed_path(const std::optional<std::string>& env_value,
                                               const std::optional<std::string>& home);

// Inserts every director of the document at `path` (the built-in one when the file cannot be read,
// or when there is no path) whose slug is neither stored nor was seeded before, and remembers each
// slug it inserts. A malformed file seeds nothing. Returns the number inserted; a write failure
// stops the seeding there and is returned.
boost::asio::awaitable<Result<size_t>> seed_directors_if_absent(DirectorStore& store,
                                                                std::optional<std::filesystem::path> path);

}  // namespace qv::gateway::director_seed
