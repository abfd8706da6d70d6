/*
 * Saves directors as JSON rows and turns them back into objects, and also builds the prompt text
 * for a director. upsert writes the JSON together with a few columns copied from it; reads search
 * by those columns but decode the record from the JSON and the row key alone. The seed marks live
 * in a separate table that remove does not touch, so a mark outlives its director. init_schema
 * must run before the other store methods.
 */
#include "gateway/src/store/director_store.hpp"

#include <spdlog/logger.h>

#include "common/unicode.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// read_row takes the columns by position, so id has to stay first and data second.
constexpr const char* kDirectorColumns = "SELECT id, data FROM directors";

// Turns both a null column and a malformed record into "none"; only the malformed one is logged.
// This lets list_all skip a bad row and makes get and get_by_slug answer as if there were no
// director.
std::optional<Director> read_row(const DbRow& row) {
  const std::string* id = row.text(0);
  const std::string* data = row.text(1);
  if (!id || !data) return std::nullopt;
  auto director = director_store::row_to_director(*id, *data);
  if (!director) {
    store_log()->warn("DirectorStore: dropping malformed row director_id={} error={}", *id,
                      director.error().joined());
    return std::nullopt;
  }
  return std::move(*director);
}

}  // namespace

namespace director_store {

Result<Director> row_to_director(const std::string& record_id, const std::string& content) {
  Json obj = Json::parse(content, nullptr, false);
  if (obj.is_discarded() || !obj.is_object())
    return fail("director {}: stored content is not a JSON object", record_id);
  // The row key wins over any id inside the JSON, so a record cannot claim a different identity
  // from the row it is stored in.
  obj["id"] = record_id;
  auto director = json::from_json_value<Director>(obj);
  if (!director) return fail("director {}: {}", record_id, director.error().joined());
  return director;
}

Json director_to_upsert_body(const Director& director) {
  Json obj = json::to_json_value(director);
  // Leaves the key column as the one place that holds the id; row_to_director puts it back.
  obj.erase("id");
  return obj;
}

// Collects the non-empty parts first and joins them afterwards, so a skipped part leaves no stray
// blank lines. The order is fixed: prompt, global rules, entity rules, lessons.
std::string assemble_director_block(const Director& director, const std::optional<std::string>& entity_id,
                                    const std::vector<DirectorLesson>& lessons) {
  std::vector<std::string> parts;
  if (auto prompt = trim_unicode(director.prompt); !prompt.empty()) parts.emplace_back(prompt);
  // Trimming comes before the emptiness test, so rules made only of white space produce no
  // heading.
  if (auto rules = trim_unicode(director.rules_global); !rules.empty()) {
    parts.push_back("## Rules (global)\n" + std::string(rules));
  }
  if (entity_id) {
    // Uses find and not operator[], which would insert a missing key and does not compile on a
    // const map.
    if (auto it = director.rules_per_entity.find(*entity_id); it != director.rules_per_entity.end()) {
      if (auto rules = trim_unicode(it->second); !rules.empty()) {
        parts.push_back("## Rules (this entity)\n" + std::string(rules));
      }
    }
  }
  if (!lessons.empty()) {
    std::string block = "## Lessons learned\n";
    for (const auto& l : lessons) {
      // Only the exact severity "hard" gets the exclamation mark. A hard lesson "Check dates" with
      // source "chat" becomes "•! Check dates (chat)" and a line break, so a block with lessons
      // ends in a newline.
      block += l.severity == "hard" ? "\u2022!" : "\u2022";
      block += " ";
      block += trim_unicode(l.lesson);
      block += " (" + l.source + ")\n";
    }
    parts.push_back(std::move(block));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

}  // namespace director_store

DirectorStore::DirectorStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> DirectorStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS directors (id TEXT PRIMARY KEY, slug TEXT NOT NULL, workspace_id TEXT, "
      "is_active INTEGER NOT NULL, data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS directors_slug_idx ON directors (slug)",
      "CREATE INDEX IF NOT EXISTS directors_workspace_idx ON directors (workspace_id)",
      "CREATE TABLE IF NOT EXISTS director_seed_marks (slug TEXT PRIMARY KEY, seeded_at TEXT NOT NULL)"};
  // Both tables belong to the single schema entry "directors" at version 1.
  co_return co_await memory::define_schema(*db_, "directors", 1, std::move(statements), "DirectorStore");
}

asio::awaitable<Result<std::vector<Director>>> DirectorStore::list_all() {
  auto rows = co_await db_->query(kDirectorColumns);
  if (!rows) co_return fail("select directors: {}", rows.error().joined());
  std::vector<Director> out;
  for (const auto& row : *rows) {
    if (auto d = read_row(row)) out.push_back(std::move(*d));
  }
  co_return out;
}

asio::awaitable<Result<std::optional<Director>>> DirectorStore::get(std::string id) {
  DbParams params{id};
  auto rows = co_await db_->query(std::string(kDirectorColumns) + " WHERE id = $1", std::move(params));
  if (!rows) co_return fail("select director {}: {}", id, rows.error().joined());
  if (rows->empty()) co_return std::optional<Director>{};
  // An unreadable row comes back as an empty optional inside a successful result; the error state
  // is kept for failed queries.
  co_return read_row(rows->front());
}

asio::awaitable<Result<std::optional<Director>>> DirectorStore::get_by_slug(std::string slug) {
  DbParams params{slug};
  auto rows =
      co_await db_->query(std::string(kDirectorColumns) + " WHERE slug = $1 LIMIT 1", std::move(params));
  if (!rows) co_return fail("query director by slug: {}", rows.error().joined());
  if (rows->empty()) co_return std::optional<Director>{};
  co_return read_row(rows->front());
}

asio::awaitable<Status> DirectorStore::upsert(const Director& director) {
  // A director without a workspace is stored with NULL in that column, not with an empty string.
  memory::DbValue workspace = std::monostate{};
  if (director.workspace_id) workspace = *director.workspace_id;
  // The columns and the JSON are taken from the same object and replaced in one statement, so they
  // cannot drift apart through this method. The flag is stored as 1 or 0 because the column is an
  // integer.
  DbParams params{director.id, director.slug, std::move(workspace), int64_t{director.is_active ? 1 : 0},
                  director_store::director_to_upsert_body(director).dump()};
  auto r = co_await db_->execute(
      "INSERT INTO directors (id, slug, workspace_id, is_active, data) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (id) DO UPDATE SET slug = excluded.slug, workspace_id = excluded.workspace_id, "
      "is_active = excluded.is_active, data = excluded.data",
      std::move(params));
  if (!r) co_return fail("upsert director {}: {}", director.id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Status> DirectorStore::remove(std::string id) {
  DbParams params{id};
  auto r = co_await db_->execute("DELETE FROM directors WHERE id = $1", std::move(params));
  if (!r) co_return fail("delete director {}: {}", id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<bool>> DirectorStore::was_seeded(std::string slug) {
  DbParams params{slug};
  auto rows = co_await db_->query("SELECT slug FROM director_seed_marks WHERE slug = $1", std::move(params));
  if (!rows) co_return fail("query seed mark: {}", rows.error().joined());
  // The existence of the mark is the whole answer; the directors table is not consulted, so the
  // result stays true after the director is removed.
  co_return !rows->empty();
}

asio::awaitable<Status> DirectorStore::mark_seeded(std::string slug) {
  DbParams params{slug, store_now()};
  // DO NOTHING makes a repeated call harmless and keeps the time of the first seeding.
  auto r = co_await db_->execute(
      "INSERT INTO director_seed_marks (slug, seeded_at) VALUES ($1, $2) ON CONFLICT (slug) DO NOTHING",
      std::move(params));
  if (!r) co_return fail("mark seeded {}: {}", slug, r.error().joined());
  co_return Status{};
}

}  // namespace qv::gateway
