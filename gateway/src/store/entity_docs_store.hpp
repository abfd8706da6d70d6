#pragma once
// Reads and deletes the documents attached to entities (table `entity_docs`); the gateway writes no
// document itself. A row keeps the owning entity and the creation time in their own columns.

#include <memory>
#include <string>
#include <vector>

#include "gateway/src/state/entity_document.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class EntityDocsStore {
 public:
  explicit EntityDocsStore(std::shared_ptr<Database> db);

  // Creates the table and its index when missing.
  boost::asio::awaitable<Status> init_schema();
  // The entity's documents, newest `createdAt` first; unreadable rows are skipped with the warning
  // "EntityDocsStore: dropping malformed row". Error: "list entity docs: <database error>".
  boost::asio::awaitable<Result<std::vector<EntityDoc>>> list_for_entity(std::string entity_id);
  // A missing row is no error. Error: "delete entity doc <id>: <database error>".
  boost::asio::awaitable<Status> remove(std::string id);

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway
