#include "gateway/src/api/captures/chat_uploads_api.hpp"

#include <spdlog/spdlog.h>

#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/capture/capture_persistence.hpp"
#include "gateway/src/entity/multipart.hpp"
#include "gateway/src/entity/upload_storage.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/unkept_upload.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kOctetStream = "application/octet-stream";

struct ChatUpload {
  std::string filename;  // as the client sent it
  std::string content_type;
  std::string data;
  std::string session_id = "default";
};

// The form's last `file` part with a non-empty file name and its last non-blank `session_id`; a
// refusal (400) for an unreadable form or a `file` part without any file name.
tl::expected<ChatUpload, Response> read_form(const Request& req) {
  auto boundary = multipart_boundary(req.headers.get("content-type"));
  if (!boundary) return tl::unexpected(text_response(400, boundary.error().joined()));
  MultipartReader reader(req.body, std::move(*boundary), kUploadBodyLimit);
  ChatUpload upload;
  bool have_file = false;
  while (true) {
    auto part = reader.next();
    if (!part)
      return tl::unexpected(error_response(400, "The form could not be read: " + part.error().joined()));
    if (!*part) break;
    MultipartPart& p = **part;
    if (p.name == "file") {
      if (!p.filename)
        return tl::unexpected(error_response(400, "The file part must name its file (filename)"));
      if (p.filename->empty()) continue;
      upload.filename = std::move(*p.filename);
      upload.content_type = p.content_type ? std::move(*p.content_type) : std::string(kOctetStream);
      upload.data = std::move(p.data);
      have_file = true;
    } else if (p.name == "session_id") {
      std::string text = multipart_part_text(p);
      std::string_view session = trim_unicode(text);
      if (!session.empty()) upload.session_id = std::string(session);
    }
  }
  if (!have_file) return tl::unexpected(error_response(400, "The form needs a file part with a file name"));
  return upload;
}

// Only the final component of a client's file name is kept ("../../notes.txt" is "notes.txt");
// none when that cannot name a file inside the folder.
std::optional<std::string> stored_name(std::string_view name) {
  if (auto cut = name.rfind('/'); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (!is_single_path_component(name)) return std::nullopt;
  return std::string(name);
}

awaitable<Response> upload_chat_attachment(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto upload = read_form(req);
  if (!upload) co_return std::move(upload.error());
  // One folder per session: a session id that is not one plain name could reach another folder.
  if (!is_single_path_component(upload->session_id)) {
    co_return error_response(
        400, "session_id must be a single folder name: not \".\" or \"..\", and without slashes");
  }
  auto filename = stored_name(upload->filename);
  if (!filename) co_return error_response(400, "The file name cannot name a file inside the upload folder");

  // Each workspace has its own folder, so sessions of one id in two workspaces never meet.
  const std::filesystem::path data = home_data_folder();
  const std::filesystem::path root =
      data / "uploads" / "chat" / mirror::workspace_folder_name(ctx.workspace_id);
  auto store = [&]() { return store_upload(root, upload->session_id, *filename, upload->data); };
  Result<StoredFile> stored;
  if (state.blocking_pools) {
    stored = co_await run_blocking(state.blocking_pools->io(), std::move(store));
  } else {
    stored = call_catching(store);
  }
  if (!stored) co_return file_refused("upload", stored.error().joined());

  ChatAttachment record;
  record.id = new_uuid();
  record.filename = stored->filename;
  record.content_type = std::move(upload->content_type);
  record.size_bytes = stored->size_bytes;
  record.session_id = upload->session_id;
  record.uploaded_at = now_rfc3339(*system_clock());
  // Kept below the data folder, so that the home can move; the answer names the file where it is now.
  record.path = recorded_path(data, stored->path);
  const Status saved = co_await capture::append_chat_attachment(
      *state.control_state, services_or_none(state.world_services), record, ctx.workspace_id);
  if (!saved) {
    // The file goes with its record: nothing of a refused upload stays in uploads/.
    co_await remove_unkept_upload(state.blocking_pools ? &state.blocking_pools->io() : nullptr, stored->path);
    co_return not_made_response("chat attachment", saved.error().joined(), "Nothing was kept; try again.");
  }
  record.path = lossy_utf8(stored->path.string());
  co_return json_ok(record);
}

}  // namespace

void register_chat_uploads_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler upload = [state](Request& req, const WorkspaceCtx& ctx) {
    return upload_chat_attachment(state, req, ctx);
  };
  api.post("/api/chat/attachments", Access::SignedIn, std::move(upload));
}

}  // namespace qv::gateway::api
