// Reading and writing the live socket over plain TCP.
#include "gateway/src/voice/live_socket_beast.hpp"

namespace qv::gateway::voice::live_detail {
template class BeastLiveSocket<beast::tcp_stream>;
}  // namespace qv::gateway::voice::live_detail
