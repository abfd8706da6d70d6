#pragma once
// The durable copy of the world's chat attachments: table `chat_attachments`, one row per uploaded
// file with the workspace and session it was uploaded for and the record as a JSON document, in
// upload order. A record is written before its upload is acknowledged and never changed afterwards.

#include <memory>
#include <string>
#include <vector>

#include "gateway/src/state/uploads.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class ChatAttachmentStore {
 public:
  explicit ChatAttachmentStore(std::shared_ptr<Database> db);

  // Creates the table and its session index when missing.
  boost::asio::awaitable<Status> init_schema();
  // Stores the record after every stored one; writing an id again keeps its place.
  // Error: "insert chat attachment <id>: <database error>".
  boost::asio::awaitable<Status> insert(const ChatAttachment& attachment, std::string workspace_id);
  // Every readable record in upload order; unreadable rows are skipped with a warning.
  // Error: "select chat attachments: <database error>".
  boost::asio::awaitable<Result<std::vector<ChatAttachment>>> list_all();
  // The record with `id` uploaded in `workspace_id`; none when that workspace has no such upload.
  // Error: "select chat attachment <id>: <database error>".
  boost::asio::awaitable<Result<std::optional<ChatAttachment>>> find(std::string workspace_id,
                                                                     std::string id);

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace qv::gateway
