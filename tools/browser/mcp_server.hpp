#pragma once
// The browser tool served over the Model Context Protocol: JSON-RPC 2.0, one message per line on
// standard input and output (`quorvessan-world mcp-browser`). One tool, one browser per process; its
// domain policy comes only from the environment of whoever started the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "common/result.hpp"

namespace qv::tools {
class BrowserTool;
}

namespace qv::tools::mcp_browser {

Json ok_response(const Json& id, Json result);
Json error_response(const Json& id, int64_t code, std::string_view message);
Json tool_descriptor(const BrowserTool& tool);

// QUORVESSAN_WORLD_BROWSER_ALLOWED_DOMAINS split at commas, trimmed, blanks dropped; none when empty.
std::optional<std::vector<std::string>> allowed_domains();
// The built-in ten, then QUORVESSAN_WORLD_BROWSER_DENIED_DOMAINS split the same way.
std::vector<std::string> denied_domains();

// The coding agent's server configuration for this subcommand. `no_sandbox` adds
// QUORVESSAN_WORLD_BROWSER_NO_SANDBOX=1 (Chromium refuses to start as root with its sandbox).
Json mcp_config_json(std::string_view command, std::string_view profile_dir, std::string_view artifact_dir,
                     bool headless, bool no_sandbox = false);

// Serves until standard input ends (success) or a read or write fails (the error). Blocks the
// calling thread; runs the browser on an event loop of its own.
Status serve();

}  // namespace qv::tools::mcp_browser
