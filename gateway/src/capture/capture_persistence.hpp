#pragma once
// Keeping the world's captures and chat attachments and their tables in step. Every change is made
// in the world under the collection's lock and then written through before the caller answers: an
// acknowledged capture or attachment is on disk. Without a store in the services the write is left
// out (nothing to write to) and counts as done.
//
// The single-capture look-ups here apply the capture list's rule: a capture is found only in its own
// workspace, and only while it has no entity or an entity the caller may see (a deleted entity, an
// entity of another workspace or another user's personal space hides it: not found, never 403).

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/result.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::capture {

// The answer of a change that is in the world but whose row could not be written.
inline constexpr int kCaptureNotSaved = 500;
// The answer of a change whose file in the mirror could not be written: nothing was changed.
inline constexpr int kCaptureFileNotWritten = 507;

// Appends `capture` to the world and writes its row. Error: the store's, after a warning; the capture
// is then taken out of the world again.
boost::asio::awaitable<Status> append_capture(ControlState& world, const WorldServices& services,
                                              const RawCapture& capture);

// The ids of the entities `workspace_id` and `actor` may see.
VisibleIds visible_entity_ids(const ControlState& world, const std::string& workspace_id,
                              const std::optional<std::string>& actor);

// Whether a capture passes the list's rule for the caller.
bool capture_visible(const RawCapture& capture, const std::string& workspace_id, const VisibleIds& visible);

// A copy of the capture `id` of the caller's workspace when the caller may see it.
std::optional<RawCapture> find_visible_capture(const ControlState& world, const std::string& workspace_id,
                                               const std::optional<std::string>& actor,
                                               const std::string& id);

// Finds the capture as `find_visible_capture` does (against `visible`, taken earlier) under the write
// lock, applies `change` to it, sets `updated_at` to `now`, and writes the row through. Answers the
// changed copy, 404 when the capture is not (or no longer) there for the caller, or
// `kCaptureNotSaved` when the row could not be written (the change is taken back unless a later one
// overtook it, as a new capture whose row was refused is taken out again).
// `change` answers false to leave the capture untouched (no time stamp, no write): the copy as found
// is then answered.
boost::asio::awaitable<tl::expected<RawCapture, int>> change_capture(
    ControlState& world, const WorldServices& services, const std::string& workspace_id,
    const VisibleIds& visible, const std::string& id, std::function<bool(RawCapture&)> change);

// Writes the attachment's row (with the workspace it was uploaded for), then appends it to the world.
// Error: the store's, after a warning; the world is then left without it.
boost::asio::awaitable<Status> append_chat_attachment(ControlState& world, const WorldServices& services,
                                                      const ChatAttachment& attachment,
                                                      std::string workspace_id);

// Start-up. The table is written on every change before its answer while the snapshot is only
// written now and then, so for one id the table's row wins; captures only the snapshot holds (made
// before the table existed, or whose write failed) are kept and written to the table, and rows the
// snapshot lacks (made after its last save, say before a crash) are added. The result is in creation
// order. Answers the store's first error; the world keeps what it had then.
boost::asio::awaitable<Status> hydrate_captures(ControlState& world, const WorldServices& services);
// The same with the table's rows already read (`CaptureStore::list_all`, taken before anything could
// change a capture), so that start-up reads them beside its other large reads.
boost::asio::awaitable<Status> hydrate_captures(ControlState& world, const WorldServices& services,
                                                Result<std::vector<RawCapture>> rows);
// The same for chat attachments (records never change, so only the missing ones are added either way).
boost::asio::awaitable<Status> hydrate_chat_attachments(ControlState& world, const WorldServices& services);

}  // namespace qv::gateway::capture
