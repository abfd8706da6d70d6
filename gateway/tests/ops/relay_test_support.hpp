#pragma once
// Reading what a fake relay received from the relay link: its frames, the answer to one forwarded
// request, and the bytes of that answer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/vault_crypto.hpp"
#include "relay/frame.hpp"
#include "testing/fake_websocket_server.hpp"

namespace qv::gateway::test {

inline std::string relay_b64(std::string_view s) {
  return credentials::base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Every frame connection `connection` received, in order (a text that is no frame fails the test).
inline std::vector<relay::Frame> relay_frames(const qv::test::FakeWebSocketServer& relay,
                                              size_t connection = 0) {
  std::vector<relay::Frame> out;
  for (const auto& text : relay.messages(connection)) {
    auto frame = relay::decode_frame(text);
    EXPECT_TRUE(frame) << text;
    if (frame) out.push_back(*frame);
  }
  return out;
}

// The frames of the first connection answering request `id`, in order.
inline std::vector<relay::Frame> relay_answer(const qv::test::FakeWebSocketServer& relay, uint64_t id) {
  std::vector<relay::Frame> out;
  for (auto& f : relay_frames(relay)) {
    std::visit(
        [&](const auto& v) {
          if constexpr (requires { v.id; }) {
            if (v.id == id) out.push_back(f);
          }
        },
        f);
  }
  return out;
}

// Whether an answer has ended (with an end or a failed frame).
inline bool relay_answer_finished(const std::vector<relay::Frame>& frames) {
  return !frames.empty() && (std::holds_alternative<relay::End>(frames.back()) ||
                             std::holds_alternative<relay::Failed>(frames.back()));
}

// The body bytes an answer's chunks carry, joined.
inline std::string relay_answer_body(const std::vector<relay::Frame>& frames) {
  std::string body;
  for (const auto& f : frames) {
    if (const auto* c = std::get_if<relay::Chunk>(&f)) {
      auto bytes = credentials::base64_decode(c->data);
      EXPECT_TRUE(bytes) << c->data;
      if (bytes) body.append(bytes->begin(), bytes->end());
    }
  }
  return body;
}

}  // namespace qv::gateway::test
