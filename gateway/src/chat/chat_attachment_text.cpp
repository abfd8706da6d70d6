#include "gateway/src/chat/chat_attachment_text.hpp"

#include <fmt/format.h>

#include "common/blocking_pools.hpp"
#include "common/files.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/chat/chat_log.hpp"
#include "gateway/src/entity/upload_storage.hpp"
#include "gateway/src/store/chat_attachment_store.hpp"
#include "gateway/src/world/world_services.hpp"

#include <spdlog/logger.h>

namespace qv::gateway::chat {
namespace {

namespace asio = boost::asio;

// A file of text has no NUL byte; one that has is binary however it decodes.
bool is_text(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes);
}

// None for a file beyond the bound (it is not read at all) or one that cannot be read. The record
// names its file below the data folder (an older one by a whole path, perhaps of another home), and
// only a file in this home's data folder is read, whatever the record says.
Result<std::optional<std::string>> read_bounded(const std::string& path, uint64_t size_bytes) {
  if (size_bytes > kAttachmentTextBytes) return std::optional<std::string>{};
  auto bytes = read_recorded_file(home_data_folder(), path);
  if (!bytes) {
    chat_log()->warn("chat attachment could not be read error={}", bytes.error().joined());
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(*bytes)};
}

}  // namespace

std::string attachment_block(std::string_view filename, uint64_t size_bytes,
                             const std::optional<std::string>& content) {
  const std::string name = lossy_utf8(filename);
  if (size_bytes > kAttachmentTextBytes || (content && content->size() > kAttachmentTextBytes)) {
    return fmt::format("Attached file \"{}\" ({} bytes): larger than {} KB, so only its name reaches you.",
                       name, size_bytes, kAttachmentTextBytes / 1024);
  }
  if (!content)
    return fmt::format("Attached file \"{}\": it could not be read, so only its name reaches you.", name);
  if (!is_text(*content)) {
    return fmt::format("Attached file \"{}\" ({} bytes): not UTF-8 text, so only its name reaches you.", name,
                       size_bytes);
  }
  return fmt::format("Attached file \"{}\" ({} bytes), its text between the lines:\n-----\n{}\n-----", name,
                     content->size(), *content);
}

asio::awaitable<Result<std::string>> attachments_for_model(const ServerState& state,
                                                           const WorkspaceCtx& caller,
                                                           std::vector<std::string> ids) {
  const auto& store = services_or_none(state.world_services).chat_attachments;
  if (!store) co_return fail("the chat attachments are not kept on this gateway");
  std::string out;
  for (auto& id : ids) {
    auto found = co_await store->find(caller.workspace_id, id);
    if (!found) co_return fail(found.error());
    if (!*found) co_return fail("no attached file {} in this workspace", id);
    const ChatAttachment& a = **found;
    auto read = [path = a.path, size = a.size_bytes] { return read_bounded(path, size); };
    asio::thread_pool* pool = state.blocking_pools ? &state.blocking_pools->io() : nullptr;
    auto content = co_await run_blocking_or_inline(pool, std::move(read));
    if (!content) co_return fail(content.error());
    if (!out.empty()) out += "\n\n";
    out += attachment_block(a.filename, a.size_bytes, *content);
  }
  co_return out;
}

}  // namespace qv::gateway::chat
