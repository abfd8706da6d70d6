#pragma once
// Each entity's canvas: nodes (cards with a kind and a position) and directed edges between them,
// in tables `canvas_nodes` and `canvas_edges`. Canvas items are not part of the world; every canvas
// request reads and writes the tables directly.

#include <cstdint>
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

// A page of a canvas: some of its nodes, in creation order (then by id), every edge that starts or
// ends at one of them, and how many nodes the whole canvas holds.
struct CanvasPage {
  std::vector<CanvasNode> nodes;
  std::vector<CanvasEdge> edges;
  uint64_t total = 0;
};

// Errors are the database's, passed on without added context.
class CanvasStore {
 public:
  explicit CanvasStore(std::shared_ptr<Database> db);

  // Creates the tables and indexes when missing. Node rows of the first version get their creation
  // time (the order pages follow) from their documents, once.
  boost::asio::awaitable<Status> init_schema();
  // The nodes `offset` to `offset + limit` of the entity's canvas filed under the workspace, with
  // the edges touching them, read together through the (workspace, entity, creation) index.
  // Unreadable rows are dropped with the warning "CanvasStore: dropping malformed node row" (or
  // "edge"); they still count in `total`.
  boost::asio::awaitable<Result<CanvasPage>> page_for_entity(std::string workspace_id, std::string entity_id,
                                                             uint64_t limit, uint64_t offset);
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
