/*
 * Keeps canvas nodes and edges as one row each: a JSON document in `data`, with the fields that
 * queries filter or order by repeated in columns beside it. Writes go through body_of, which
 * leaves the id out, and reads go through read_canvas_row, which puts it back from the key. A page
 * is counted, read and matched with its edges inside one transaction, then decoded after it.
 * init_schema has to run first, since the other methods name the tables and columns it creates.
 */
#include "gateway/src/store/canvas_store.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <spdlog/logger.h>

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// The stored document is the item without its `id`; the row's key supplies it on reading.
template <class T>
std::string body_of(const T& item) {
  Json body = json::to_json_value(item);
  body.erase("id");
  return body.dump();
}

// Rebuilds an item from its key and its document. A null `data` is taken as an empty object, so it
// is the record decoder that judges it; text that does not parse, or parses to something like
// `[1]`, fails before that.
template <class T>
Result<T> read_canvas_row(const std::string& key, const std::string* body) {
  Json obj = body ? Json::parse(*body, nullptr, false) : Json::object();
  if (obj.is_discarded() || !obj.is_object()) return fail("stored canvas item is not a JSON object");
  // Assigned, not inserted, so the key wins over an `id` the document might still carry. The field
  // is required, and decoding would fail without it.
  obj["id"] = key;
  return json::from_json_value<T>(obj);
}

// Expects the id in column 0 and the document in column 1; further columns, such as the two the
// edge query adds, are ignored. A bad row costs only itself, so the result can be shorter than
// `rows`.
template <class T>
std::vector<T> rows_to(const DbRows& rows, std::string_view label) {
  std::vector<T> out;
  for (const auto& row : rows) {
    std::string key = row.text(0) ? *row.text(0) : std::string();
    auto item = read_canvas_row<T>(key, row.text(1));
    if (!item) {
      store_log()->warn("CanvasStore: dropping malformed {} row id={} error={}", label, key,
                        item.error().joined());
      continue;
    }
    out.push_back(std::move(*item));
  }
  return out;
}

// Folds the error into a single message, so callers get the database's text and no structure
// behind it.
Error db_error(const Error& e) {
  return Error(e.joined());
}

}  // namespace

CanvasStore::CanvasStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> CanvasStore::init_schema() {
  // Read before define_schema is given version 2, because the answer decides both the extra
  // statement and the fill below. With no recorded version the CREATE TABLE already brings
  // `created_at`, and adding the column again would fail.
  auto seen = co_await memory::schema_version(*db_, "canvas");
  const bool first_version = seen && *seen && **seen < 2;
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS canvas_nodes (id TEXT PRIMARY KEY, workspace_id TEXT, entity_id TEXT, data "
      "TEXT, "
      "created_at TEXT NOT NULL DEFAULT '')",
      "CREATE INDEX IF NOT EXISTS canvas_nodes_ws_idx ON canvas_nodes (workspace_id)",
      "CREATE INDEX IF NOT EXISTS canvas_nodes_entity_idx ON canvas_nodes (entity_id)",
      "CREATE TABLE IF NOT EXISTS canvas_edges (id TEXT PRIMARY KEY, workspace_id TEXT, entity_id TEXT, "
      "from_node TEXT, to_node TEXT, data TEXT)",
      "CREATE INDEX IF NOT EXISTS canvas_edges_ws_idx ON canvas_edges (workspace_id)",
      "CREATE INDEX IF NOT EXISTS canvas_edges_entity_idx ON canvas_edges (entity_id)",
      "CREATE INDEX IF NOT EXISTS canvas_edges_from_idx ON canvas_edges (from_node)",
      "CREATE INDEX IF NOT EXISTS canvas_edges_to_idx ON canvas_edges (to_node)"};
  // Has to come before the page index is added to the list, as that index names `created_at`,
  // which a table of the first version lacks.
  if (first_version)
    statements.push_back("ALTER TABLE canvas_nodes ADD COLUMN created_at TEXT NOT NULL DEFAULT ''");
  // A page is read in the index's order and counted from it, never sorted.
  statements.push_back(
      "CREATE INDEX IF NOT EXISTS canvas_nodes_page_idx ON canvas_nodes (workspace_id, entity_id, "
      "created_at, id)");
  auto defined = co_await memory::define_schema(*db_, "canvas", 2, std::move(statements), "CanvasStore");
  if (!defined || !first_version) co_return defined;

  std::function<Status(memory::DbConnection&)> fill = [](memory::DbConnection& c) -> Status {
    // Only rows still holding the default are visited, so a time already set is not overwritten.
    auto rows = c.query("SELECT id, data FROM canvas_nodes WHERE created_at = ''");
    if (!rows) return fail("fill canvas node creation times: {}", rows.error().joined());
    for (const auto& row : *rows) {
      const std::string* id = row.text(0);
      if (!id) continue;
      // A row that does not read keeps no time: it sorts first, and reading it drops it anyway.
      auto node = read_canvas_row<CanvasNode>(*id, row.text(1));
      if (!node || node->createdAt.empty()) continue;
      auto set = c.execute("UPDATE canvas_nodes SET created_at = $2 WHERE id = $1", {*id, node->createdAt});
      if (!set) return fail("fill canvas node creation times: {}", set.error().joined());
    }
    return {};
  };
  co_return co_await db_->transaction(std::move(fill));
}

asio::awaitable<Result<CanvasPage>> CanvasStore::page_for_entity(std::string workspace_id,
                                                                 std::string entity_id, uint64_t limit,
                                                                 uint64_t offset) {
  // SQL integers are signed: a limit of 2^64 - 1 cast directly would become -1, so both values are
  // capped at the int64 maximum first.
  constexpr auto kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto bound_limit = static_cast<int64_t>(std::min(limit, kMost));
  const auto bound_offset = static_cast<int64_t>(std::min(offset, kMost));
  uint64_t total = 0;
  DbRows nodes, edges;
  // Fills `total`, `nodes` and `edges` by reference; they live in the coroutine's frame, which
  // outlasts the awaited transaction.
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    auto counted = c.query("SELECT COUNT(*) FROM canvas_nodes WHERE workspace_id = $1 AND entity_id = $2",
                           {workspace_id, entity_id});
    if (!counted) return fail(db_error(counted.error()));
    const int64_t counted_rows = counted->empty() ? 0 : (*counted)[0].integer(0).value_or(0);
    total = static_cast<uint64_t>(std::max<int64_t>(0, counted_rows));
    // A limit of 0 still answers with the total. With 25 nodes, offset 20 and limit 10 give the
    // last five, while offset 25 stops here with an empty page.
    if (bound_limit == 0 || offset >= total) return {};
    auto n = c.query(
        "SELECT id, data FROM canvas_nodes WHERE workspace_id = $1 AND entity_id = $2 "
        "ORDER BY created_at, id LIMIT $3 OFFSET $4",
        {workspace_id, entity_id, bound_limit, bound_offset});
    if (!n) return fail(db_error(n.error()));
    nodes = std::move(*n);
    // Without ids the edge query would be built around an empty `IN ()`.
    if (nodes.empty()) return {};
    // One list of the page's ids, bound once and read by both ends. The edges are found through
    // the from/to indexes alone (a canvas filter beside them would send the search through the
    // entity index, over every edge of the canvas); an edge always lies on its nodes' canvas, which
    // the columns confirm below.
    DbParams ids;
    std::string list;
    // Three nodes give "$1, $2, $3". The text appears twice in the query but the values are bound
    // once, because numbered parameters can be repeated.
    for (const auto& row : nodes) {
      ids.push_back(row.cells.empty() ? memory::DbValue{} : row.cells[0]);
      list += (list.empty() ? "$" : ", $") + std::to_string(ids.size());
    }
    // One query with OR returns an edge once even when both its ends are on the page; two queries
    // would need their duplicates removed. An edge whose other end is on another page is returned
    // as well.
    auto e = c.query("SELECT id, data, workspace_id, entity_id FROM canvas_edges WHERE from_node IN (" +
                         list + ") OR to_node IN (" + list + ")",
                     ids);
    if (!e) return fail(db_error(e.error()));
    // Columns 2 and 3 are the workspace and entity selected above, so the order of the select list
    // matters here. A null in either drops the edge.
    std::erase_if(*e, [&](const memory::DbRow& row) {
      const std::string* ws = row.text(2);
      const std::string* entity = row.text(3);
      return !ws || !entity || *ws != workspace_id || *entity != entity_id;
    });
    edges = std::move(*e);
    return {};
  };
  auto s = co_await db_->transaction(std::move(work));
  if (!s) co_return tl::unexpected(std::move(s.error()));
  CanvasPage page{rows_to<CanvasNode>(nodes, "node"), rows_to<CanvasEdge>(edges, "edge"), total};
  // The edge query has no ORDER BY, so the order is made here. Times compare as text, and the id
  // settles ties, which keeps repeated reads of a page in the same order.
  std::sort(page.edges.begin(), page.edges.end(), [](const CanvasEdge& a, const CanvasEdge& b) {
    return std::tie(a.createdAt, a.id) < std::tie(b.createdAt, b.id);
  });
  co_return page;
}

asio::awaitable<Result<std::optional<CanvasNode>>> CanvasStore::get_node(std::string id) {
  // Copies `id`, which is needed again below to rebuild the node.
  DbParams params{id};
  auto rows = co_await db_->query("SELECT id, data FROM canvas_nodes WHERE id = $1", std::move(params));
  if (!rows) co_return fail(db_error(rows.error()));
  if (rows->empty()) co_return std::optional<CanvasNode>{};
  auto node = read_canvas_row<CanvasNode>(id, (*rows)[0].text(1));
  if (!node) co_return tl::unexpected(std::move(node.error()));
  co_return std::optional<CanvasNode>(std::move(*node));
}

asio::awaitable<Result<std::optional<CanvasEdge>>> CanvasStore::get_edge(std::string id) {
  DbParams params{id};
  auto rows = co_await db_->query("SELECT id, data FROM canvas_edges WHERE id = $1", std::move(params));
  if (!rows) co_return fail(db_error(rows.error()));
  if (rows->empty()) co_return std::optional<CanvasEdge>{};
  auto edge = read_canvas_row<CanvasEdge>(id, (*rows)[0].text(1));
  if (!edge) co_return tl::unexpected(std::move(edge.error()));
  co_return std::optional<CanvasEdge>(std::move(*edge));
}

// The workspace, entity and creation time are written twice, in the document and in columns: pages
// are chosen and ordered by the columns, but the returned node comes from the document. Both must
// come from the same `node`, or a page would disagree with its contents. The body starts only when
// awaited, so `node` must live until then.
asio::awaitable<Status> CanvasStore::upsert_node(const CanvasNode& node) {
  DbParams params{node.id, node.workspaceId, node.entityId, body_of(node), node.createdAt};
  auto r = co_await db_->execute(
      "INSERT INTO canvas_nodes (id, workspace_id, entity_id, data, created_at) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, entity_id = excluded.entity_id, "
      "data = excluded.data, created_at = excluded.created_at",
      std::move(params));
  if (!r) co_return fail(db_error(r.error()));
  co_return Status{};
}

// `from_node` and `to_node` repeat the document's ends because page_for_entity and delete_node
// find edges through these columns alone. On conflict they are replaced too, so an edge given new
// ends is found from those.
asio::awaitable<Status> CanvasStore::upsert_edge(const CanvasEdge& edge) {
  DbParams params{edge.id, edge.workspaceId, edge.entityId, edge.fromNode, edge.toNode, body_of(edge)};
  auto r = co_await db_->execute(
      "INSERT INTO canvas_edges (id, workspace_id, entity_id, from_node, to_node, data) "
      "VALUES ($1, $2, $3, $4, $5, $6) "
      "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, entity_id = excluded.entity_id, "
      "from_node = excluded.from_node, to_node = excluded.to_node, data = excluded.data",
      std::move(params));
  if (!r) co_return fail(db_error(r.error()));
  co_return Status{};
}

// The lambda refers to `id` in the coroutine's frame, so the transaction has to be awaited here,
// not handed on. An id without a row is no error, since the number of deleted rows is not looked
// at.
asio::awaitable<Status> CanvasStore::delete_node(std::string id) {
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    if (auto r = c.execute("DELETE FROM canvas_nodes WHERE id = $1", {id}); !r)
      return fail(db_error(r.error()));
    if (auto r = c.execute("DELETE FROM canvas_edges WHERE from_node = $1 OR to_node = $1", {id}); !r) {
      return fail(db_error(r.error()));
    }
    return {};
  };
  co_return co_await db_->transaction(std::move(work));
}

asio::awaitable<Status> CanvasStore::delete_edge(std::string id) {
  DbParams params{std::move(id)};
  auto r = co_await db_->execute("DELETE FROM canvas_edges WHERE id = $1", std::move(params));
  if (!r) co_return fail(db_error(r.error()));
  co_return Status{};
}

// Filters by entity alone, unlike page_for_entity, which also asks for the workspace. Edges are
// matched by their own `entity_id` column, not through the nodes deleted before them.
asio::awaitable<Status> CanvasStore::delete_for_entity(std::string entity_id) {
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    if (auto r = c.execute("DELETE FROM canvas_nodes WHERE entity_id = $1", {entity_id}); !r) {
      return fail(db_error(r.error()));
    }
    if (auto r = c.execute("DELETE FROM canvas_edges WHERE entity_id = $1", {entity_id}); !r) {
      return fail(db_error(r.error()));
    }
    return {};
  };
  co_return co_await db_->transaction(std::move(work));
}

}  // namespace qv::gateway

// These names are the keys inside the stored documents. Renaming a required one makes existing
// rows unreadable: pages drop them and get_node returns an error.
template <>
struct qv::json::RecordFields<qv::gateway::CanvasNode> {
  using T = qv::gateway::CanvasNode;
  static constexpr std::string_view name = "CanvasNode";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspaceId), required("entityId", &T::entityId),
      required("kind", &T::kind), optional("refId", &T::refId), optional("label", &T::label),
      optional("content", &T::content), required("x", &T::x), required("y", &T::y), optional("w", &T::w),
      optional("h", &T::h), optional("color", &T::color), required("createdBy", &T::createdBy),
      required("createdAt", &T::createdAt), required("updatedAt", &T::updatedAt));
};

QV_JSON_RECORD_CODEC(qv::gateway::CanvasNode)

template <>
struct qv::json::RecordFields<qv::gateway::CanvasEdge> {
  using T = qv::gateway::CanvasEdge;
  static constexpr std::string_view name = "CanvasEdge";
  // `id` is required although body_of strips it from the stored text, so a stored edge has to be
  // decoded through read_canvas_row.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspaceId), required("entityId", &T::entityId),
      required("fromNode", &T::fromNode), required("toNode", &T::toNode), optional("label", &T::label),
      required("createdBy", &T::createdBy), required("createdAt", &T::createdAt));
};

QV_JSON_RECORD_CODEC(qv::gateway::CanvasEdge)
