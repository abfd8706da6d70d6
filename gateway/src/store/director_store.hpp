#pragma once
// Directors in table `directors`: the record's JSON without its id, keyed by the id, with the slug,
// workspace and active flag beside it for look-ups. Beside it, `director_seed_marks` remembers every
// slug the built-in seed ever inserted, so that a director the user deleted stays deleted.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/src/state/director.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class DirectorStore {
 public:
  explicit DirectorStore(std::shared_ptr<Database> db);

  // Creates both tables and the slug and workspace indexes.
  boost::asio::awaitable<Status> init_schema();
  // Every readable director in the database's order; unreadable rows are skipped with the warning
  // "DirectorStore: dropping malformed row". Error: "select directors: <database error>".
  boost::asio::awaitable<Result<std::vector<Director>>> list_all();
  // None for a missing or unreadable row. Error: "select director <id>: <database error>".
  boost::asio::awaitable<Result<std::optional<Director>>> get(std::string id);
  // The first row with exactly this slug. Error: "query director by slug: <database error>".
  boost::asio::awaitable<Result<std::optional<Director>>> get_by_slug(std::string slug);
  // Creates or replaces the row whole. Error: "upsert director <id>: <database error>".
  boost::asio::awaitable<Status> upsert(const Director& director);
  boost::asio::awaitable<Status> update(const Director& director) { return upsert(director); }
  // A missing row is no error. Error: "delete director <id>: <database error>".
  boost::asio::awaitable<Status> remove(std::string id);

  // Whether the seed inserted this slug at some earlier start. Error: "query seed mark: …".
  boost::asio::awaitable<Result<bool>> was_seeded(std::string slug);
  // Error: "mark seeded <slug>: <database error>".
  boost::asio::awaitable<Status> mark_seeded(std::string slug);

 private:
  std::shared_ptr<Database> db_;
};

namespace director_store {

// The director of a stored row: `id` from the record key (any stored `id` replaced), the rest from
// the content. Error: "director <id>: <reason>".
Result<Director> row_to_director(const std::string& record_id, const std::string& content);
// What a row stores: every field but `id`; absent optional fields are left out.
Json director_to_upsert_body(const Director& director);

// The director's part of a system prompt: its trimmed prompt, its global rules, the rules for
// `entity_id`, and the lessons ("•!" marks a hard one), each part only when it has something to say,
// joined by a blank line. Empty when there is nothing.
std::string assemble_director_block(const Director& director, const std::optional<std::string>& entity_id,
                                    const std::vector<DirectorLesson>& lessons);

}  // namespace director_store
}  // namespace qv::gateway
