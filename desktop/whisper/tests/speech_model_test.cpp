// The shared speech engine over a real whisper.cpp pass with a model file written at test time.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "desktop/whisper/speech_model.hpp"
#include "desktop/whisper/testing/tiny_model.hpp"
#include "testing/temp_dir.hpp"

namespace qv::speech {
namespace speech_model_test {
namespace {

std::vector<float> tone(size_t samples) {
  std::vector<float> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / kSampleRate);
  return v;
}

TEST(SpeechModel, AFullPassReadsTheSegmentsOfTheModel) {
  test::TempDir dir;
  test::write_tiny_speech_model(dir / "m.bin", " hello");
  auto model = SpeechModel::load((dir / "m.bin").string());
  ASSERT_TRUE(model) << model.error().joined();

  auto texts = (*model)->transcribe(tone(2 * kSampleRate), 2);
  ASSERT_TRUE(texts) << texts.error().joined();
  EXPECT_EQ(clean_transcript(*texts), "hello");
  // The state is reused: a second pass gives the same.
  auto again = (*model)->transcribe(tone(3 * kSampleRate), 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(clean_transcript(*again), "hello");

  // Under 100 ms whisper.cpp makes no segments; nothing at all is a failed pass.
  auto short_input = (*model)->transcribe(tone(kSampleRate / 20), 2);
  ASSERT_TRUE(short_input);
  EXPECT_TRUE(short_input->empty());
  auto empty = (*model)->transcribe({}, 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "whisper full");
}

TEST(SpeechModel, AFileThatIsNoModelDoesNotLoad) {
  test::TempDir dir;
  for (const std::string& content : {std::string("not a model at all"), std::string()}) {
    auto model = SpeechModel::load(dir.write("bad.bin", content));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message(), "load whisper model");
  }
  auto missing = SpeechModel::load((dir / "missing.bin").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "load whisper model");
}

// Counts in a model file that its bytes cannot back are refused before whisper.cpp allocates by
// them (a fuzzed header's 1.5 billion mel bands asked it for 150 GB), and so are head counts that do
// not divide the state, on which it aborts; the tiny model, cut short or with one count changed,
// stands for the damaged file.
TEST(SpeechModel, AFileWhoseCountsItsBytesCannotBackDoesNotLoad) {
  test::TempDir dir;
  test::write_tiny_speech_model(dir / "m.bin", " hello");
  std::ifstream in(dir / "m.bin", std::ios::binary);
  const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(model.size(), 65536u);
  const auto with_i32 = [&](size_t offset, uint32_t value) {
    std::string out = model;
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  const auto i32_at = [&](size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(model[offset + i]);
    return v;
  };
  const size_t tokens_at = 56 + size_t{i32_at(48)} * i32_at(52) * 4;  // after the mel filters
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"mel bands", with_i32(40, 1'560'281'168)},
      {"audio heads that do not divide the state", with_i32(16, 3)},
      {"audio layers", with_i32(20, 200)},
      {"text heads that do not divide the state", with_i32(32, 5)},
      {"text state unlike audio state", with_i32(28, 17)},
      {"mel filter count", with_i32(48, 0x40000000)},
      {"token count", with_i32(tokens_at, 0x7fffffff)},
      {"first token's length", with_i32(tokens_at + 4, 0xfffffff0)},
      {"cut short", model.substr(0, 65536)},
  };
  for (const auto& c : cases) {
    auto loaded = SpeechModel::load(dir.write("bad.bin", c.bytes));
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().message(), "load whisper model") << c.what;
  }
}

TEST(CleanTranscript, TrimsAndDropsTheModelsMarkers) {
  struct Case {
    std::vector<std::string> segments;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{" Hello", " world."}, "Hello world."},
      {{" a", "b "}, "ab"},
      {{"  \t\n"}, std::nullopt},
      {{}, std::nullopt},
      {{" [BLANK_AUDIO]"}, std::nullopt},
      {{" (wind blowing) "}, std::nullopt},
      {{" [music", " plays]"}, std::nullopt},
      {{"(", ")"}, std::nullopt},
      {{" [note] then words"}, "[note] then words"},
      {{" (a) and [b"}, "(a) and [b"},
      {{"\u3000x\u3000"}, "x"},  // Unicode white space
      {{"("}, "("},              // one character is its own first and last, but "(" is not ")"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_transcript(c.segments), c.expected) << testing::PrintToString(c.segments);
  }
}

}  // namespace
}  // namespace speech_model_test
}  // namespace qv::speech
