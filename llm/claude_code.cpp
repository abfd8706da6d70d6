/*
 * Turns a chat request into one run of a command-line program and its printed JSON back into a
 * completion. The messages are split into system contents, passed as an argument or through a
 * temporary file, and a transcript sent on standard input; offered tools are described in text
 * appended to the system contents. After the run, the result object is found in the output,
 * failures are sorted out in a fixed order, and the answer is checked for a tool call written in
 * that same text protocol. The rendering and parsing steps keep no state between calls.
 */
#include "llm/claude_code.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/files.hpp"
#include "common/json/record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::llm::claude_cli {

// The counts are optional here and become 0 only when the response is filled in.
struct CliUsage {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
};

// The one object the program prints on standard output.
struct CliResult {
  std::optional<std::string> result;
  std::optional<std::string> subtype;
  std::optional<bool> is_error;
  std::optional<CliUsage> usage;
};

// The shape render_tool_protocol asks the model for; its member names must stay the same as in
// that text. Both are optional so that parse_tool_call itself decides what an incomplete object
// means.
struct ProtocolObject {
  std::optional<std::string> tool;
  std::optional<Json> arguments;
};

}  // namespace qv::llm::claude_cli

template <>
struct qv::json::RecordFields<qv::llm::claude_cli::CliUsage> {
  using T = qv::llm::claude_cli::CliUsage;
  static constexpr std::string_view name = "CliUsage";
  static constexpr auto fields = std::make_tuple(optional("input_tokens", &T::input_tokens),
                                                 optional("output_tokens", &T::output_tokens));
};

template <>
struct qv::json::RecordFields<qv::llm::claude_cli::CliResult> {
  using T = qv::llm::claude_cli::CliResult;
  static constexpr std::string_view name = "CliResult";
  static constexpr auto fields =
      std::make_tuple(optional("result", &T::result), optional("subtype", &T::subtype),
                      optional("is_error", &T::is_error), optional("usage", &T::usage));
};

template <>
struct qv::json::RecordFields<qv::llm::claude_cli::ProtocolObject> {
  using T = qv::llm::claude_cli::ProtocolObject;
  static constexpr std::string_view name = "TextProtocolCall";
  static constexpr auto fields =
      std::make_tuple(optional("tool", &T::tool), optional("arguments", &T::arguments));
};

namespace qv::llm {
namespace {

using Clock = std::chrono::steady_clock;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// At most `count` characters of `text` (a broken byte counts as one).
std::string first_chars(std::string_view text, size_t count) {
  const auto chars = utf8_chars(text);
  if (chars.size() <= count) return std::string(text);
  return std::string(text.substr(0, chars[count].offset));
}

// A file of mode 0600 in the temporary folder holding some text, removed when this is destroyed.
class TempTextFile {
 public:
  static Result<TempTextFile> write(std::string_view text) {
    std::string name = (std::filesystem::temp_directory_path() / "qv-claude-system-XXXXXX").string();
    // mkstemp replaces the X's in `name` in place and creates the file readable and writable by
    // its owner alone, so `name` holds the real path only after this call.
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
      return fail("claude-code: could not create a file for the system prompt: {}", std::strerror(errno));
    const int written = write_all(fd, text);
    ::close(fd);
    // Takes ownership before the write result is checked, so a partly written file is removed on
    // the error return too.
    TempTextFile file(name);
    if (written != 0)
      return fail("claude-code: could not write the system prompt file: {}", std::strerror(written));
    return file;
  }
  // The source is left with an empty path, which its destructor skips; otherwise returning the
  // object from write would delete the file its new owner refers to.
  TempTextFile(TempTextFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempTextFile& operator=(TempTextFile&&) = delete;
  ~TempTextFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // failure is ignored.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempTextFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace

std::optional<std::filesystem::path> locate_claude() {
  return locate_cli_program("claude", default_cli_search());
}

std::shared_ptr<ClaudeCodeProvider> ClaudeCodeProvider::create(std::optional<std::string> default_model) {
  auto program = locate_claude();
  if (!program) return nullptr;
  return std::make_shared<ClaudeCodeProvider>(std::move(*program), std::move(default_model));
}

ClaudeCodeProvider::ClaudeCodeProvider(std::filesystem::path program,
                                       std::optional<std::string> default_model,
                                       std::chrono::milliseconds timeout)
    : program_(std::move(program)), timeout_(timeout) {
  if (default_model && !is_blank_unicode(*default_model)) default_model_ = std::move(default_model);
}

// System messages are taken out of the conversation wherever they stand and gathered in their own
// order; the rest keep their order in the transcript. A conversation of a system message "Be
// brief", a user message "Hi" and an answer "Hello" gives the system text "Be brief" and the
// prompt "User: Hi", blank line, "Assistant: Hello".
ClaudeCodeProvider::RenderedPrompt ClaudeCodeProvider::render_prompt(
    const std::vector<ChatMessage>& messages) {
  std::vector<std::string> system;
  std::vector<std::string> transcript;
  for (const auto& m : messages) {
    switch (m.role) {
      case ChatRole::System:
        system.push_back(m.content);
        break;
      case ChatRole::User:
        transcript.push_back("User: " + m.content);
        break;
      case ChatRole::Assistant:
        transcript.push_back("Assistant: " + m.content);
        break;
      case ChatRole::Tool:
        transcript.push_back("Tool result: " + m.content);
        break;
    }
  }
  RenderedPrompt out;
  if (!system.empty()) out.system = join(system, "\n\n");
  out.prompt = join(transcript, "\n\n");
  return out;
}

// The text starts with a blank line so that it can be appended directly to existing system
// contents. Its "Tool result:" wording matches the label render_prompt gives tool messages, and
// its JSON form matches what parse_tool_call reads; change them together.
std::string ClaudeCodeProvider::render_tool_protocol(const std::vector<ToolDefinition>& tools) {
  std::string out =
      "\n\n## Workspace tools\n"
      "You can call the tools listed below. To call one, reply with ONLY this JSON object and nothing else "
      "\xE2\x80\x94 no prose before or after, no code fence:\n"
      "{\"tool\": \"<name>\", \"arguments\": { ... }}\n"
      "After the tool runs you will see `Tool result: ...` and can then answer the user (or call another "
      "tool). "
      "If no tool is needed, just answer normally in plain language. Never print a tool-call object as part "
      "of a "
      "normal answer.\n"
      "\n"
      "Available tools:\n";
  for (const auto& t : tools) {
    out += "- `" + t.name + "` \xE2\x80\x94 " + t.description + "\n";
    out += "  parameters (JSON Schema): " + json::to_text(t.parameters) + "\n";
  }
  return out;
}

std::vector<std::string> ClaudeCodeProvider::build_args(const std::optional<std::string>& system,
                                                        const std::optional<std::string>& model,
                                                        const std::string& system_file) {
  std::vector<std::string> args = {
      "-p",          "--output-format",         "json", "--max-turns", "1", "--tools", "",
      "--safe-mode", "--no-session-persistence"};
  // Without --model the program picks its own model; a blank name or "default" in whatever letter
  // case asks for that.
  if (model && !is_blank_unicode(*model) && !ascii_iequals(*model, "default")) {
    args.push_back("--model");
    args.push_back(*model);
  }
  if (system && !is_blank_unicode(*system)) {
    // Counted in bytes and inclusive: 98304 bytes still go in the argument, 98305 go through the
    // file. complete makes the same test when it decides whether to write the file, so the two
    // must agree or the option would get an empty path.
    if (system->size() <= kSystemArgumentLimit) {
      args.push_back("--append-system-prompt");
      args.push_back(*system);
    } else {
      args.push_back("--append-system-prompt-file");
      args.push_back(system_file);
    }
  }
  return args;
}

Result<std::string> ClaudeCodeProvider::result_text(std::string_view stdout_text) {
  const std::string_view text = trim_unicode(stdout_text);
  // Output that does not start an array is handed on unparsed; whether it is valid JSON shows when
  // the caller reads it as a CliResult.
  if (!text.starts_with('[')) return std::string(text);
  auto parsed = json::from_json<Json>(text);
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->is_array()) return fail("not an array");
  // The last result wins, should there ever be more than one.
  for (auto it = parsed->rbegin(); it != parsed->rend(); ++it) {
    if (!it->is_object()) continue;
    auto type = it->find("type");
    if (type != it->end() && type->is_string() && type->get_ref<const std::string&>() == "result") {
      // Written back to text so that the caller reads both output forms in the same way.
      return json::to_text(*it);
    }
  }
  return fail("no element of type \"result\"");
}

// None means the answer is ordinary text, not an error: complete then returns it as content.
// Invalid JSON, a missing tool name and a blank one all end that way.
std::optional<TextProtocolCall> ClaudeCodeProvider::parse_tool_call(std::string_view answer) {
  std::string_view text = trim_unicode(answer);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("```")) {
    while (text.starts_with("```json")) text.remove_prefix(7);
    while (text.starts_with("```")) text.remove_prefix(3);
    while (text.ends_with("```")) text.remove_suffix(3);
    // Removing the fences leaves the line breaks that stood inside them, which would hide the
    // opening brace from the test below.
    text = trim_unicode(text);
    if (text.empty()) return std::nullopt;
  }
  if (!text.starts_with('{')) return std::nullopt;
  auto object = json::from_json<claude_cli::ProtocolObject>(text);
  if (!object || !object->tool || is_blank_unicode(*object->tool)) return std::nullopt;
  TextProtocolCall call;
  call.tool = std::move(*object->tool);
  call.arguments = object->arguments ? std::move(*object->arguments) : Json::object();
  return call;
}

// The request is checked before a file is written or a process started. Later the order of the
// failure tests matters, because a failed run may still print a result that explains it better
// than its exit status.
boost::asio::awaitable<Result<CompletionResponse>> ClaudeCodeProvider::complete(CompletionRequest req) {
  if (req.stream) co_return fail("claude-code provider does not support streaming completions");
  auto rendered = render_prompt(req.messages);
  // Looks at the transcript alone, so a request holding nothing but system messages is refused.
  if (is_blank_unicode(rendered.prompt)) co_return fail("claude-code provider: empty prompt");
  const bool tool_calling = req.tools && !req.tools->empty();
  if (tool_calling) {
    const std::string protocol = render_tool_protocol(*req.tools);
    // Appended before the size test, so the tool list counts towards the limit: 98000 bytes of
    // system contents and 1000 of protocol go through the file.
    rendered.system = rendered.system ? *rendered.system + protocol : protocol;
  }
  // The request's model comes first, then the default; with neither, the blank name stays and no
  // model is passed.
  std::string model = !is_blank_unicode(req.model) ? req.model : default_model_.value_or(req.model);
  std::optional<std::string> chosen;
  if (!is_blank_unicode(model) && model != "claude-code") chosen = std::move(model);

  // System contents too long for one argument go through a file only this user can read.
  std::optional<TempTextFile> system_file;
  // The object lives in this coroutine's frame until it finishes, so the file is there for the
  // whole run and is removed on every return after it.
  if (rendered.system && !is_blank_unicode(*rendered.system) &&
      rendered.system->size() > kSystemArgumentLimit) {
    auto written = TempTextFile::write(*rendered.system);
    if (!written) co_return fail(std::move(written.error()));
    system_file.emplace(std::move(*written));
  }

  ProcessOptions run;
  run.program = program_.string();
  run.args = build_args(rendered.system, chosen, system_file ? system_file->path().string() : std::string());
  run.stdin_bytes = std::move(rendered.prompt);
  // The program's own settings pass; the gateway's token, database login and other services' keys
  // do not.
  run.env = scrubbed_environment({"CLAUDE_*", "ANTHROPIC_*"});
  run.timeout = timeout_;
  run.sealed.emplace();
  const auto started = Clock::now();
  auto finished = co_await run_process(std::move(run));
  if (!finished) co_return fail(std::move(finished.error()));
  // Taken right after the run, so it covers the program and not the parsing below; it also serves
  // in the tool call's id.
  const uint64_t latency_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  const ProcessResult& p = *finished;
  // Tested before the output is parsed, since a run that was cut off may have printed only part of
  // it.
  if (p.end == ProcessEnd::TimedOut) {
    co_return fail("claude-code provider timed out after {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
  }
  // The program reports its own failures (an API error, a spent window) as a result object on
  // standard output, with exit status 1 and nothing on standard error.
  auto text = result_text(p.out);
  // Holds the error of whichever step failed, finding the result or reading it. It is not returned
  // yet, because an unsuccessful exit is reported first.
  Result<claude_cli::CliResult> parsed = text ? json::from_json<claude_cli::CliResult>(*text)
                                              : Result<claude_cli::CliResult>(fail(text.error()));
  // is_error wins over the subtype (an API error comes as "success"): the result text says what went
  // wrong, also when the program exited 1 with it.
  if (parsed && (parsed->is_error.value_or(false) || !p.success()) && parsed->result &&
      !is_blank_unicode(*parsed->result)) {
    co_return fail("claude-code returned an error: {}", first_chars(trim_unicode(*parsed->result), 2000));
  }
  if (!p.success()) {
    std::string detail(trim_unicode(p.err));
    // Standard output is the second choice and is cut to 600 characters; standard error is used
    // whole.
    if (detail.empty()) detail = first_chars(trim_unicode(p.out), 600);
    if (detail.empty()) detail = "no stderr or stdout";
    co_return fail("claude-code CLI failed ({}): {}", p.status_text(), detail);
  }
  if (!parsed) co_return fail("claude-code: could not parse CLI JSON: {}", parsed.error().message());
  // Reached when the program exited successfully and flagged an error but gave no usable result
  // text, so the subtype is the best description left.
  if (parsed->is_error.value_or(false)) {
    co_return fail("claude-code returned an error: {}", parsed->subtype.value_or("unknown"));
  }
  if (!parsed->result || is_blank_unicode(*parsed->result))
    co_return fail("claude-code returned empty content");

  CompletionResponse response;
  std::optional<TextProtocolCall> call;
  // Without offered tools an answer that looks like a protocol object stays plain content.
  if (tool_calling) call = parse_tool_call(*parsed->result);
  if (call) {
    // The text protocol has no call id, so one is made from the run time: a run of 1532 ms gives
    // "cc-text-1532".
    response.tool_calls.push_back(
        ToolCall{fmt::format("cc-text-{}", latency_ms), std::move(call->tool), std::move(call->arguments)});
  } else {
    response.content = std::move(*parsed->result);
  }
  response.model = default_model_.value_or("claude-code");
  if (parsed->usage) {
    response.input_tokens = parsed->usage->input_tokens.value_or(0);
    response.output_tokens = parsed->usage->output_tokens.value_or(0);
  }
  response.latency_ms = latency_ms;
  co_return response;
}

}  // namespace qv::llm
