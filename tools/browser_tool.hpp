#pragma once
// The "browser" tool: one long-lived Chrome-family browser driven over the DevTools protocol on a
// model's behalf (navigate, click, type, evaluate, text, wait_for, screenshot, close). Every request
// the page makes passes the domain policy (tools/browser/policy.hpp).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace qv::tools {

namespace browser {
class Interceptor;
struct NavigationGuard;
}  // namespace browser

enum class BrowserAction { Navigate, Click, Type, Evaluate, Text, WaitFor, Screenshot, Close };

struct BrowserToolOptions {
  // DevTools endpoint of a running browser; absent: QUORVESSAN_WORLD_BROWSER_CDP_URL, else launch.
  std::optional<std::string> cdp_url;
  std::optional<std::vector<std::string>> allowed_domains;
  std::vector<std::string> denied_domains;
  // Where screenshots go when the call names no place; absent: the system's temporary folder.
  std::optional<std::filesystem::path> artifact_dir;
  // Folders below which file:// pages may be opened; none: file:// is refused.
  std::vector<std::filesystem::path> file_roots;
  // Lets requests reach loopback addresses: only tests with fixture servers set this.
  bool allow_loopback_for_tests = false;
};

class BrowserTool : public Tool {
 public:
  explicit BrowserTool(BrowserToolOptions options);
  ~BrowserTool() override;

  std::string name() const override;
  std::string description() const override;
  Json parameters_schema() const override;
  boost::asio::awaitable<Result<ToolResult>> execute(Json arguments) const override;

  // Shuts the browser down (if any) and waits for it; the tool stays usable.
  boost::asio::awaitable<void> shutdown() const;

  bool headless() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "false", "no" or "0" (trimmed, any case) in QUORVESSAN_WORLD_BROWSER_HEADLESS turn headless off.
bool headless_setting();

// The action an `action` text names (trimmed, lower-cased, aliases accepted).
std::optional<BrowserAction> parse_browser_action(std::string_view text);

// The longest text an evaluated value may take as JSON before it is cut.
inline constexpr size_t kEvaluateValueCap = 1u << 20;

}  // namespace qv::tools
