// The relay link's frames, as a relay server (or anyone who can reach the link) sends them. A text
// that reads as a frame must write back to a text that reads as the same frame, and that text must
// not change on a second pass.

#include <string>

#include "fuzz/fuzz_support.hpp"
#include "relay/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv::fuzz::require;
  auto frame = qv::relay::decode_frame(qv::fuzz::bytes(data, size));
  if (!frame) return 0;
  (void)qv::relay::frame_tag(*frame);
  const std::string text = qv::relay::encode_frame(*frame);
  auto again = qv::relay::decode_frame(text);
  require(again.has_value(), "a written frame does not read back", text);
  require(*again == *frame, "a frame changes on its way through its text", text);
  require(qv::relay::encode_frame(*again) == text, "a frame's text changes on a second pass", text);
  return 0;
}
