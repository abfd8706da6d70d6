#include "gateway/src/capture/capture_creator.hpp"

namespace qv::gateway::capture {

// Placeholder until the capture store lands: refuses every capture.
boost::asio::awaitable<tl::expected<RawCapture, int>> internal_create_capture(ControlState&, const WorldServices&,
                                                                              std::string, std::optional<std::string>,
                                                                              CreateCaptureRequest) {
  co_return tl::unexpected(501);
}

boost::asio::awaitable<void> mirror_capture_change(ControlState&, const WorldServices&, RawCapture) { co_return; }

}  // namespace qv::gateway::capture
