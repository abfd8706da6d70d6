// The voice socket's frames and the live service's messages: the client control reader (object and
// array forms, repeated keys, nesting), the gateway's frames byte for byte, the messages sent to the
// live service and the mapping of what it answers, and the function declaration.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/voice/live_client.hpp"
#include "gateway/src/voice/voice_frames.hpp"
#include "gateway/src/voice/voice_tool.hpp"

namespace qv::gateway::voice {
namespace voice_frames_test {

std::string dump(const Json& j) {
  return j.dump();
}

TEST(VoiceFrames, ReaderAcceptsTheFormsOfEachVariant) {
  struct Case {
    std::string text;
    ClientControl want;
  };
  ConfigFrame full{"Be brief.", "Puck", "models/x", std::vector<std::string>{"TEXT", "AUDIO"}};
  const std::vector<Case> cases = {
      {R"({"type":"config"})", ConfigFrame{}},
      {R"({"type":"config","model":null,"voice":null})", ConfigFrame{}},
      {R"({"system_instruction":"Be brief.","voice":"Puck","model":"models/x","modalities":["TEXT","AUDIO"],"type":"config"})",
       full},
      {R"({"type":"config","modalities":[]})",
       ConfigFrame{std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}}},
      {R"(  {"type":"text","text":""}  )", TextFrame{""}},
      {R"({"text":"hi \"you\"\n","type":"text","extra":[1,2]})", TextFrame{"hi \"you\"\n"}},
      {R"({"type":"audioDone","extra":true})", AudioDoneFrame{}},
      {R"(["text","hello"])", TextFrame{"hello"}},
      {R"(["audioDone"])", AudioDoneFrame{}},
      {R"(["config","Be brief.","Puck","models/x",["TEXT","AUDIO"]])", full},
      {R"(["config",null,"Puck"])", ConfigFrame{std::nullopt, "Puck", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = read_client_control(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(VoiceFrames, ReaderRefusesWhatIsNotAFrame) {
  std::string deep = R"({"type":"audioDone","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::vector<std::string> refused = {
      "not json",
      R"({"type":"text"})",
      R"({"type":"Text","text":"hi"})",
      R"({"type":"unknown"})",
      R"({"text":"no tag"})",
      R"({"type":"config","model":5})",
      R"({"type":"config","modalities":"AUDIO"})",
      R"({"type":"config","modalities":["AUDIO",1]})",
      R"({"type":"text","text":"a","text":"b"})",
      R"({"type":"audioDone","type":"audioDone"})",
      R"({"type":"audioDone","x":1,"x":2})",
      R"({"type":"audioDone"} trailing)",
      R"({"type":"audioDone"}{"type":"audioDone"})",
      R"("audioDone")",
      R"(42)",
      R"([])",
      R"(["text"])",
      R"(["text","a","b"])",
      R"(["audioDone",1])",
      R"(["config",null,null,null,null,null])",
      R"([1,"text"])",
      deep,
  };
  for (const auto& text : refused) {
    auto got = read_client_control(text);
    EXPECT_FALSE(got) << text;
    if (!got) {
      EXPECT_FALSE(got.error().message().empty()) << text;
    }
  }
  // Nesting within the limit is only an ignored value.
  std::string nested = R"({"type":"audioDone","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_client_control(nested));
}

TEST(VoiceFrames, GatewayFramesAreCompactWithTheTypeFirst) {
  EXPECT_EQ(text_frame(ServerControl::setup_complete()), R"({"type":"setupComplete"})");
  EXPECT_EQ(text_frame(ServerControl::text("say \"hi\"\nnow")),
            R"({"type":"text","delta":"say \"hi\"\nnow"})");
  EXPECT_EQ(text_frame(ServerControl::input_transcription("hello")),
            R"({"type":"inputTranscription","delta":"hello"})");
  EXPECT_EQ(text_frame(ServerControl::turn_complete()), R"({"type":"turnComplete"})");
  EXPECT_EQ(text_frame(ServerControl::interrupted()), R"({"type":"interrupted"})");
  EXPECT_EQ(text_frame(ServerControl::error(kNoModelKey)),
            R"({"type":"error","message":"GEMINI_API_KEY not configured"})");
}

TEST(LiveMessages, ClientMessagesAreTheServicesWireForm) {
  EXPECT_EQ(
      dump(build_setup(LiveConfig{})),
      R"({"setup":{"model":"models/gemini-2.0-flash-live-001","generationConfig":{"responseModalities":["AUDIO"]},"inputAudioTranscription":{}}})");
  LiveConfig full;
  full.model = "models/m";
  full.response_modalities = {"TEXT"};
  full.voice = "Puck";
  full.system_instruction = "Be kind.";
  full.input_transcription = false;
  full.tools = {Json::parse(R"({"name":"f"})")};
  EXPECT_EQ(
      dump(build_setup(full)),
      R"({"setup":{"model":"models/m","generationConfig":{"responseModalities":["TEXT"],"speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Puck"}}}},"systemInstruction":{"parts":[{"text":"Be kind."}]},"tools":[{"functionDeclarations":[{"name":"f"}]}]}})");
  EXPECT_EQ(dump(build_client_text("hi")),
            R"({"clientContent":{"turns":[{"role":"user","parts":[{"text":"hi"}]}],"turnComplete":true}})");
  EXPECT_EQ(dump(build_realtime_audio(std::string("\x00\x01\xff", 3))),
            R"({"realtimeInput":{"mediaChunks":[{"mimeType":"audio/pcm;rate=16000","data":"AAH/"}]}})");
  EXPECT_EQ(dump(build_realtime_audio("")),
            R"({"realtimeInput":{"mediaChunks":[{"mimeType":"audio/pcm;rate=16000","data":""}]}})");
  EXPECT_EQ(dump(build_audio_stream_end()), R"({"realtimeInput":{"audioStreamEnd":true}})");
  EXPECT_EQ(
      dump(build_tool_response("", "run_on_computer", Json::parse(R"({"ok":false})"))),
      R"({"toolResponse":{"functionResponses":[{"id":"","name":"run_on_computer","response":{"ok":false}}]}})");
}

// A compact description of an event, for comparing sequences.
std::string describe(const LiveEvent& e) {
  using namespace live_event;
  if (std::holds_alternative<SetupComplete>(e)) return "setup";
  if (auto* a = std::get_if<Audio>(&e)) return "audio:" + std::to_string(a->bytes.size());
  if (auto* t = std::get_if<Text>(&e)) return "text:" + t->text;
  if (auto* t = std::get_if<InputTranscription>(&e)) return "heard:" + t->text;
  if (std::holds_alternative<TurnComplete>(e)) return "turn";
  if (std::holds_alternative<Interrupted>(e)) return "interrupted";
  if (auto* c = std::get_if<ToolCall>(&e)) return "call:" + c->id + ":" + c->name + ":" + c->args.dump();
  if (auto* o = std::get_if<Other>(&e)) return "other:" + o->message.dump();
  return "error:" + std::get<live_event::Error>(e).message.substr(0, 18);
}

TEST(LiveMessages, ServerMessagesMapOntoEventsInOrder) {
  struct Case {
    std::string message;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"setupComplete":{}})", {"setup"}},
      {R"({"setupComplete":null,"serverContent":{"turnComplete":true}})", {"setup"}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"AAE="},"text":"hi"}]},"turnComplete":true,"inputTranscription":{"text":"you"}}})",
       {"heard:you", "turn", "audio:2", "text:hi"}},
      {R"({"serverContent":{"turnComplete":false,"interrupted":false}})", {}},
      {R"({"serverContent":{"interrupted":true}})", {"interrupted"}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio","data":"AAE="},"text":"a"},{"inlineData":{"mimeType":"image/png","data":"AAE="}}]}}})",
       {"text:a"}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm"}}]}}})", {"audio:0"}},
      {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"!!"}},{"text":"after"}]}}})",
       {"error:audio b64 decode: ", "text:after"}},
      {R"({"toolCall":{"functionCalls":[{"id":"1","args":{}},{"name":"f"},{"id":"2","name":"g","args":null}]}})",
       {"call::f:{}", "call:2:g:null"}},
      {R"({"toolCall":{"functionCalls":[]}})", {}},
      {R"({"toolCall":{"functionCalls":{}}})", {R"(other:{"toolCall":{"functionCalls":{}}})"}},
      {R"({"usageMetadata":{"totalTokenCount":3}})", {R"(other:{"usageMetadata":{"totalTokenCount":3}})"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : forward_server_message(Json::parse(c.message))) got.push_back(describe(e));
    EXPECT_EQ(got, c.want) << c.message;
  }
}

TEST(VoiceTool, DeclarationKeepsItsKeyOrder) {
  EXPECT_EQ(
      dump(run_on_computer_declaration()),
      R"({"name":"run_on_computer","description":"Queue a real action on the user's own computer (organise or edit files, run project work, drive the browser). The action does NOT run until the user approves it on their phone or desktop. Use when the user asks you to DO something on their machine. Always tell them it is waiting for approval.","parameters":{"type":"object","properties":{"instruction":{"type":"string","description":"Exactly what to do, in enough detail for an agent working alone."},"kind":{"type":"string","enum":["files","shell","browser","general"],"description":"What the action mostly touches."},"entity_name":{"type":"string","description":"The project or business this belongs to, if the user named one."}},"required":["instruction"]}})");
}

}  // namespace voice_frames_test
}  // namespace qv::gateway::voice
