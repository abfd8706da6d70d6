#pragma once
// Captures filed by programs outside the gateway. An item carries the outside system's id; sending
// the same item again (same workspace, trimmed source and trimmed external id) answers the capture
// filed the first time. The look-up and the creation are one step per item (the store's item lock),
// and the look-up uses the table's index instead of walking every capture, so any number of
// simultaneous posts of one item make one capture.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json/value.hpp"
#include "gateway/src/capture/capture_requests.hpp"
#include "gateway/src/capture/route_suggestion.hpp"
#include "gateway/src/state/raw_capture.hpp"

namespace qv::gateway {
class ControlState;
struct WorldServices;
}  // namespace qv::gateway

namespace qv::gateway::capture {

struct ExternalCaptureResponse {
  RawCapture capture;
  RouteSuggestion suggestion;
  bool applied = false;
  bool existing = false;
};

// The capture's metadata: the request's metadata when it is an object (else an empty one), then
// `externalId`, `title`, `cwd`, `repoUrl` and `url` set from the request's non-blank fields,
// trimmed (an existing key keeps its place).
Json build_external_metadata(const ExternalCaptureRequest& request);

// Files one item for `workspace_id` with no user: 400 (blank source or text, unknown entity),
// 403 (entity not visible), 404 (the new capture vanished before its route was applied), 500 (not
// saved).
boost::asio::awaitable<tl::expected<ExternalCaptureResponse, int>> ingest_external_capture(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    ExternalCaptureRequest request);

// The JSON answer of the single endpoint: `capture`, `suggestion`, `applied`, `existing`.
Json external_capture_json(const ExternalCaptureResponse& response);

}  // namespace qv::gateway::capture
