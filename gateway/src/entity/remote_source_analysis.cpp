#include "gateway/src/entity/remote_source_analysis.hpp"

namespace qv::gateway {

// Until the source fetcher lands, every address counts as a web site and its analysis fails
// honestly; local analysis does not depend on this.
std::string remote_source_kind(std::string_view) { return "website"; }

boost::asio::awaitable<tl::expected<EntityImportDraft, std::string>> analyze_remote(ServerState,
                                                                                   RemoteAnalysisRequest request) {
  co_return tl::unexpected("Remote sources cannot be analysed yet: " + request.address);
}

}  // namespace qv::gateway
