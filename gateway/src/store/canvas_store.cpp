#include "gateway/src/store/canvas_store.hpp"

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

template <class T>
Result<T> read_canvas_row(const std::string& key, const std::string* body) {
  Json obj = body ? Json::parse(*body, nullptr, false) : Json::object();
  if (obj.is_discarded() || !obj.is_object()) return fail("stored canvas item is not a JSON object");
  obj["id"] = key;
  return json::from_json_value<T>(obj);
}

template <class T>
std::vector<T> rows_to(const DbRows& rows, std::string_view label) {
  std::vector<T> out;
  for (const auto& row : rows) {
    std::string key = row.text(0) ? *row.text(0) : std::string();
    auto item = read_canvas_row<T>(key, row.text(1));
    if (!item) {
      store_log()->warn("CanvasStore: dropping malformed {} row id={} error={}", label, key, item.error().joined());
      continue;
    }
    out.push_back(std::move(*item));
  }
  return out;
}

Error db_error(const Error& e) { return Error(e.joined()); }

}  // namespace

CanvasStore::CanvasStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> CanvasStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS canvas_nodes (id TEXT PRIMARY KEY, workspace_id TEXT, entity_id TEXT, data TEXT)",
      "CREATE INDEX IF NOT EXISTS canvas_nodes_ws_idx ON canvas_nodes (workspace_id)",
      "CREATE INDEX IF NOT EXISTS canvas_nodes_entity_idx ON canvas_nodes (entity_id)",
      "CREATE TABLE IF NOT EXISTS canvas_edges (id TEXT PRIMARY KEY, workspace_id TEXT, entity_id TEXT, "
      "from_node TEXT, to_node TEXT, data TEXT)",
      "CREATE INDEX IF NOT EXISTS canvas_edges_ws_idx ON canvas_edges (workspace_id)",
      "CREATE INDEX IF NOT EXISTS canvas_edges_entity_idx ON canvas_edges (entity_id)",
      "CREATE INDEX IF NOT EXISTS canvas_edges_from_idx ON canvas_edges (from_node)",
      "CREATE INDEX IF NOT EXISTS canvas_edges_to_idx ON canvas_edges (to_node)"};
  co_return co_await memory::define_schema(*db_, "canvas", 1, std::move(statements), "CanvasStore");
}

asio::awaitable<Result<Canvas>> CanvasStore::list_for_entity(std::string workspace_id, std::string entity_id) {
  DbRows nodes, edges;
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    auto n = c.query("SELECT id, data FROM canvas_nodes WHERE workspace_id = $1 AND entity_id = $2",
                     {workspace_id, entity_id});
    if (!n) return fail(db_error(n.error()));
    auto e = c.query("SELECT id, data FROM canvas_edges WHERE workspace_id = $1 AND entity_id = $2",
                     {workspace_id, entity_id});
    if (!e) return fail(db_error(e.error()));
    nodes = std::move(*n);
    edges = std::move(*e);
    return {};
  };
  auto s = co_await db_->transaction(std::move(work));
  if (!s) co_return tl::unexpected(std::move(s.error()));
  co_return Canvas{rows_to<CanvasNode>(nodes, "node"), rows_to<CanvasEdge>(edges, "edge")};
}

asio::awaitable<Result<std::optional<CanvasNode>>> CanvasStore::get_node(std::string id) {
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

asio::awaitable<Status> CanvasStore::upsert_node(const CanvasNode& node) {
  DbParams params{node.id, node.workspaceId, node.entityId, body_of(node)};
  auto r = co_await db_->execute(
      "INSERT INTO canvas_nodes (id, workspace_id, entity_id, data) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, entity_id = excluded.entity_id, "
      "data = excluded.data",
      std::move(params));
  if (!r) co_return fail(db_error(r.error()));
  co_return Status{};
}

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

asio::awaitable<Status> CanvasStore::delete_node(std::string id) {
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    if (auto r = c.execute("DELETE FROM canvas_nodes WHERE id = $1", {id}); !r) return fail(db_error(r.error()));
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
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspaceId), required("entityId", &T::entityId),
      required("fromNode", &T::fromNode), required("toNode", &T::toNode), optional("label", &T::label),
      required("createdBy", &T::createdBy), required("createdAt", &T::createdAt));
};

QV_JSON_RECORD_CODEC(qv::gateway::CanvasEdge)
