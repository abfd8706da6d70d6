/*
 * Stores lessons in a database table and mirrors their vectors in an in-memory index grouped by
 * director and workspace. The table is the source of truth: recall_lessons reads the rows from it
 * and uses the index only to order them. init_schema must run first, as it creates the table and
 * fills the index from vectors saved earlier. After that append_lesson and set_embedding add to
 * the index once their database write has succeeded, and remove rebuilds the affected group. A
 * vector may be absent at first: list_missing_embeddings finds such lessons and set_embedding
 * completes them.
 */
#include "gateway/src/store/director_lessons_store.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <unordered_set>

#include "memory/vector_index.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// Upper bound on one recall, whatever limit the caller asks for; a request for 1000 is treated as
// 256.
constexpr size_t kMaxRecall = 256;

// The recall index ranks within one director's lessons of one workspace.
std::string index_key(std::string_view director_id, std::string_view workspace) {
  // The separator keeps apart pairs that plain joining would merge: director "ab" with workspace
  // "c" and director "a" with workspace "bc" would both become "abc".
  std::string key(director_id);
  key += '\x1f';
  key += workspace;
  return key;
}

// The workspace of a stored lesson document; "default" for one that names none or cannot be read.
std::string stored_workspace(const std::string* data) {
  DirectorLesson probe;
  if (data) {
    // Parsing with exceptions turned off gives a discarded value for bad text, which is not an
    // object, so the probe simply keeps no workspace.
    Json obj = Json::parse(*data, nullptr, false);
    if (obj.is_object()) {
      auto it = obj.find("workspace_id");
      if (it != obj.end() && it->is_string()) probe.workspace_id = it->get<std::string>();
    }
  }
  // Using lesson_workspace here as well gives a stored document the same group key that
  // append_lesson computes from the lesson in memory.
  return lesson_workspace(probe);
}

// Relies on the select order id, data, embedding; a query with another order must not be passed
// here. A null embedding column is fine, but a blob that cannot be decoded fails the whole lesson.
Result<DirectorLesson> lesson_from_row(const DbRow& row) {
  const std::string* id = row.text(0);
  const std::string* data = row.text(1);
  if (!id || !data) return fail("lesson row without id or data");
  Json obj = Json::parse(*data, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return fail("stored lesson is not a JSON object");
  // append_lesson erases the id from the JSON, so it has to be put back from the key column before
  // decoding.
  obj["id"] = *id;
  auto lesson = json::from_json_value<DirectorLesson>(obj);
  if (!lesson) return lesson;
  if (const auto* blob = row.blob(2)) {
    auto v = memory::blob_to_floats(*blob);
    if (!v) return fail(std::move(v.error()));
    lesson->embedding = std::move(*v);
  }
  return lesson;
}

// Keeps the order of the rows, which recall_lessons depends on for its newest-first result. One
// bad row costs only itself, not the whole list.
std::vector<DirectorLesson> rows_to_lessons(const DbRows& rows) {
  std::vector<DirectorLesson> out;
  for (const auto& row : rows) {
    auto lesson = lesson_from_row(row);
    if (!lesson) {
      store_log()->warn("DirectorLessonsStore: dropping malformed row lesson_id={} error={}",
                        row.text(0) ? *row.text(0) : std::string(), lesson.error().joined());
      continue;
    }
    out.push_back(std::move(*lesson));
  }
  return out;
}

}  // namespace

DirectorLessonsStore::DirectorLessonsStore(std::shared_ptr<Database> db)
    : db_(std::move(db)), index_(std::make_unique<memory::VectorIndex>()) {}
// Defined here because the header only forward-declares VectorIndex, and unique_ptr needs the
// complete type to destroy it.
DirectorLessonsStore::~DirectorLessonsStore() = default;

asio::awaitable<Status> DirectorLessonsStore::init_schema() {
  // The two backends name their binary column type differently, so the statement is put together
  // at run time.
  std::string blob = db_->backend() == "sqlite" ? "BLOB" : "BYTEA";
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS director_lessons (id TEXT PRIMARY KEY, director_id TEXT NOT NULL, "
      "created_at TEXT NOT NULL, embedding " +
          blob + ", data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS director_lessons_director_idx ON director_lessons (director_id, "
      "created_at)"};
  auto s = co_await memory::define_schema(*db_, "director_lessons", 1, std::move(statements),
                                          "DirectorLessonsStore");
  if (!s) co_return s;
  auto rows = co_await db_->query(
      "SELECT id, director_id, embedding, data FROM director_lessons WHERE embedding IS NOT NULL");
  if (!rows) co_return fail("load lesson embeddings: {}", rows.error().joined());
  for (const auto& row : *rows) {
    // Rows with a null column or an undecodable vector are left out of the index without failing
    // the start.
    if (!row.text(0) || !row.text(1) || !row.blob(2)) continue;
    if (auto v = memory::blob_to_floats(*row.blob(2))) {
      index_->add(index_key(*row.text(1), stored_workspace(row.text(3))), *row.text(0), *v);
    }
  }
  co_return Status{};
}

asio::awaitable<Status> DirectorLessonsStore::append_lesson(const DirectorLesson& lesson) {
  DirectorLesson body = lesson;
  body.embedding.reset();  // the vector lives in its own column
  Json obj = json::to_json_value(body);
  obj.erase("id");
  // monostate stands for SQL NULL, the state that list_missing_embeddings selects on.
  memory::DbValue vector = std::monostate{};
  if (lesson.embedding) vector = memory::floats_to_blob(*lesson.embedding);
  DbParams params{lesson.id, lesson.director_id, lesson.created_at, std::move(vector), obj.dump()};
  auto r = co_await db_->execute(
      "INSERT INTO director_lessons (id, director_id, created_at, embedding, data) VALUES ($1, $2, $3, $4, "
      "$5) "
      "ON CONFLICT (id) DO UPDATE SET director_id = excluded.director_id, created_at = excluded.created_at, "
      "embedding = excluded.embedding, data = excluded.data",
      std::move(params));
  if (!r) co_return fail("append lesson {}: {}", lesson.id, r.error().joined());
  // The index is touched only after the insert succeeded, so a failed write leaves it unchanged.
  if (lesson.embedding)
    index_->add(index_key(lesson.director_id, lesson_workspace(lesson)), lesson.id, *lesson.embedding);
  co_return Status{};
}

asio::awaitable<Status> DirectorLessonsStore::set_embedding(std::string lesson_id,
                                                            std::vector<float> embedding) {
  DbParams params{lesson_id, memory::floats_to_blob(embedding)};
  // RETURNING supplies the director and workspace needed for the group key in the same statement.
  // A lesson that no longer exists returns no row, and the index is then left alone.
  auto r = co_await db_->query(
      "UPDATE director_lessons SET embedding = $2 WHERE id = $1 RETURNING director_id, data",
      std::move(params));
  if (!r) co_return fail("set lesson embedding {}: {}", lesson_id, r.error().joined());
  if (!r->empty() && r->front().text(0)) {
    index_->add(index_key(*r->front().text(0), stored_workspace(r->front().text(1))), lesson_id, embedding);
  }
  co_return Status{};
}

asio::awaitable<Result<std::vector<DirectorLesson>>> DirectorLessonsStore::list_missing_embeddings() {
  auto rows = co_await db_->query(
      "SELECT id, data, embedding FROM director_lessons WHERE embedding IS NULL ORDER BY created_at");
  if (!rows) co_return fail("list lessons missing embeddings: {}", rows.error().joined());
  co_return rows_to_lessons(*rows);
}

asio::awaitable<Result<std::vector<DirectorLesson>>> DirectorLessonsStore::list_for_director(
    std::string director_id) {
  DbParams params{director_id};
  auto rows = co_await db_->query("SELECT id, data, embedding FROM director_lessons WHERE director_id = $1",
                                  std::move(params));
  if (!rows) co_return fail("list lessons: {}", rows.error().joined());
  co_return rows_to_lessons(*rows);
}

asio::awaitable<Status> DirectorLessonsStore::remove(std::string lesson_id) {
  DbParams params{lesson_id};
  auto r = co_await db_->query("DELETE FROM director_lessons WHERE id = $1 RETURNING director_id, data",
                               std::move(params));
  if (!r) co_return fail("delete lesson {}: {}", lesson_id, r.error().joined());
  if (!r->empty() && r->front().text(0)) {
    // The deleted row is already gone from the table, so rebuilding its group from there drops its
    // vector. If the rebuild fails, the error is reported although the row has been deleted.
    auto reindexed = co_await reindex(*r->front().text(0), stored_workspace(r->front().text(1)));
    if (!reindexed) co_return fail("delete lesson {}: {}", lesson_id, reindexed.error().joined());
  }
  co_return Status{};
}

asio::awaitable<Status> DirectorLessonsStore::reindex(std::string director_id, std::string workspace) {
  DbParams params{director_id};
  auto rows = co_await db_->query(
      "SELECT id, embedding, data FROM director_lessons WHERE director_id = $1 AND embedding IS NOT NULL",
      std::move(params));
  if (!rows) co_return fail("reindex lessons: {}", rows.error().joined());
  const std::string key = index_key(director_id, workspace);
  // Cleared only after the query succeeded, so a database error keeps the old group. No co_await
  // lies between clearing and refilling, so the coroutine does not suspend with the group half
  // built.
  index_->remove_group(key);
  for (const auto& row : *rows) {
    // The query covers all workspaces of the director, while only the group of the given one was
    // cleared; the others must not be added to it.
    if (!row.text(0) || !row.blob(1) || stored_workspace(row.text(2)) != workspace) continue;
    if (auto v = memory::blob_to_floats(*row.blob(1))) index_->add(key, *row.text(0), *v);
  }
  co_return Status{};
}

asio::awaitable<Result<std::vector<DirectorLesson>>> DirectorLessonsStore::recall_lessons(
    std::string director_id, std::string workspace_id, size_t limit,
    std::optional<std::vector<float>> query) {
  limit = std::min(limit, kMaxRecall);
  if (limit == 0) co_return std::vector<DirectorLesson>{};
  DbParams params{director_id};
  auto rows = co_await db_->query(
      "SELECT id, data, embedding FROM director_lessons WHERE director_id = $1 ORDER BY created_at DESC",
      std::move(params));
  if (!rows) co_return fail("recall lessons: {}", rows.error().joined());
  auto lessons = rows_to_lessons(*rows);  // newest first
  // The workspace lives inside the JSON and not in a column, so it is filtered here. This has to
  // come before the cut to limit, or lessons of other workspaces would use up places.
  std::erase_if(lessons, [&](const DirectorLesson& l) { return lesson_workspace(l) != workspace_id; });
  if (!query || query->empty()) {
    if (lessons.size() > limit) lessons.resize(limit);
    co_return lessons;
  }
  // Rank the director's own embedded lessons, then fill with its newest unembedded ones.
  std::vector<DirectorLesson> out;
  std::unordered_set<std::string> taken;
  for (const auto& hit : index_->nearest(index_key(director_id, workspace_id), *query, limit)) {
    auto it = std::find_if(lessons.begin(), lessons.end(), [&](const auto& l) { return l.id == hit.id; });
    // A hit without a matching row in this workspace is skipped, so the index alone cannot bring a
    // lesson into the result.
    if (it == lessons.end()) continue;
    out.push_back(*it);
    taken.insert(hit.id);
  }
  // Fills the free places in newest-first order with lessons not yet taken. With limit 3, lessons
  // E, D, C, B, A from newest to oldest and hits B and D, the result is B, D, E.
  for (const auto& l : lessons) {
    if (out.size() >= limit) break;
    if (!taken.contains(l.id)) out.push_back(l);
  }
  co_return out;
}

}  // namespace qv::gateway
