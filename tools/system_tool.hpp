#pragma once
// The "system" tool: a few desktop services of the host — calendars and reminder lists, a
// notification, the clipboard — with a list of denied action prefixes.
//
// On this platform notifications go through `notify-send` and the clipboard through `wl-paste`/
// `wl-copy` (a Wayland session) or `xclip`, whichever PATH has. Calendars and reminders have no
// common desktop service here, so those actions, like any whose program is missing, answer an
// error-flagged "<action> unavailable: <why>". A result is error-flagged from what really happened
// (a refused request, a program that could not start or failed), never from the words in its text.

#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace qv::tools {

struct SystemToolConfig {
  // An action that begins with a non-empty entry is refused.
  std::vector<std::string> denied_actions{};
};

class SystemTool : public Tool {
 public:
  explicit SystemTool(SystemToolConfig config = {});

  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

 private:
  SystemToolConfig config_;
};

}  // namespace qv::tools
