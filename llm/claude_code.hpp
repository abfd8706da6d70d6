#pragma once
// A model answered by one non-interactive run of the `claude` coding-agent program: JSON output, one
// turn, no tools of its own, no transcript left behind. The gateway's tools are offered through a small text
// protocol in the system prompt and a tool call is recognised in the answer. It does not stream.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/cli_program.hpp"
#include "llm/provider.hpp"

namespace qv::llm {

// A tool call the model wrote as its whole answer.
struct TextProtocolCall {
  std::string tool;
  Json arguments;  // an empty object when the model gave none
};

class ClaudeCodeProvider : public LlmProvider {
 public:
  // A provider for the program `locate_claude` finds; null when there is none. A default model is
  // kept (untrimmed) only when it holds more than white space.
  static std::shared_ptr<ClaudeCodeProvider> create(std::optional<std::string> default_model);

  ClaudeCodeProvider(std::filesystem::path program, std::optional<std::string> default_model,
                     std::chrono::milliseconds timeout = kCliRunTimeout);

  boost::asio::awaitable<Result<CompletionResponse>> complete(CompletionRequest req) override;
  std::string provider_name() const override { return "claude-code"; }

  const std::filesystem::path& program() const { return program_; }
  const std::optional<std::string>& default_model() const { return default_model_; }

  struct RenderedPrompt {
    std::optional<std::string> system;  // system contents joined by blank lines; absent when none
    std::string prompt;                 // "User: …", "Assistant: …", "Tool result: …" joined likewise
  };
  static RenderedPrompt render_prompt(const std::vector<ChatMessage>& messages);
  // The introduction of the text protocol followed by one entry per tool.
  static std::string render_tool_protocol(const std::vector<ToolDefinition>& tools);
  // The program's arguments. The prompt is not among them: it goes to standard input, where no
  // argument size limit applies and nothing in it is read as an option. The system contents go in
  // `--append-system-prompt` while they fit one argument safely (kSystemArgumentLimit bytes);
  // longer ones go through the file `system_file`, which the caller then writes.
  static constexpr size_t kSystemArgumentLimit = 96 * 1024;
  static std::vector<std::string> build_args(const std::optional<std::string>& system,
                                             const std::optional<std::string>& model,
                                             const std::string& system_file = {});
  // The text of the result object in the program's JSON output: the output itself (one object), or,
  // under the user's "verbose" setting, the element of type "result" in the array of every message.
  static Result<std::string> result_text(std::string_view stdout_text);
  // The call an answer makes, when the whole answer (fenced or not) is one protocol object.
  static std::optional<TextProtocolCall> parse_tool_call(std::string_view answer);

 private:
  std::filesystem::path program_;
  std::optional<std::string> default_model_;
  std::chrono::milliseconds timeout_;
};

// The `claude` program: on PATH, then /usr/local/bin, /opt/homebrew/bin and ~/.local/bin.
std::optional<std::filesystem::path> locate_claude();

}  // namespace qv::llm
