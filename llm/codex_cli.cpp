/*
 * Answers a chat request with one run of a command-line program that prints its events as JSON,
 * one per line. Messages and tool descriptions become one labelled prompt on standard input, while
 * the model and base URL become arguments. After the run the output is read line by line, keeping
 * the latest answer, token counts and failure messages; the exit status and the answer then decide
 * between an error and a response. A tool call is recognised from the answer's text, in the form
 * the prompt asked for.
 */
#include "llm/codex_cli.hpp"

#include "common/json/record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::llm::codex_events {

// Both members are optional: complete compares the type with the one it wants, and an absent type
// simply does not match.
struct EventItem {
  std::optional<std::string> type;
  std::optional<std::string> text;
};

struct EventUsage {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
};

// One line of the program's output.
struct Event {
  // Required, so a JSON line without a type fails to read and complete passes over it.
  std::string type;
  std::optional<EventItem> item;
  std::optional<EventUsage> usage;
};

struct FailureDetail {
  std::optional<std::string> message;
};

// A line saying the turn failed: "turn.failed" carries {"error":{"message"}}, "error" a "message".
// Read only for those two types, so that a differently shaped "error" member elsewhere never costs
// an event its answer.
struct Failure {
  std::string type;
  std::optional<FailureDetail> error;
  std::optional<std::string> message;
};

}  // namespace qv::llm::codex_events

template <>
struct qv::json::RecordFields<qv::llm::codex_events::EventItem> {
  using T = qv::llm::codex_events::EventItem;
  static constexpr std::string_view name = "EventItem";
  static constexpr auto fields = std::make_tuple(optional("type", &T::type), optional("text", &T::text));
};

template <>
struct qv::json::RecordFields<qv::llm::codex_events::EventUsage> {
  using T = qv::llm::codex_events::EventUsage;
  static constexpr std::string_view name = "EventUsage";
  static constexpr auto fields = std::make_tuple(optional("input_tokens", &T::input_tokens),
                                                 optional("output_tokens", &T::output_tokens));
};

template <>
struct qv::json::RecordFields<qv::llm::codex_events::Event> {
  using T = qv::llm::codex_events::Event;
  static constexpr std::string_view name = "Event";
  static constexpr auto fields =
      std::make_tuple(required("type", &T::type), optional("item", &T::item), optional("usage", &T::usage));
};

template <>
struct qv::json::RecordFields<qv::llm::codex_events::FailureDetail> {
  using T = qv::llm::codex_events::FailureDetail;
  static constexpr std::string_view name = "FailureDetail";
  static constexpr auto fields = std::make_tuple(optional("message", &T::message));
};

template <>
struct qv::json::RecordFields<qv::llm::codex_events::Failure> {
  using T = qv::llm::codex_events::Failure;
  static constexpr std::string_view name = "Failure";
  static constexpr auto fields = std::make_tuple(required("type", &T::type), optional("error", &T::error),
                                                 optional("message", &T::message));
};

namespace qv::llm {
namespace {

using Clock = std::chrono::steady_clock;

// The member names "tool" and "arguments" are the ones parse_tool_call looks up; change them
// together.
constexpr std::string_view kToolInstruction =
    "\nWhen a listed workspace tool is needed, return ONLY JSON in the form "
    "{\"tool\":\"name\",\"arguments\":{...}}. Never execute tools yourself.\nTOOLS:\n";

std::string_view role_label(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "SYSTEM";
    case ChatRole::User:
      return "USER";
    case ChatRole::Assistant:
      return "ASSISTANT";
    case ChatRole::Tool:
      return "TOOL";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "USER";
}

// These names stand for the program's own choice of model, so build_args leaves out --model for
// them; letter case is ignored.
bool names_no_model(std::string_view model) {
  return is_blank_unicode(model) || ascii_iequals(model, "codex") || ascii_iequals(model, "codex-default") ||
         ascii_iequals(model, "default");
}

// `text` as a TOML basic string: the program parses a setting's value as TOML, so a quote or a
// backslash in it must not end or bend the value.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters. The unsigned value keeps them out of it, so UTF-8 text is copied through whole.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{:04X}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// What the program said about a failed turn: the last "turn.failed" message, else the last "error"
// event's; empty when it said nothing.
class FailureNotes {
 public:
  // Reads the line a second time, now as a Failure. A line of another shape or with a blank
  // message changes nothing, so an earlier useful message is kept.
  void note(std::string_view type, std::string_view line) {
    if (type != "turn.failed" && type != "error") return;
    auto failure = json::from_json<codex_events::Failure>(line);
    if (!failure) return;
    if (type == "turn.failed") {
      if (failure->error) {
        const auto& message = failure->error->message;
        if (message && !is_blank_unicode(*message)) turn_failed_ = trim_unicode(*message);
      }
    } else if (failure->message && !is_blank_unicode(*failure->message)) {
      error_ = trim_unicode(*failure->message);
    }
  }
  // The kind of event decides, not the order: an "error" that follows a "turn.failed" does not
  // replace its message.
  const std::string& message() const { return turn_failed_.empty() ? error_ : turn_failed_; }

 private:
  std::string turn_failed_;
  std::string error_;
};

}  // namespace

std::vector<std::string> codex_environment() {
  std::vector<std::string> env = scrubbed_environment({"CODEX_*", "OPENAI_*"});
  // A CODEX_API_KEY that is already set wins; otherwise the value of OPENAI_API_KEY is passed
  // under that name as well.
  if (!env_value(env, "CODEX_API_KEY")) {
    if (auto key = env_value(env, "OPENAI_API_KEY")) env.push_back("CODEX_API_KEY=" + *key);
  }
  return env;
}

// Takes the environment prepared for the run instead of reading this process's own, so the
// argument and the program's variables agree. The result is either empty or an option with its
// value, and the two must stay next to each other.
std::vector<std::string> codex_base_url_args(const std::vector<std::string>& env) {
  auto url = env_value(env, "OPENAI_BASE_URL");
  if (!url || is_blank_unicode(*url)) return {};
  return {"-c", "openai_base_url=" + toml_string(*url)};
}

std::optional<std::filesystem::path> locate_codex() {
  return locate_cli_program("codex", default_cli_search());
}

// Null when the program is not found, so a caller must test the result before use.
std::shared_ptr<CodexProvider> CodexProvider::create(std::optional<std::string> fixed_model) {
  auto program = locate_codex();
  if (!program) return nullptr;
  return std::make_shared<CodexProvider>(std::move(*program), std::move(fixed_model));
}

CodexProvider::CodexProvider(std::filesystem::path program, std::optional<std::string> fixed_model,
                             std::chrono::milliseconds timeout)
    : program_(std::move(program)), fixed_model_(std::move(fixed_model)), timeout_(timeout) {}

// Every message, system ones included, goes into the one prompt in its original order. A single
// user message "hi" gives a line break, "[USER]", "hi" and a closing line break.
std::string CodexProvider::build_prompt(const CompletionRequest& req) {
  std::string prompt;
  for (const auto& m : req.messages) {
    prompt += "\n[";
    prompt += role_label(m.role);
    prompt += "]\n";
    prompt += m.content;
    prompt += "\n";
  }
  if (req.tools && !req.tools->empty()) {
    prompt += kToolInstruction;
    for (const auto& t : *req.tools) prompt += "- " + t.name + ": " + t.description + "\n";
  }
  return prompt;
}

std::vector<std::string> CodexProvider::build_args(const std::string& model,
                                                   const std::vector<std::string>& env) {
  std::vector<std::string> args = {"exec",      "--json",    "--ephemeral",
                                   "--sandbox", "read-only", "--skip-git-repo-check"};
  for (auto& arg : codex_base_url_args(env)) args.push_back(std::move(arg));
  if (!names_no_model(model)) {
    args.push_back("--model");
    args.push_back(model);
  }
  // Stands for the prompt and tells the program to read it from standard input, so the prompt
  // meets no argument size limit and is not taken for an option.
  args.push_back("-");
  return args;
}

// The whole trimmed answer must read as one JSON object with a string "tool"; otherwise there is
// no call and complete returns the answer as text. Missing arguments become an empty object, while
// present ones are copied whatever their kind.
std::optional<std::pair<std::string, Json>> CodexProvider::parse_tool_call(std::string_view answer) {
  auto doc = json::from_json<Json>(trim_unicode(answer));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto tool = doc->find("tool");
  if (tool == doc->end() || !tool->is_string()) return std::nullopt;
  auto arguments = doc->find("arguments");
  return std::pair<std::string, Json>(tool->get<std::string>(),
                                      arguments != doc->end() ? *arguments : Json::object());
}

boost::asio::awaitable<Result<CompletionResponse>> CodexProvider::complete(CompletionRequest req) {
  if (req.stream) co_return fail("codex provider uses exec JSONL, not native streaming");
  const std::string prompt = build_prompt(req);
  // Each message adds its role label, so the prompt is blank only when there are neither messages
  // nor tools.
  if (is_blank_unicode(prompt)) co_return fail("codex provider: empty prompt");

  ProcessOptions run;
  run.program = program_.string();
  // The program's own settings pass; the gateway's token, database login and other services' keys
  // do not.
  run.env = codex_environment();
  // Must come after run.env is set, because the base URL argument is taken from it. A fixed model
  // wins over the one in the request.
  run.args = build_args(fixed_model_.value_or(req.model), *run.env);
  run.stdin_bytes = prompt;
  run.timeout = timeout_;
  run.sealed.emplace();
  const auto started = Clock::now();
  auto finished = co_await run_process(std::move(run));
  if (!finished) co_return fail(std::move(finished.error()));
  const ProcessResult& p = *finished;
  if (p.end == ProcessEnd::TimedOut) co_return fail("codex provider timed out");

  std::string answer;
  FailureNotes failure;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  // A view into the output held by `finished`; the lines cut from it are valid as long as that is.
  std::string_view rest = p.out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Removes the carriage return of a CRLF ending; a last line with no line feed is left as it
    // is.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto event = json::from_json<codex_events::Event>(line);
    // Lines that are not events are passed over, so stray text in the output does not fail the
    // run.
    if (!event) continue;
    failure.note(event->type, line);
    if (event->type == "item.completed" && event->item && event->item->type == "agent_message") {
      // Replaces the answer, so the last agent message counts; one without text leaves the answer
      // empty.
      answer = event->item->text.value_or("");
    } else if (event->type == "turn.completed" && event->usage) {
      // Replaced and not added up: with two such events the counts of the later one are returned.
      input_tokens = event->usage->input_tokens.value_or(0);
      output_tokens = event->usage->output_tokens.value_or(0);
    }
  }
  // The program's standard error holds start-up warnings whatever happens; a failed turn's reason
  // is its event on standard output. Standard error is the only word left when it died before that.
  if (!p.success()) {
    co_return fail("codex CLI failed: {}",
                   failure.message().empty() ? trim_unicode(p.err) : failure.message());
  }
  // The exit status was a success here, so a noted failure matters only when there is no answer;
  // with an answer it is ignored.
  if (is_blank_unicode(answer)) {
    if (!failure.message().empty()) co_return fail("codex CLI failed: {}", failure.message());
    co_return fail("codex returned empty content");
  }

  CompletionResponse response;
  std::optional<std::pair<std::string, Json>> call;
  // JSON in the answer is taken for a call only when the request offered tools.
  if (req.tools && !req.tools->empty()) call = parse_tool_call(answer);
  if (call) {
    // The output carries no call id, so the nanoseconds since the start make one: 1.5 seconds give
    // "codex-1500000000".
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    response.tool_calls.push_back(
        ToolCall{fmt::format("codex-{}", nanos), std::move(call->first), std::move(call->second)});
  } else {
    response.content = std::move(answer);
  }
  response.model = fixed_model_.value_or("codex");
  response.input_tokens = input_tokens;
  response.output_tokens = output_tokens;
  // Measured at the end, so it takes in the reading of the events as well as the run.
  response.latency_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  co_return response;
}

}  // namespace qv::llm
