#pragma once
// What the model is told of the files attached to a chat message: the text of a UTF-8 text file
// within the size bound, or, for any other file, its name and why its content does not reach the
// model. The gateway's own storage path never appears in it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/server/request_context.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::chat {

// Bytes of an attached file whose text the model is given.
inline constexpr size_t kAttachmentTextBytes = 64 * 1024;

// The block for one file named `filename`: its text when `content` holds UTF-8 text within the
// bound, else the reason the model sees only the name (`content` none: the file could not be read).
std::string attachment_block(std::string_view filename, uint64_t size_bytes,
                             const std::optional<std::string>& content);

// The blocks of the caller's attachments with `ids`, in that order, joined by blank lines. Fails
// naming the id of an attachment the caller's workspace does not hold, or when the store cannot be read.
boost::asio::awaitable<Result<std::string>> attachments_for_model(const ServerState& state,
                                                                  const WorkspaceCtx& caller,
                                                                  std::vector<std::string> ids);

}  // namespace qv::gateway::chat
