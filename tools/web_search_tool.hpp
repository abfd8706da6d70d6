#pragma once
// The `web_search` tool: a search of the public web through the Brave Search API or the Tavily API,
// whichever holds a key in the environment when the tool is built, answered as a numbered list of
// hits (title, address, snippet). The key never appears in what the tool answers.

#include <memory>
#include <string>

#include "common/http_client.hpp"
#include "tools/tool.hpp"

namespace qv::tools {

struct WebSearchToolConfig {
  // The services' addresses, in front of "/res/v1/web/search" and "/search"; tests point them at
  // loopback fakes.
  std::string brave_base_url = "https://api.search.brave.com";
  std::string tavily_base_url = "https://api.tavily.com";
  // The outgoing client to send through, shared with other tools; null: one of the tool's own.
  std::shared_ptr<HttpClient> client{};
};

enum class SearchService { Brave, Tavily };

struct SearchProvider {
  SearchService service = SearchService::Brave;
  std::string key;  // as read from the environment, untrimmed
};

class WebSearchTool : public Tool {
 public:
  // Brave when BRAVE_SEARCH_API_KEY holds text that is not only white space, else Tavily under the
  // same test of TAVILY_API_KEY, else no tool. Reads the environment on every call.
  static std::unique_ptr<WebSearchTool> from_env(WebSearchToolConfig config = {});

  WebSearchTool(SearchProvider provider, WebSearchToolConfig config);

  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  // Fails only when "query" is not a string; a service that fails or answers nonsense is an
  // error-flagged result.
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

 private:
  SearchProvider provider_;
  WebSearchToolConfig config_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace qv::tools
