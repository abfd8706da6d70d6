/*
 * Keeps sessions, messages and memories in SQL tables and mirrors the memories' vectors in an
 * in-process index. `connect` cleans the URL, opens the database and hands it to `open`, which
 * defines the schema and fills the index before a store exists. Writes go to the database first
 * and touch the index only once the statement has succeeded. A semantic search runs the other way:
 * the index picks the ids, then the database supplies their contents.
 */
#include "memory/memory_store.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "memory/vector_index.hpp"

namespace qv::memory {
namespace {

namespace asio = boost::asio;

constexpr int64_t kSchemaVersion = 1;
// Shared by `save_memory` and `memory_step`, so both write the same columns; each must list its
// parameters in this order: id, agent, content, embedding, creation time.
constexpr const char* kInsertMemory =
    "INSERT INTO memories (id, agent_id, content, embedding, created_at) VALUES ($1, $2, $3, $4, $5)";

// The statements differ between backends only in the type of the embedding column: BLOB for
// SQLite, BYTEA otherwise. Each one says IF NOT EXISTS, so running them over existing tables
// changes nothing.
std::vector<std::string> schema_statements(const Database& db) {
  std::string blob = db.backend() == "sqlite" ? "BLOB" : "BYTEA";
  return {
      "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, channel TEXT NOT "
      "NULL, "
      "peer_id TEXT NOT NULL, created_at TEXT NOT NULL, last_active TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT "
      "NULL, "
      "content TEXT NOT NULL, timestamp TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS messages_session_idx ON messages (session_id, timestamp)",
      "CREATE TABLE IF NOT EXISTS memories (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, content TEXT NOT "
      "NULL, "
      "embedding " +
          blob + ", created_at TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS memories_agent_idx ON memories (agent_id, created_at)",
  };
}

// Stamps messages and memories. Those columns are TEXT and the queries sort by them, so "newest"
// depends on this format sorting as text in time order.
std::string now_text() {
  return now_rfc3339(*system_clock());
}

// Every error of the store names the database and the step.
Error db_error(std::string_view step, const Error& e) {
  return Error(fmt::format("memory db {}: {}", step, e.joined()));
}

// LIMIT is bound as a signed 64-bit value. A plain cast would turn UINT64_MAX into -1; clamping
// gives INT64_MAX, which is as good as no limit.
int64_t as_limit(uint64_t limit) {
  return static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX));
}

}  // namespace

MemoryStore::~MemoryStore() = default;

// The index groups vectors by agent id and names each by its memory's id. Memories saved without
// an embedding are in the table only, so semantic search cannot find them.
struct SqlMemoryStore::Impl {
  std::shared_ptr<Database> db;
  VectorIndex index;
};

SqlMemoryStore::SqlMemoryStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqlMemoryStore::~SqlMemoryStore() = default;

const std::shared_ptr<Database>& SqlMemoryStore::database() const {
  return impl_->db;
}

std::string memory_endpoint(std::string_view url) {
  std::string out(url);
  // The slashes of "scheme://" are not trailing ones: "mem://" stays an in-memory address.
  const size_t scheme_end = out.find("://");
  const size_t keep = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  while (out.size() > keep && out.back() == '/') out.pop_back();
  if (out.size() >= 4 && out.ends_with("/rpc")) out.resize(out.size() - 4);
  return out;
}

asio::awaitable<Result<std::shared_ptr<SqlMemoryStore>>> SqlMemoryStore::connect(std::string url,
                                                                                 DatabaseThreads threads) {
  auto endpoint = memory_endpoint(url);
  auto db = open_database(endpoint, threads);
  // The address passes through `redact_url` before it enters the error text, since a database URL
  // can carry a password.
  if (!db)
    co_return fail(std::move(db.error()).context(fmt::format("open database at {}", redact_url(endpoint))));
  co_return co_await open(std::move(*db));
}

asio::awaitable<Result<std::shared_ptr<SqlMemoryStore>>> SqlMemoryStore::open(std::shared_ptr<Database> db) {
  // The schema must come before the query below, which reads the memories table and would fail on
  // a new database.
  auto schema = co_await define_schema(*db, "memory", kSchemaVersion, schema_statements(*db), "MemoryStore");
  if (!schema) co_return fail(std::move(schema.error()).context("initialise memory schema"));
  auto impl = std::make_unique<Impl>();
  impl->db = db;
  auto rows = co_await db->query("SELECT id, agent_id, embedding FROM memories WHERE embedding IS NOT NULL");
  if (!rows) co_return fail(std::move(rows.error()).context("load memory embeddings"));
  for (const auto& row : *rows) {
    const Blob* b = row.blob(2);
    // A row without usable values, or whose blob does not decode to floats, is left out of the
    // index but does not stop the opening. It stays in the table, where `list_recent_memories`
    // still reads it.
    if (!b || !row.text(0) || !row.text(1)) continue;
    if (auto v = blob_to_floats(*b)) impl->index.add(*row.text(1), *row.text(0), *v);
  }
  // The constructor is private, so `std::make_shared` could not call it; hence the plain `new`.
  co_return std::shared_ptr<SqlMemoryStore>(new SqlMemoryStore(std::move(impl)));
}

// A session's creation time is the one its row was first written with; later writes move only
// what changes (its activity, its agent, its peer).
asio::awaitable<Status> SqlMemoryStore::upsert_session(const Session& session) {
  // The channel is written as "web" whatever the session holds. The creation time is bound for the
  // insert, but the conflict clause leaves it out, so an existing row keeps its own.
  DbParams params_r{session.id,
                    session.agent_id,
                    std::string("web"),
                    session.peer_id,
                    format_rfc3339(session.created_at),
                    format_rfc3339(session.last_active)};
  auto r = co_await impl_->db->execute(
      "INSERT INTO sessions (id, agent_id, channel, peer_id, created_at, last_active) VALUES ($1, $2, $3, "
      "$4, $5, $6) "
      "ON CONFLICT (id) DO UPDATE SET agent_id = excluded.agent_id, channel = excluded.channel, "
      "peer_id = excluded.peer_id, last_active = excluded.last_active",
      std::move(params_r));
  if (!r) co_return fail(db_error("upsert session", r.error()));
  co_return Status{};
}

asio::awaitable<Result<std::vector<Session>>> SqlMemoryStore::list_sessions() {
  auto rows = co_await impl_->db->query(
      "SELECT id, agent_id, channel, peer_id, created_at, last_active FROM sessions");
  if (!rows) co_return fail(db_error("select sessions", rows.error()));
  std::vector<Session> out;
  // Taken once, so that all unreadable times in one listing fall back to the same instant.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(system_clock()->now());
  for (const auto& row : *rows) {
    // All six columns are checked before any is dereferenced below. One row with a non-text field
    // fails the whole listing rather than being skipped.
    for (size_t i = 0; i < 6; ++i) {
      if (!row.text(i))
        co_return fail(db_error("select sessions", Error(fmt::format("row field {} is not text", i))));
    }
    Session s;
    s.id = *row.text(0);
    s.agent_id = *row.text(1);
    s.channel = ChannelKind::Web;  // the only channel; any stored spelling reads as web
    s.peer_id = *row.text(3);
    s.created_at = parse_rfc3339(*row.text(4)).value_or(now);
    s.last_active = parse_rfc3339(*row.text(5)).value_or(now);
    out.push_back(std::move(s));
  }
  co_return out;
}

asio::awaitable<Status> SqlMemoryStore::save_message(std::string message_id, std::string session_id,
                                                     std::string role, std::string content) {
  // The stamp is taken on each call and the conflict clause overwrites the stored one, so saving
  // an existing message id again moves that message to the newest place in its session's history.
  DbParams params_r{std::move(message_id), std::move(session_id), std::move(role), std::move(content),
                    now_text()};
  auto r = co_await impl_->db->execute(
      "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (id) DO UPDATE SET session_id = excluded.session_id, role = excluded.role, "
      "content = excluded.content, timestamp = excluded.timestamp",
      std::move(params_r));
  if (!r) co_return fail(db_error("upsert message", r.error()));
  co_return Status{};
}

asio::awaitable<Result<std::vector<std::string>>> SqlMemoryStore::get_session_history(std::string session_id,
                                                                                      uint64_t limit) {
  DbParams params_rows{std::move(session_id), as_limit(limit)};
  // Descending order makes LIMIT keep the newest rows, and the reversal at the end restores
  // reading order. With messages a, b, c and a limit of 2, the query yields c, b and the caller
  // gets b, c.
  auto rows = co_await impl_->db->query(
      "SELECT content, timestamp FROM messages WHERE session_id = $1 ORDER BY timestamp DESC LIMIT $2",
      std::move(params_rows));
  if (!rows) co_return fail(db_error("query messages", rows.error()));
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    if (!row.text(0)) co_return fail(db_error("take", Error("row without content")));
    out.push_back(*row.text(0));
  }
  std::reverse(out.begin(), out.end());
  co_return out;
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>>
SqlMemoryStore::get_session_messages(std::string session_id, uint64_t limit) {
  DbParams params_rows{std::move(session_id), as_limit(limit)};
  // Picks and reverses the rows as `get_session_history` does, with the role beside each content.
  auto rows = co_await impl_->db->query(
      "SELECT role, content, timestamp FROM messages WHERE session_id = $1 ORDER BY timestamp DESC LIMIT $2",
      std::move(params_rows));
  if (!rows) co_return fail(db_error("query messages", rows.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : *rows) {
    if (!row.text(0) || !row.text(1)) co_return fail(db_error("take", Error("row without role or content")));
    out.emplace_back(*row.text(0), *row.text(1));
  }
  std::reverse(out.begin(), out.end());
  co_return out;
}

// The default for stores that have no SQL step to offer: an empty function, which the caller must
// test for before calling.
std::function<Status(DbConnection&)> MemoryStore::memory_step(const Database&, std::string,
                                                              std::string) const {
  return nullptr;
}

std::function<Status(DbConnection&)> SqlMemoryStore::memory_step(const Database& db, std::string agent_id,
                                                                 std::string content) const {
  // Compares object identity, not the address: a second `Database` opened on the same URL counts
  // as another one, because its transactions are not this object's.
  if (&db != impl_->db.get()) return nullptr;
  // Stamped and named when made, so a transaction run again writes the same row.
  return [params = DbParams{new_uuid(), std::move(agent_id), std::move(content), std::monostate{},
                            now_text()}](DbConnection& c) -> Status {
    // The step captures only its parameters, not the store. Its embedding is null, so the index
    // needs no entry whether the caller's transaction commits or rolls back.
    auto r = c.execute(kInsertMemory, params);
    if (!r) return fail(db_error("create memory", r.error()));
    return Status{};
  };
}

asio::awaitable<Status> SqlMemoryStore::save_memory(std::string agent_id, std::string content,
                                                    std::optional<std::vector<float>> embedding) {
  // Made here rather than by the database, because the row and the index entry must carry the same
  // id for a search hit to find its content.
  std::string id = new_uuid();
  DbValue vector = std::monostate{};
  if (embedding) vector = floats_to_blob(*embedding);
  DbParams params_r{id, agent_id, std::move(content), std::move(vector), now_text()};
  auto r = co_await impl_->db->execute(kInsertMemory, std::move(params_r));
  if (!r) co_return fail(db_error("create memory", r.error()));
  // Only after the insert succeeded, so a failed save leaves no entry pointing at a missing row.
  if (embedding) impl_->index.add(agent_id, id, *embedding);
  co_return Status{};
}

asio::awaitable<Status> SqlMemoryStore::delete_session(std::string session_id) {
  DbParams params_r{std::move(session_id)};
  auto r = co_await impl_->db->execute("DELETE FROM messages WHERE session_id = $1", std::move(params_r));
  if (!r) co_return fail(db_error("delete messages", r.error()));
  co_return Status{};
}

asio::awaitable<Result<std::vector<std::string>>> SqlMemoryStore::search_memories_semantic(
    std::string agent_id, std::vector<float> query, uint64_t limit) {
  if (limit == 0 || query.empty()) co_return std::vector<std::string>{};
  // The cap also bounds the number of placeholders built below, one for each hit.
  auto hits = impl_->index.nearest(agent_id, query, static_cast<size_t>(std::min<uint64_t>(limit, 100000)));
  // Without hits the list would read "IN ()", which PostgreSQL rejects as a syntax error.
  if (hits.empty()) co_return std::vector<std::string>{};
  // Fetch the contents of the hits; a memory deleted since it was indexed simply drops out.
  std::string sql = "SELECT id, content FROM memories WHERE agent_id = $1 AND id IN (";
  DbParams params{agent_id};
  for (size_t i = 0; i < hits.size(); ++i) {
    // $1 is the agent, so hit `i` takes placeholder `i + 2`: three hits give "$2, $3, $4" with
    // four parameters in all.
    sql += (i ? ", $" : "$") + std::to_string(i + 2);
    params.emplace_back(hits[i].id);
  }
  sql += ")";
  auto rows = co_await impl_->db->query(std::move(sql), std::move(params));
  if (!rows) co_return fail(db_error("vector search", rows.error()));
  // The rows come back in no promised order. They are keyed by id here, and the walk over `hits`
  // below restores nearest-first order.
  std::unordered_map<std::string, std::string> contents;
  for (const auto& row : *rows) {
    if (!row.text(0) || !row.text(1)) co_return fail(db_error("take", Error("row without content")));
    contents.emplace(*row.text(0), *row.text(1));
  }
  std::vector<std::string> out;
  for (const auto& hit : hits) {
    // Moving the content out is fine as long as `hits` names each id once, which holds because
    // each indexed id is a primary key of the table.
    if (auto it = contents.find(hit.id); it != contents.end()) out.push_back(std::move(it->second));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> SqlMemoryStore::list_recent_memories(std::string agent_id,
                                                                                       uint64_t limit) {
  DbParams params_rows{std::move(agent_id), as_limit(limit)};
  // Newest first is the order promised here, so the rows are not reversed as the message queries
  // do.
  auto rows = co_await impl_->db->query(
      "SELECT content, created_at FROM memories WHERE agent_id = $1 ORDER BY created_at DESC LIMIT $2",
      std::move(params_rows));
  if (!rows) co_return fail(db_error("list memories", rows.error()));
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    if (!row.text(0)) co_return fail(db_error("take", Error("row without content")));
    out.push_back(*row.text(0));
  }
  co_return out;
}

asio::awaitable<Status> SqlMemoryStore::delete_memories_for_agent(std::string agent_id) {
  // Copied rather than moved: the id is needed again for the error text and for the index.
  DbParams params_r{agent_id};
  auto r = co_await impl_->db->execute("DELETE FROM memories WHERE agent_id = $1", std::move(params_r));
  if (!r) co_return fail(db_error(fmt::format("delete memories for {}", agent_id), r.error()));
  // Follows the successful delete. If the statement fails, the index keeps the agent's vectors,
  // matching the rows that are still there.
  impl_->index.remove_group(agent_id);
  co_return Status{};
}

}  // namespace qv::memory
