#pragma once
// A model answered by one run of the `codex` program's "exec" subcommand: the conversation is
// flattened into one prompt, given on standard input (a long conversation would not fit in one
// argument), the program's line-delimited JSON events are read back and the last agent message is
// the answer; a failed turn's own message is the error. Tools are listed in the prompt; a reply that is one
// JSON object naming a tool becomes a tool call for the gateway to run. It does not stream.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/cli_program.hpp"
#include "llm/provider.hpp"

namespace qv::llm {

class CodexProvider : public LlmProvider {
 public:
  // A provider for the program `locate_codex` finds; null when there is none.
  static std::shared_ptr<CodexProvider> create(std::optional<std::string> fixed_model);

  CodexProvider(std::filesystem::path program, std::optional<std::string> fixed_model,
                std::chrono::milliseconds timeout = kCliRunTimeout);

  boost::asio::awaitable<Result<CompletionResponse>> complete(CompletionRequest req) override;
  std::string provider_name() const override { return "codex"; }

  const std::filesystem::path& program() const { return program_; }

  // The flattened conversation: per message "\n[ROLE]\n" and its content and a line feed, then the
  // tool instruction and one "- name: description" line per tool when tools are offered.
  static std::string build_prompt(const CompletionRequest& req);
  // The arguments after the program path, for a run that is given `env`: the base URL setting (see
  // `codex_base_url_args`), the model when one is named, and last "-", which makes the program read
  // the prompt from standard input.
  static std::vector<std::string> build_args(const std::string& model, const std::vector<std::string>& env);
  // (tool name, arguments) when the whole answer is one JSON object whose "tool" is a string.
  static std::optional<std::pair<std::string, Json>> parse_tool_call(std::string_view answer);

 private:
  std::filesystem::path program_;
  std::optional<std::string> fixed_model_;
  std::chrono::milliseconds timeout_;
};

// The `codex` program: on PATH, then /usr/local/bin, /opt/homebrew/bin and ~/.local/bin.
std::optional<std::filesystem::path> locate_codex();

// The environment a `codex` run gets: the scrubbed one with the program's own (CODEX_*) and the
// OpenAI (OPENAI_*) variables. `codex exec` takes its key only from CODEX_API_KEY, so when that is
// not set, OPENAI_API_KEY's value is given under that name as well.
std::vector<std::string> codex_environment();

// The program does not read OPENAI_BASE_URL; its base URL is a setting of its configuration. When
// `env` sets OPENAI_BASE_URL, the arguments that set it for one run ("-c",
// "openai_base_url=\"<url>\"", the value written as a TOML string); otherwise none.
std::vector<std::string> codex_base_url_args(const std::vector<std::string>& env);

}  // namespace qv::llm
