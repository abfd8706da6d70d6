// The live service's JSON messages: what the writer sends and how the reader maps what comes back.

#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "common/text.hpp"
#include "credentials/vault_crypto.hpp"
#include "gateway/src/voice/live_client.hpp"

namespace qv::gateway::voice {
namespace {

constexpr std::string_view kLivePath =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
constexpr std::string_view kDefaultBase = "wss://generativelanguage.googleapis.com";
// Only labels the audio sent: nothing here resamples, so callers must supply PCM at this rate.
constexpr int kAudioRate = 16000;

}  // namespace

std::string live_endpoint(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}{}", base, kLivePath);
}

std::string live_base_url() {
  const char* v = std::getenv("QUORVESSAN_WORLD_GEMINI_LIVE_URL");
  // The environment is read on each call, and the value is returned without its surrounding
  // blanks.
  if (v != nullptr && !trim_ascii(v).empty()) return std::string(trim_ascii(v));
  return std::string(kDefaultBase);
}

// Settings left unset are omitted from the message, not sent as null, so the service's own
// defaults hold for them.
Json build_setup(const LiveConfig& config) {
  Json setup = Json::object();
  setup["model"] = config.model;
  Json generation = Json::object();
  generation["responseModalities"] = config.response_modalities;
  if (config.voice) {
    Json voice = Json::object();
    voice["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"] = *config.voice;
    generation["speechConfig"] = std::move(voice);
  }
  setup["generationConfig"] = std::move(generation);
  if (config.system_instruction) {
    Json part = Json::object();
    part["text"] = *config.system_instruction;
    Json instruction = Json::object();
    instruction["parts"] = Json::array({std::move(part)});
    setup["systemInstruction"] = std::move(instruction);
  }
  // The empty object is the switch: the key's presence asks for transcripts, which come back as
  // InputTranscription events.
  if (config.input_transcription) setup["inputAudioTranscription"] = Json::object();
  // Each entry of `tools` is a bare function declaration. Two of them, a and b, give one element:
  // [{"functionDeclarations": [a, b]}].
  if (!config.tools.empty()) {
    Json declarations = Json::object();
    declarations["functionDeclarations"] = config.tools;
    setup["tools"] = Json::array({std::move(declarations)});
  }
  Json out = Json::object();
  out["setup"] = std::move(setup);
  return out;
}

Json build_client_text(std::string_view text) {
  Json part = Json::object();
  part["text"] = text;
  Json turn = Json::object();
  turn["role"] = "user";
  turn["parts"] = Json::array({std::move(part)});
  Json content = Json::object();
  content["turns"] = Json::array({std::move(turn)});
  // Marks each text as a finished user turn, so the model may answer without waiting for more.
  content["turnComplete"] = true;
  Json out = Json::object();
  out["clientContent"] = std::move(content);
  return out;
}

Json build_realtime_audio(std::string_view bytes) {
  Json chunk = Json::object();
  chunk["mimeType"] = fmt::format("audio/pcm;rate={}", kAudioRate);
  // JSON strings cannot carry raw bytes. Base64 makes the payload a third larger: 3000 bytes
  // become 4000 characters.
  chunk["data"] = credentials::base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  Json input = Json::object();
  input["mediaChunks"] = Json::array({std::move(chunk)});
  Json out = Json::object();
  out["realtimeInput"] = std::move(input);
  return out;
}

Json build_audio_stream_end() {
  Json input = Json::object();
  input["audioStreamEnd"] = true;
  Json out = Json::object();
  out["realtimeInput"] = std::move(input);
  return out;
}

// `id` should be the one the ToolCall event carried, as it ties the answer to its call. The
// response is inserted as it stands; invalid UTF-8 in it shows only when the writer serializes the
// message.
Json build_tool_response(std::string_view id, std::string_view name, const Json& response) {
  Json call = Json::object();
  call["id"] = id;
  call["name"] = name;
  call["response"] = response;
  Json inner = Json::object();
  inner["functionResponses"] = Json::array({std::move(call)});
  Json out = Json::object();
  out["toolResponse"] = std::move(inner);
  return out;
}

// An empty result is possible and means the message was recognized but held nothing to report.
// Other is returned only alone, which the session's logging relies on.
std::vector<LiveEvent> forward_server_message(const Json& message) {
  std::vector<LiveEvent> out;
  if (!message.is_object()) {
    out.emplace_back(live_event::Other{message});
    return out;
  }
  if (message.contains("setupComplete")) {
    out.emplace_back(live_event::SetupComplete{});
    return out;
  }
  if (auto it = message.find("serverContent"); it != message.end()) {
    const Json& c = *it;
    // Once serverContent is present the message never falls through to toolCall or Other, even
    // when its content is malformed.
    if (!c.is_object()) return out;
    if (auto t = c.find("inputTranscription"); t != c.end() && t->is_object()) {
      if (auto text = t->find("text"); text != t->end() && text->is_string()) {
        out.emplace_back(live_event::InputTranscription{text->get<std::string>()});
      }
    }
    // Only a literal true counts; false, 1 or "true" adds no event. These signals come before any
    // audio or text of the same message.
    if (auto t = c.find("turnComplete"); t != c.end() && t->is_boolean() && t->get<bool>()) {
      out.emplace_back(live_event::TurnComplete{});
    }
    if (auto t = c.find("interrupted"); t != c.end() && t->is_boolean() && t->get<bool>()) {
      out.emplace_back(live_event::Interrupted{});
    }
    auto turn = c.find("modelTurn");
    if (turn == c.end() || !turn->is_object()) return out;
    auto parts = turn->find("parts");
    if (parts == turn->end() || !parts->is_array()) return out;
    for (const Json& part : *parts) {
      if (!part.is_object()) continue;
      if (auto inline_data = part.find("inlineData"); inline_data != part.end() && inline_data->is_object()) {
        auto mime = inline_data->find("mimeType");
        // Inline data of another type, such as "image/png", is skipped without an event, but the
        // part's text is still read below.
        if (mime != inline_data->end() && mime->is_string() &&
            mime->get_ref<const std::string&>().starts_with("audio/")) {
          std::string data;
          if (auto d = inline_data->find("data"); d != inline_data->end() && d->is_string())
            data = d->get<std::string>();
          auto bytes = credentials::base64_decode(data);
          if (bytes) {
            out.emplace_back(live_event::Audio{std::string(bytes->begin(), bytes->end())});
          } else {
            // A chunk that does not decode becomes an Error event in its place, and the parts
            // after it are still mapped.
            out.emplace_back(live_event::Error{fmt::format("audio b64 decode: {}", bytes.error().message())});
          }
        }
      }
      // Not an alternative to inlineData: a part with both gives Audio first, then Text.
      if (auto text = part.find("text"); text != part.end() && text->is_string()) {
        out.emplace_back(live_event::Text{text->get<std::string>()});
      }
    }
    return out;
  }
  if (auto call = message.find("toolCall"); call != message.end() && call->is_object()) {
    if (auto calls = call->find("functionCalls"); calls != call->end() && calls->is_array()) {
      for (const Json& fc : *calls) {
        if (!fc.is_object()) continue;
        auto name = fc.find("name");
        // A call without a name cannot be dispatched, so it is dropped and the remaining calls are
        // kept.
        if (name == fc.end() || !name->is_string()) continue;
        live_event::ToolCall tc;
        tc.name = name->get<std::string>();
        if (auto id = fc.find("id"); id != fc.end() && id->is_string()) tc.id = id->get<std::string>();
        auto args = fc.find("args");
        // Missing args become an empty object, but args that are present pass unchecked, even null
        // or an array, so the consumer must check their type. A missing id stays an empty string.
        tc.args = args == fc.end() ? Json::object() : *args;
        out.emplace_back(std::move(tc));
      }
      // Reached for an empty functionCalls list too, giving no events; a toolCall without such a
      // list ends as Other.
      return out;
    }
  }
  out.emplace_back(live_event::Other{message});
  return out;
}

}  // namespace qv::gateway::voice
