// The voice socket's text frames from the browser, and the gateway's own frames around any text a
// model or a client hands it: a frame the gateway writes must be one JSON object that reads back
// with the text it was given (invalid UTF-8 replaced).

#include <string>

#include "common/json/value.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "gateway/src/voice/voice_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::gateway::voice;
  using qv::fuzz::require;
  const std::string_view input = qv::fuzz::bytes(data, size);
  auto control = read_client_control(input);
  if (control) {
    if (const auto* text = std::get_if<TextFrame>(&*control)) {
      require(qv::is_valid_utf8(text->text), "a text frame's text is not UTF-8");
    }
  }
  const std::string frame = text_frame(ServerControl::text(input));
  const qv::Json read = qv::Json::parse(frame, nullptr, false);
  require(!read.is_discarded() && read.is_object(), "a gateway frame is not a JSON object", frame);
  require(read.value("type", "") == "text", "a gateway frame lost its type", frame);
  if (qv::is_valid_utf8(input)) {
    require(read.value("delta", "") == input, "a gateway frame changed its text", frame);
  }
  (void)text_frame(ServerControl::error(input));
  return 0;
}
