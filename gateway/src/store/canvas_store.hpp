#pragma once
// Each entity's canvas: nodes (cards with a kind and a position) and directed edges between them,
// in tables `canvas_nodes` and `canvas_edges`. Canvas items are not part of the world; every canvas
// request reads and writes the tables directly.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

struct CanvasNode {
  std::string id;
  std::string workspaceId;
  std::string entityId;
  std::string kind;
  std::optional<std::string> refId;
  std::optional<std::string> label;
  std::optional<std::string> content;
  double x = 0;
  double y = 0;
  std::optional<double> w;
  std::optional<double> h;
  std::optional<std::string> color;
  std::string createdBy;
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const CanvasNode&) const = default;
};

struct CanvasEdge {
  std::string id;
  std::string workspaceId;
  std::string entityId;
  std::string fromNode;
  std::string toNode;
  std::optional<std::string> label;
  std::string createdBy;
  std::string createdAt;
  bool operator==(const CanvasEdge&) const = default;
};

struct Canvas {
  std::vector<CanvasNode> nodes;
  std::vector<CanvasEdge> edges;
};

// Errors are the database's, passed on without added context.
class CanvasStore {
 public:
  explicit CanvasStore(std::shared_ptr<Database> db);

  boost::asio::awaitable<Status> init_schema();
  // The entity's nodes and edges filed under the workspace; unreadable rows are dropped with the
  // warning "CanvasStore: dropping malformed node row" (or "edge").
  boost::asio::awaitable<Result<Canvas>> list_for_entity(std::string workspace_id, std::string entity_id);
  // None when no such row; a row that does not read is an error.
  boost::asio::awaitable<Result<std::optional<CanvasNode>>> get_node(std::string id);
  boost::asio::awaitable<Result<std::optional<CanvasEdge>>> get_edge(std::string id);
  // Replace the item's row whole (created when missing).
  boost::asio::awaitable<Status> upsert_node(const CanvasNode& node);
  boost::asio::awaitable<Status> upsert_edge(const CanvasEdge& edge);
  // Deletes the node and every edge that starts or ends at it, in one transaction.
  boost::asio::awaitable<Status> delete_node(std::string id);
  boost::asio::awaitable<Status> delete_edge(std::string id);
  // Deletes the entity's nodes and edges in every workspace, in one transaction.
  boost::asio::awaitable<Status> delete_for_entity(std::string entity_id);

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::CanvasNode);
QV_JSON_CODEC(qv::gateway::CanvasEdge);
