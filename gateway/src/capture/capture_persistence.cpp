#include "gateway/src/capture/capture_persistence.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/logger.h>

#include "common/time.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/store/chat_attachment_store.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::capture {
namespace {

namespace asio = boost::asio;

int64_t take_revision(const WorldServices& services) {
  return services.captures ? services.captures->next_revision() : 0;
}

asio::awaitable<Status> write_row(const WorldServices& services, const RawCapture& capture,
                                  int64_t revision) {
  if (!services.captures) co_return Status{};
  Status written = co_await services.captures->upsert(capture, revision);
  if (!written) {
    state_log()->warn(
        "capture write-through failed; the capture is refused and taken back capture_id={} error={}",
        capture.id, written.error().joined());
  }
  co_return written;
}

}  // namespace

asio::awaitable<Status> append_capture(ControlState& world, const WorldServices& services,
                                       const RawCapture& capture) {
  // The revision is taken under the lock, so rows keep the order of the list.
  const int64_t revision = world.raw_captures.write_noted([&](std::vector<RawCapture>& list, ListEdits&) {
    list.push_back(capture);
    return take_revision(services);
  });
  Status written = co_await write_row(services, capture, revision);
  if (!written) {
    note_store_failure(written.error().joined());
    // Refused: taken back, so that it neither shows nor is written by a later pass.
    world.raw_captures.write([&](std::vector<RawCapture>& list) {
      std::erase_if(list, [&](const RawCapture& c) { return c.id == capture.id; });
    });
  }
  co_return written;
}

VisibleIds visible_entity_ids(const ControlState& world, const std::string& workspace_id,
                              const std::optional<std::string>& actor) {
  return world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, workspace_id, actor);
  });
}

bool capture_visible(const RawCapture& capture, const std::string& workspace_id, const VisibleIds& visible) {
  if (capture.workspace_id != workspace_id) return false;
  return !capture.entity_id || visible.contains(*capture.entity_id);
}

std::optional<RawCapture> find_visible_capture(const ControlState& world, const std::string& workspace_id,
                                               const std::optional<std::string>& actor,
                                               const std::string& id) {
  const VisibleIds visible = visible_entity_ids(world, workspace_id, actor);
  return world.raw_captures.read_at(
      id, [&](const std::vector<RawCapture>& list, size_t at) -> std::optional<RawCapture> {
        if (at == Guarded<std::vector<RawCapture>>::npos ||
            !capture_visible(list[at], workspace_id, visible)) {
          return std::nullopt;
        }
        return list[at];
      });
}

asio::awaitable<tl::expected<RawCapture, int>> change_capture(
    ControlState& world, const WorldServices& services, const std::string& workspace_id,
    const VisibleIds& visible, const std::string& id, std::function<bool(RawCapture&)> change) {
  const std::string now = now_rfc3339(*system_clock());
  struct Outcome {
    std::optional<RawCapture> copy;
    std::optional<RawCapture> before;
    bool changed = false;
    int64_t revision = 0;
  };
  Outcome out =
      world.raw_captures.write_noted_at(id, [&](std::vector<RawCapture>& list, ListEdits& edits, size_t i) {
        Outcome o;
        if (i == Guarded<std::vector<RawCapture>>::npos || !capture_visible(list[i], workspace_id, visible))
          return o;
        RawCapture& c = list[i];
        o.before = c;
        // Named before `change` runs, which may touch it on a way out that answers false.
        edits.changed(i);
        if (change(c)) {
          c.updated_at = now;
          o.changed = true;
          o.revision = take_revision(services);
        }
        o.copy = c;
        return o;
      });
  if (!out.copy) co_return tl::unexpected(404);
  if (out.changed) {
    if (Status written = co_await write_row(services, *out.copy, out.revision); !written) {
      // Refused: taken back (unless a later change overtook it), so that no later pass writes it.
      note_store_failure(written.error().joined());
      if (out.before) take_back_change(world.raw_captures, *out.before, *out.copy);
      co_return tl::unexpected(kCaptureNotSaved);
    }
  }
  co_return std::move(*out.copy);
}

asio::awaitable<Status> append_chat_attachment(ControlState& world, const WorldServices& services,
                                               const ChatAttachment& attachment, std::string workspace_id) {
  // The row first: an attachment the table refused never enters the world.
  if (services.chat_attachments) {
    Status written = co_await services.chat_attachments->insert(attachment, std::move(workspace_id));
    if (!written) {
      state_log()->warn("chat attachment write-through failed; it is not kept attachment_id={} error={}",
                        attachment.id, written.error().joined());
      co_return written;
    }
  }
  world.chat_attachments.write([&](std::vector<ChatAttachment>& list) { list.push_back(attachment); });
  co_return Status{};
}

asio::awaitable<Status> hydrate_captures(ControlState& world, const WorldServices& services) {
  if (!services.captures) co_return Status{};
  co_return co_await hydrate_captures(world, services, co_await services.captures->list_all());
}

asio::awaitable<Status> hydrate_captures(ControlState& world, const WorldServices& services,
                                         Result<std::vector<RawCapture>> rows) {
  auto store = services.captures;
  if (!store) co_return Status{};
  if (!rows) co_return tl::unexpected(std::move(rows.error()));

  std::vector<RawCapture> snapshot_only;
  world.raw_captures.write([&](std::vector<RawCapture>& list) {
    if (list.empty()) {
      // The usual start: the snapshot keeps no captures, and the rows are the list as they come,
      // with the room to grow they were read with.
      list = std::move(*rows);
    } else {
      std::unordered_map<std::string, size_t> at;
      at.reserve(list.size());
      for (size_t i = 0; i < list.size(); ++i) at.emplace(list[i].id, i);
      std::unordered_set<std::string> in_table;
      in_table.reserve(rows->size());
      for (auto& row : *rows) {
        in_table.insert(row.id);
        if (auto it = at.find(row.id); it != at.end()) {
          list[it->second] = std::move(row);
        } else {
          list.push_back(std::move(row));
        }
      }
      for (const auto& c : list) {
        if (!in_table.contains(c.id)) snapshot_only.push_back(c);
      }
    }
    // Rows come in the order the captures were made, which their creation times almost always
    // agree with: a sort of a year's captures (records hundreds of bytes long) is only paid when
    // they do not (rows made after the snapshot, say, or a clock set back).
    const auto by_creation = [](const RawCapture& a, const RawCapture& b) {
      return a.created_at < b.created_at;
    };
    if (!std::is_sorted(list.begin(), list.end(), by_creation))
      std::stable_sort(list.begin(), list.end(), by_creation);
  });
  if (!snapshot_only.empty()) {
    state_log()->info("captures only the snapshot held are written to their table count={}",
                      snapshot_only.size());
  }
  Status outcome;
  for (const auto& c : snapshot_only) {
    if (auto w = co_await store->upsert(c, store->next_revision()); !w && outcome) outcome = w;
  }
  co_return outcome;
}

asio::awaitable<Status> hydrate_chat_attachments(ControlState& world, const WorldServices& services) {
  auto store = services.chat_attachments;
  if (!store) co_return Status{};
  auto rows = co_await store->list_all();
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  std::vector<ChatAttachment> snapshot_only;
  world.chat_attachments.write([&](std::vector<ChatAttachment>& list) {
    std::unordered_set<std::string> known;
    for (const auto& a : list) known.insert(a.id);
    std::unordered_set<std::string> in_table;
    for (auto& row : *rows) {
      in_table.insert(row.id);
      if (!known.contains(row.id)) list.push_back(std::move(row));
    }
    for (const auto& a : list) {
      if (!in_table.contains(a.id)) snapshot_only.push_back(a);
    }
    std::stable_sort(list.begin(), list.end(), [](const ChatAttachment& a, const ChatAttachment& b) {
      return a.uploaded_at < b.uploaded_at;
    });
  });
  Status outcome;
  for (const auto& a : snapshot_only) {
    // The record does not name its workspace; the folder it lies in does, which the row need not repeat.
    if (auto w = co_await store->insert(a, ""); !w && outcome) outcome = w;
  }
  co_return outcome;
}

}  // namespace qv::gateway::capture
