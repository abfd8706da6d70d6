#pragma once
// The control frames of the voice socket. The client sends JSON text frames (`ClientControl`) and raw
// PCM audio as binary frames; the gateway answers with compact JSON text frames (`ServerControl`) and
// the model's audio as binary frames.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qv::gateway::voice {

// {"type":"config",...}: settings for the live model, used only until it is connected.
struct ConfigFrame {
  std::optional<std::string> system_instruction;
  std::optional<std::string> voice;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> modalities;
  bool operator==(const ConfigFrame&) const = default;
};
// {"type":"text","text":...}: one typed user turn.
struct TextFrame {
  std::string text;
  bool operator==(const TextFrame&) const = default;
};
// {"type":"audioDone"}: the user stopped speaking for now.
struct AudioDoneFrame {
  bool operator==(const AudioDoneFrame&) const = default;
};

using ClientControl = std::variant<ConfigFrame, TextFrame, AudioDoneFrame>;

// Reads one client text frame: exactly one JSON value, an object tagged by "type" (anywhere in it), or
// an array of the tag followed by the variant's fields in declaration order. Unknown keys are
// skipped; a key given twice, a wrong type, an unknown tag, trailing text and nesting deeper than the
// reader's limit are errors, whose message is the reader's.
Result<ClientControl> read_client_control(std::string_view text);

// A gateway-to-client frame. Its texts are borrowed: build, serialise and send it at once.
struct ServerControl {
  enum class Kind { SetupComplete, Text, InputTranscription, TurnComplete, Interrupted, Error };
  Kind kind;
  std::string_view field{};  // "delta" of Text and InputTranscription, "message" of Error

  static ServerControl setup_complete() { return {Kind::SetupComplete}; }
  static ServerControl text(std::string_view delta) { return {Kind::Text, delta}; }
  static ServerControl input_transcription(std::string_view delta) {
    return {Kind::InputTranscription, delta};
  }
  static ServerControl turn_complete() { return {Kind::TurnComplete}; }
  static ServerControl interrupted() { return {Kind::Interrupted}; }
  static ServerControl error(std::string_view message) { return {Kind::Error, message}; }
};

// The frame as compact JSON, "type" first: {"type":"text","delta":"..."}.
std::string text_frame(const ServerControl& frame);

// The fixed error texts the session sends.
inline constexpr std::string_view kNoModelKey = "GEMINI_API_KEY not configured";
inline constexpr std::string_view kModelConnectionClosed =
    "voice model connection closed \xE2\x80\x94 check the upstream API key and model";
inline constexpr std::string_view kIdleTimeout = "voice session idle for too long";

}  // namespace qv::gateway::voice
