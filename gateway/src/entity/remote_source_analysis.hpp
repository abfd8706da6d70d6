#pragma once
// The remote road of an import analysis: a GitHub repository or a web site read once through the
// source fetcher, one request to the operations model for a draft in the reply shape every road
// asks for, and a draft built from the text alone when the reply gives none. The import job runner
// knows it only through these calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "gateway/src/entity/import_draft.hpp"
#include "gateway/src/entity/operations_call.hpp"
#include "gateway/src/entity/source_fetch.hpp"

namespace qv::gateway {

// "github_repo" when the address names a repository on the configured GitHub web host, else
// "website". Reads no network.
std::string remote_source_kind(std::string_view address);

struct RemoteAnalysisRequest {
  std::string address;  // the job's source: trimmed, beginning "http://" or "https://"
  std::optional<std::string> name_hint;
  std::vector<std::string> links;  // at most five, each an http(s) address
  std::string workspace_id;        // whose connected GitHub account's token the fetch may use
};

// What the road needs of the gateway, handed in by the routes that start analyses.
struct RemoteAnalysisServices {
  std::shared_ptr<const SourceFetcher> fetcher;
  OperationsModelCall model;
  // The token of a connected GitHub connection of the workspace, or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string workspace_id)> github_token;
};

// The draft made from the text alone: named after the hint, else the title; the first substantial
// lines as description; a summary saying it holds only an excerpt.
EntityImportDraft fallback_remote_draft(const SourceContext& source,
                                        const std::optional<std::string>& name_hint);

// The draft for the source, or the text the job fails with: the fetch's status, a source without
// readable text, no operations model, or a failed model call. A reply without a readable draft gives
// the fallback draft. A repository address the model proposes is kept only when it is an http(s)
// address: a folder path becomes the source address (GitHub) or is dropped (web site), so the model
// never chooses a folder. At most eight suggestions are kept.
boost::asio::awaitable<tl::expected<EntityImportDraft, std::string>> analyze_remote(
    const RemoteAnalysisServices& services, RemoteAnalysisRequest request);

}  // namespace qv::gateway
