// The model services' line-delimited JSON and whole answers: the line splitter must cut a body the
// same wherever it arrives split, and the same bytes go through every whole-answer reader (OpenAI-
// compatible, Anthropic, Gemini, Ollama) and the command-line programs' output readers, which must
// refuse or read them without fault. The streamed Ollama answer is read through its provider in
// fuzz/ollama_stream_fuzz.cpp.

#include <string>
#include <vector>

#include "common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "llm/anthropic.hpp"
#include "llm/claude_code.hpp"
#include "llm/codex_cli.hpp"
#include "llm/gemini.hpp"
#include "llm/line_splitter.hpp"
#include "llm/ollama_wire.hpp"
#include "llm/openai_wire.hpp"

namespace {

using namespace qv::llm;
using qv::fuzz::require;

std::vector<std::string> lines_of(std::string_view body, size_t cut) {
  LineSplitter splitter;
  std::vector<std::string> out;
  splitter.feed(body.substr(0, cut), out);
  splitter.feed(body.substr(cut), out);
  if (auto last = splitter.finish()) out.push_back(std::move(*last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::bytes(data, size);
  if (input.empty()) return 0;
  const std::string_view body = input.substr(1);
  const size_t cut = static_cast<uint8_t>(input[0]) % (body.size() + 1);

  const auto whole = lines_of(body, body.size());
  require(lines_of(body, cut) == whole, "a body cut in two splits into other lines");
  for (const auto& line : whole) {
    require(qv::is_valid_utf8(line), "a line is not UTF-8");
    (void)read_ollama_chat_response(line);
  }

  (void)read_ollama_chat_response(body);
  (void)read_openai_chat_response(body);
  (void)parse_anthropic_response(body, "m");
  (void)parse_gemini_response(body, "m");
  (void)ClaudeCodeProvider::result_text(body);
  (void)ClaudeCodeProvider::parse_tool_call(body);
  (void)CodexProvider::parse_tool_call(body);
  return 0;
}
