#include "desktop/dictation/utterances.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace utterances_test {
namespace {

using namespace qv::dictation;
using namespace std::chrono_literals;

// A transcriber that answers from a list and records the length of every pass.
struct Script {
  std::vector<qv::Result<std::optional<std::string>>> answers;
  std::vector<size_t> passes;
  TranscribeFn fn() {
    return [this](std::span<const float> samples) -> qv::Result<std::optional<std::string>> {
      passes.push_back(samples.size());
      if (answers.empty()) return std::optional<std::string>("speech");
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  UtteranceCutter::Clock fn() {
    return [this] { return t; };
  }
};

const std::vector<float> kLoud(1600, 0.1f);    // 0.1 s of speech
const std::vector<float> kQuiet(1600, 0.001f);  // 0.1 s of silence

TEST(UtteranceCutter, SilenceAloneRunsOneFinalPassPast18Seconds) {
  FakeClock clock;
  UtteranceCutter cutter(clock.fn());
  Script script;
  script.answers = {std::optional<std::string>()};
  for (int i = 0; i < 179; ++i) ASSERT_EQ(cutter.push(kQuiet, script.fn()).value(), std::nullopt);
  EXPECT_TRUE(script.passes.empty());
  // The 180th chunk makes 288,000 samples: a final pass that found nothing, and the buffer starts over.
  ASSERT_EQ(cutter.push(kQuiet, script.fn()).value(), std::nullopt);
  EXPECT_EQ(script.passes, (std::vector<size_t>{288000}));
  EXPECT_EQ(cutter.finish(script.fn()).value(), std::nullopt);
  EXPECT_EQ(script.passes.size(), 1u);
}

TEST(UtteranceCutter, SpeechThenSevenTenthsOfSilenceGivesOneFinalAndInterimsOnlyWhenChanged) {
  FakeClock clock;
  UtteranceCutter cutter(clock.fn());
  Script script;
  script.answers = {std::optional<std::string>("hel"), std::optional<std::string>("hel"),
                    std::optional<std::string>("hello"), std::optional<std::string>("hello there")};
  std::vector<std::optional<UtteranceText>> out;
  auto push = [&](const std::vector<float>& chunk) {
    clock.t += 100ms;
    auto r = cutter.push(chunk, script.fn());
    ASSERT_TRUE(r);
    if (*r) out.push_back(*r);
  };
  for (int i = 0; i < 4; ++i) push(kLoud);  // 6,400 samples: still too short for a pass
  EXPECT_TRUE(script.passes.empty());
  for (int i = 0; i < 5; ++i) push(kLoud);  // 0.9 s after the start: the first interim pass
  for (int i = 0; i < 9; ++i) push(kLoud);  // another: the same text, nothing reported
  for (int i = 0; i < 6; ++i) push(kQuiet);  // 0.6 s of silence; 0.6 s since the last interim
  push(kQuiet);                              // 0.7 s of silence: the final pass
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->text, "hel");
  EXPECT_FALSE(out[0]->is_final);
  EXPECT_EQ(out[1]->text, "hello");
  EXPECT_TRUE(out[1]->is_final);
  EXPECT_EQ(script.passes, (std::vector<size_t>{14400, 28800, 40000}));

  // The last interim time is not reset by the final pass, so the next utterance's first interim
  // comes as soon as it is long enough, and it is reported even if it repeats an old text.
  script.answers = {std::optional<std::string>("hel")};
  out.clear();
  for (int i = 0; i < 4; ++i) push(kLoud);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->text, "hel");
  EXPECT_FALSE(out[0]->is_final);
}

TEST(UtteranceCutter, TheEndTranscribesAnUtteranceOfAtLeastSixThousandFourHundredSamples) {
  struct Case {
    int loud_chunks;
    int quiet_chunks;
    bool final_pass;
  };
  const Case cases[] = {{4, 0, true}, {3, 0, false}, {3, 1, true}, {0, 10, false}};
  for (const auto& c : cases) {
    FakeClock clock;
    UtteranceCutter cutter(clock.fn());
    Script script;
    for (int i = 0; i < c.loud_chunks; ++i) ASSERT_TRUE(cutter.push(kLoud, script.fn()));
    for (int i = 0; i < c.quiet_chunks; ++i) ASSERT_TRUE(cutter.push(kQuiet, script.fn()));
    auto last = cutter.finish(script.fn());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->has_value(), c.final_pass) << c.loud_chunks << "+" << c.quiet_chunks;
    if (c.final_pass) {
      EXPECT_TRUE((*last)->is_final);
    }
  }
}

TEST(UtteranceCutter, ALongUtteranceIsCutAt18SecondsAndAFailedPassIsTheError) {
  FakeClock clock;
  UtteranceCutter cutter(clock.fn());
  Script script;
  std::optional<UtteranceText> final_text;
  for (int i = 0; i < 180; ++i) {
    auto r = cutter.push(kLoud, script.fn());
    ASSERT_TRUE(r);
    if (*r && (*r)->is_final) final_text = *r;
  }
  ASSERT_TRUE(final_text);
  EXPECT_EQ(script.passes, (std::vector<size_t>{288000}));  // the clock stood still: no interim pass

  script.answers = {qv::fail("whisper full")};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cutter.push(kLoud, script.fn()));
  clock.t += 1s;  // an interim pass is due
  auto failed = cutter.push(kLoud, script.fn());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "whisper full");
}

}  // namespace
}  // namespace utterances_test
