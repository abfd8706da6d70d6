#pragma once
// The one place a raw capture is born: every producer (the capture endpoint, outside apps, the chat,
// agent runs) fills a request and gets back the stored capture.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json/record.hpp"
#include "gateway/src/state/raw_capture.hpp"

namespace qv::gateway {
class ControlState;
struct WorldServices;
}  // namespace qv::gateway

namespace qv::gateway::capture {

struct CreateCaptureRequest {
  std::string raw_text;
  std::optional<std::string> entity_id;
  std::optional<std::string> source;
  std::optional<std::string> source_ref;
  std::optional<std::string> session_id;
  std::optional<std::string> provider;
  std::optional<std::string> summary;
  std::optional<Json> metadata;
};

// The new capture, or 400 (blank text, unknown entity) / 403 (entity not visible to the caller) /
// 500 (the capture is in the world and mirrored, but its row could not be written: not acknowledged
// as saved). The row is on disk before a capture is returned.
boost::asio::awaitable<tl::expected<RawCapture, int>> internal_create_capture(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    std::optional<std::string> actor, CreateCaptureRequest request);

// Rewrites the capture's note after a change; failures are logged by the mirror, never returned.
boost::asio::awaitable<void> mirror_capture_change(ControlState& world, const WorldServices& services,
                                                   RawCapture capture);

}  // namespace qv::gateway::capture

QV_JSON_CODEC(qv::gateway::capture::CreateCaptureRequest);
