#pragma once
// The `http` tool: one HTTP request to a host on the network, answered as status line, headers and
// body text. Two layers decide where a request may go: the host rule of the configuration (denied
// and allowed domains, each matching the domain and its subdomains) and the address guard, which
// judges the address every connection (redirect hops included) is actually opened to.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/address_guard.hpp"
#include "common/http_client.hpp"
#include "tools/tool.hpp"

namespace qv::tools {

struct HttpToolConfig {
  // When present, a host that matches none of these is refused (an empty list refuses every host).
  std::optional<std::vector<std::string>> allowed_domains;
  // A host that matches any of these is refused.
  std::vector<std::string> denied_domains;
  // Which resolved addresses a request may reach: public ones only unless widened here.
  AddressGuardOptions address_guard;
  // The outgoing client to send through, shared with other tools; null: one of the tool's own.
  std::shared_ptr<HttpClient> client{};
};

// Whether `host` is `entry` or one of its subdomains, ignoring ASCII letter case.
bool host_matches_domain(std::string_view host, std::string_view entry);

class HttpTool : public Tool {
 public:
  explicit HttpTool(HttpToolConfig config);

  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  // Fails only for a missing `method` or `url`; every other outcome is a ToolResult, error-flagged
  // for refusals, failed sends and statuses outside 200-299. Bodies past 1 MiB are cut and marked.
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

 private:
  HttpToolConfig config_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace qv::tools
