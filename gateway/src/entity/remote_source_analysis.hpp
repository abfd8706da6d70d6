#pragma once
// The remote road of an import analysis: a GitHub repository or a web site read through the source
// fetcher and turned into a draft by the operations model. The import job runner knows it only
// through these two calls.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "gateway/src/entity/import_draft.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

// "github_repo" when the address names a GitHub repository, else "website". Reads no network.
std::string remote_source_kind(std::string_view address);

struct RemoteAnalysisRequest {
  std::string address;  // the job's source: trimmed, beginning "http://" or "https://"
  std::optional<std::string> name_hint;
  std::vector<std::string> links;  // at most five, each an http(s) address
  std::string workspace_id;        // whose connected GitHub account's token the fetch may use
};

// The draft for the source, or the text the job fails with. `state` holds the world and the
// configuration for the whole analysis.
boost::asio::awaitable<tl::expected<EntityImportDraft, std::string>> analyze_remote(ServerState state,
                                                                                   RemoteAnalysisRequest request);

}  // namespace qv::gateway
