#include "gateway/src/api/entities/entity_files_api.hpp"

#include <spdlog/spdlog.h>

#include <limits>

#include "common/blocking_pools.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/entity/multipart.hpp"
#include "gateway/src/entity/upload_storage.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/unkept_upload.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kFilesNoWorld = "The world state is not loaded yet";
constexpr std::string_view kFilesNoEntity = "No entity with this id in your workspace";

// A record keeps its file below the data folder (an older one by a whole path, perhaps of another
// home); an answer names the file where it is in this home.
UploadedEntityFile shown(UploadedEntityFile file, const std::filesystem::path& data) {
  if (auto now = recorded_file(data, file.path)) file.path = lossy_utf8(now->string());
  return file;
}

awaitable<Response> list_entity_files(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kFilesNoWorld);
  const ControlState& world = *state.control_state;
  if (!co_await visible_entity(world, *id, ctx)) co_return error_response(404, kFilesNoEntity);
  const std::filesystem::path data = home_data_folder();
  std::vector<UploadedEntityFile> files =
      world.entity_files.committed_where([&](const UploadedEntityFile& f) { return f.entity_id == *id; });
  for (auto& f : files) f = shown(std::move(f), data);
  co_return json_ok(files);
}

awaitable<Response> upload_entity_file(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!multipart_boundary(req.headers.get("content-type"))) {
    co_return error_response(400, "Content-Type must be multipart/form-data with a boundary");
  }
  if (!state.control_state) co_return error_response(503, kFilesNoWorld);
  ControlState& world = *state.control_state;
  if (!co_await visible_entity(world, *id, ctx)) co_return error_response(404, kFilesNoEntity);

  auto form = read_entity_upload_form(req.body, req.headers.get("content-type"), kUploadBodyLimit);
  // The form's own words about what is wrong with it: they name only what the caller sent.
  if (!form) co_return error_response(400, "The upload form was refused: " + form.error().joined());
  const std::filesystem::path data = home_data_folder();
  auto store = [&]() { return store_entity_upload(data / "uploads", *id, *form, *system_clock()); };
  auto record = co_await run_blocking_or_inline(state.blocking_pools ? &state.blocking_pools->io() : nullptr,
                                                std::move(store));
  if (!record) co_return file_refused("upload", record.error().joined());
  boost::asio::thread_pool* io = state.blocking_pools ? &state.blocking_pools->io() : nullptr;
  const std::filesystem::path file = data / record->path;
  const WorldServices& services = services_or_none(state.world_services);
  world.entity_files.write([&](RowEditor<UploadedEntityFile>& list) { list.push_back(*record); });
  // Committed before the answer, and before the entity's count follows it: a refused record takes its
  // file with it.
  if (Status saved = co_await commit_journal_now(world); !saved) {
    co_await remove_unkept_upload(io, file);
    co_return not_made_response("upload", saved.error().joined(), "Nothing was kept; try again.");
  }
  // The entity's count of files takes the upload in, or it would say 0 beside a list of files.
  Entity count_was;
  PendingHold<Entity> count_hold;
  auto counted = world.entities.write_noted(
      [&](std::vector<Entity>& entities, ListEdits& edits) -> std::optional<Entity> {
        for (size_t i = 0; i < entities.size(); ++i) {
          if (entities[i].id != *id) continue;
          count_was = entities[i];
          if (entities[i].file_count < std::numeric_limits<uint32_t>::max()) ++entities[i].file_count;
          edits.changed(i);
          count_hold = PendingHold<Entity>::take(world.pending_entities, count_was, entities[i]);
          return entities[i];
        }
        return std::nullopt;
      });
  if (!counted) {
    // The entity was deleted since it was looked up, after its files went with it: this one goes too.
    world.entity_files.write([&](RowEditor<UploadedEntityFile>& list) {
      list.erase_if([&](const UploadedEntityFile& f) { return f.id == record->id; });
    });
    if (Status gone = co_await commit_journal_now(world); gone) co_await remove_unkept_upload(io, file);
    co_return error_response(404, kFilesNoEntity);
  }
  {
    if (Status kept = co_await persist_current_entity_row(world, services, *counted); !kept) {
      // The upload and its count are one change: both go back.
      take_back_entity_change(world, count_was, *counted, count_hold);
      world.entity_files.write([&](RowEditor<UploadedEntityFile>& list) {
        list.erase_if([&](const UploadedEntityFile& f) { return f.id == record->id; });
      });
      if (Status gone = co_await commit_journal_now(world); gone) co_await remove_unkept_upload(io, file);
      co_return not_made_response("upload", kept.error().joined(), "Nothing was kept; try again.");
    }
  }
  co_return json_ok(shown(*record, data));
}

}  // namespace

void register_entity_files_routes(ApiRouter& api, const ServerState& state) {
  api.get("/api/entities/{id}/files", Access::SignedIn,
          WorkspaceHandler(
              [state](Request& req, const WorkspaceCtx& ctx) { return list_entity_files(state, req, ctx); }));
  api.post("/api/entities/{id}/files", Access::SignedIn,
           WorkspaceHandler([state](Request& req, const WorkspaceCtx& ctx) {
             return upload_entity_file(state, req, ctx);
           }));
}

}  // namespace qv::gateway::api
