#include "llm/provider.hpp"

namespace qv::llm {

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
