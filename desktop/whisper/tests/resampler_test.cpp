// Resampling to 16 kHz and mixing down to mono.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "desktop/whisper/capture.hpp"
#include "desktop/whisper/resampler.hpp"

namespace qv::whisper {
namespace resampler_test {
namespace {

std::vector<float> sine(double frequency, uint32_t rate, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
  return v;
}

// RMS after the filter has settled, relative to a full-scale sine's.
double gain(const std::vector<float>& out) {
  double sum = 0.0;
  size_t n = 0;
  for (size_t i = 200; i + 200 < out.size(); ++i, ++n) sum += out[i] * out[i];
  return std::sqrt(sum / static_cast<double>(n)) / std::sqrt(0.5);
}

std::vector<float> through(uint32_t in_rate, const std::vector<float>& input) {
  auto r = Resampler::create(in_rate, 16'000, in_rate / 100);
  EXPECT_TRUE(r);
  return r->push(input);
}

TEST(Resampler, FortyEightToSixteenKeepsSpeechAndStopsWhatWouldAlias) {
  struct Case {
    double frequency;
    double min_gain;
    double max_gain;
  };
  const Case cases[] = {
      {1'000.0, 0.98, 1.02},  // speech band: unchanged
      {3'000.0, 0.98, 1.02},
      {7'000.0, 0.5, 0.95},   // in the roll-off just below the cutoff at 7.6 kHz: weakened, not gone
      {10'000.0, 0.0, 0.01},  // above the output's Nyquist frequency: would fold back to 6 kHz
      {20'000.0, 0.0, 0.001},
  };
  for (const auto& c : cases) {
    const double g = gain(through(48'000, sine(c.frequency, 48'000, 48'000)));
    EXPECT_GE(g, c.min_gain) << c.frequency << " Hz";
    EXPECT_LE(g, c.max_gain) << c.frequency << " Hz";
  }
}

TEST(Resampler, OutputSamplesSitAtTheirInputPositions) {
  // 44.1 kHz and 16 kHz (ratio 1) alike: output k is the input at k / ratio, with no delay.
  for (uint32_t rate : {16'000u, 44'100u, 48'000u}) {
    const auto in = sine(440.0, rate, rate);
    const auto out = through(rate, in);
    const auto expected = sine(440.0, 16'000, out.size());
    double worst = 0.0;
    for (size_t k = 200; k < out.size(); ++k) worst = std::max(worst, std::abs(double(out[k]) - expected[k]));
    EXPECT_LT(worst, 0.01) << rate;
  }
}

TEST(Resampler, ProcessesWholeBlocksOnlyAndNeverFlushes) {
  auto r = Resampler::create(48'000, 16'000, 480);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->push(std::vector<float>(400, 0.1f)).empty());
  EXPECT_EQ(r->pending(), 400u);
  auto fresh = Resampler::create(48'000, 16'000, 480);
  const auto two_blocks = fresh->push(std::vector<float>(1'000, 0.1f));
  EXPECT_EQ(fresh->pending(), 40u);
  EXPECT_FALSE(two_blocks.empty());
  // In the long run a 10 ms block gives 160 samples; the filter's look-ahead is held back.
  size_t total = two_blocks.size();
  for (int i = 0; i < 98; ++i) total += fresh->push(std::vector<float>(480, 0.1f)).size();
  EXPECT_LE(total, 100u * 160u);
  EXPECT_GE(total, 100u * 160u - 25u);
}

TEST(Resampler, RefusesZeroRatesAndBlocks) {
  for (auto [in, out, chunk] :
       {std::tuple{0u, 16'000u, size_t{480}}, {48'000u, 0u, size_t{480}}, {48'000u, 16'000u, size_t{0}}}) {
    auto r = Resampler::create(in, out, chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to build the fixed-input sinc resampler");
  }
}

TEST(Downmix, AveragesWholeFrames) {
  struct Case {
    std::vector<float> in;
    uint16_t channels;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{0.2f, 0.4f, 0.6f, 0.8f}, 2, {0.3f, 0.7f}},
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 2, {0.15f, 0.35f}},
      {{0.3f, 0.3f, 0.6f}, 3, {0.4f}},
      {{0.5f, -0.5f}, 1, {0.5f, -0.5f}},
      {{0.5f, -0.5f}, 0, {0.5f, -0.5f}},
      {{0.5f}, 2, {}},
  };
  for (const auto& c : cases) {
    const auto got = downmix_to_mono(c.in, c.channels);
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]);
  }
}

}  // namespace
}  // namespace resampler_test
}  // namespace qv::whisper
