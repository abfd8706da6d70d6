#include "llm/provider.hpp"

#include <mutex>
#include <utility>

namespace qv::llm {

struct ToolList::Shared {
  explicit Shared(std::vector<ToolDefinition> d) : definitions(std::move(d)) {}
  const std::vector<ToolDefinition> definitions;
  std::mutex m;
  // A renderer's text, once made; entries are never removed, so a reference to one stays good.
  std::vector<std::pair<Renderer, std::unique_ptr<const std::string>>> texts;
};

ToolList::ToolList() : ToolList(std::vector<ToolDefinition>{}) {}

ToolList::ToolList(std::vector<ToolDefinition> definitions)
    : shared_(std::make_shared<Shared>(std::move(definitions))) {}

const std::vector<ToolDefinition>& ToolList::definitions() const {
  return shared_->definitions;
}

const std::string& ToolList::rendered(Renderer render) const {
  std::lock_guard lock(shared_->m);
  for (const auto& [r, text] : shared_->texts) {
    if (r == render) return *text;
  }
  shared_->texts.emplace_back(render, std::make_unique<const std::string>(render(shared_->definitions)));
  return *shared_->texts.back().second;
}

EventStream::~EventStream() = default;
LlmProvider::~LlmProvider() = default;

boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> LlmProvider::stream_complete(CompletionRequest) {
  co_return fail("streaming not implemented for this provider");
}

std::vector<ToolDefinition> tool_definitions_from_json(const std::vector<Json>& definitions) {
  std::vector<ToolDefinition> out;
  out.reserve(definitions.size());
  for (const auto& def : definitions) {
    auto text_member = [&](const char* key) -> std::string {
      if (!def.is_object()) return {};
      auto it = def.find(key);
      return it != def.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    ToolDefinition d;
    d.name = text_member("name");
    d.description = text_member("description");
    if (def.is_object()) {
      if (auto it = def.find("parameters"); it != def.end()) d.parameters = *it;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qv::llm
