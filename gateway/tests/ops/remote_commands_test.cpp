// The pairing QR code as text: read back module by module, it is the encoder's symbol inside a
// light quiet zone of four modules.

#include "gateway/src/ops/remote_commands.hpp"

#include <qrencode.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::gateway {
namespace remote_commands_test {
namespace {

// The drawing split into lines of characters (each a UTF-8 sequence).
std::vector<std::vector<std::string>> cells(const std::string& drawn) {
  std::vector<std::vector<std::string>> lines(1);
  for (std::size_t i = 0; i < drawn.size();) {
    if (drawn[i] == '\n') {
      lines.emplace_back();
      ++i;
      continue;
    }
    std::size_t n = 1;
    while (i + n < drawn.size() && (static_cast<unsigned char>(drawn[i + n]) & 0xC0) == 0x80) ++n;
    lines.back().push_back(drawn.substr(i, n));
    i += n;
  }
  return lines;
}

TEST(QrCodeText, EveryModuleOfTheSymbolInsideAQuietZone) {
  // Symbols are always an odd number of modules wide, so the last row pairs with a light one.
  for (const std::string& payload :
       {std::string(R"({"url":"http://192.168.1.5:18800","workspace":"default","v":1})"),
        R"({"url":"https://relay.example.com/g/)" + std::string(90, 'g') +
            R"(","workspace":"default","v":1})"}) {
    SCOPED_TRACE(payload.size());
    auto drawn = ops::qr_code_text(payload);
    ASSERT_TRUE(drawn) << drawn.error().joined();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    ASSERT_TRUE(code);
    const int size = code->width + 8;
    auto module = [&](int row, int column) {
      const int r = row - 4, c = column - 4;
      if (r < 0 || c < 0 || r >= code->width || c >= code->width) return false;
      return (code->data[r * code->width + c] & 1) != 0;
    };
    const auto lines = cells(*drawn);
    ASSERT_EQ(static_cast<int>(lines.size()), (size + 1) / 2);
    for (int line = 0; line < static_cast<int>(lines.size()); ++line) {
      ASSERT_EQ(static_cast<int>(lines[line].size()), size) << line;
      for (int column = 0; column < size; ++column) {
        const bool upper = module(2 * line, column);
        const bool lower = 2 * line + 1 < size && module(2 * line + 1, column);
        const std::string expected = upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
        ASSERT_EQ(lines[line][column], expected) << line << "," << column;
      }
    }
    EXPECT_NE(drawn->back(), '\n');
  }
}

TEST(QrCodeText, APayloadNoSymbolHoldsIsAnError) {
  auto drawn = ops::qr_code_text(std::string(4000, 'x'));
  ASSERT_FALSE(drawn);
  EXPECT_NE(drawn.error().message().find("too long"), std::string::npos) << drawn.error().message();
}

}  // namespace
}  // namespace remote_commands_test
}  // namespace qv::gateway
