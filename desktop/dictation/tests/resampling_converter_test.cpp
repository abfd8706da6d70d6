#include "desktop/dictation/resampling_converter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace resampling_converter_test {
namespace {

using namespace qv::dictation;

// Decimation by three in blocks of six input samples: a call completes whole blocks only, like the
// fixed-block resampler, so output can run ahead of or behind the capacity rule.
RateStageFactory block_decimator(int* built) {
  return [built](double in, double out) -> qv::Result<RateStage> {
    ++*built;
    if (in != 3 * out) return qv::fail("unsupported ratio");
    auto pending = std::make_shared<std::vector<float>>();
    return RateStage([pending](std::span<const float> s) -> qv::Result<std::vector<float>> {
      pending->insert(pending->end(), s.begin(), s.end());
      std::vector<float> out;
      while (pending->size() >= 6) {
        out.push_back((*pending)[0]);
        out.push_back((*pending)[3]);
        pending->erase(pending->begin(), pending->begin() + 6);
      }
      return out;
    });
  };
}

SharedBuffer stereo_ramp(uint32_t frames, float start) {
  auto b = PcmBuffer::create(AudioFormat{48000, 2}, frames);
  for (uint32_t f = 0; f < frames; ++f) {
    b->samples[2 * f] = start + static_cast<float>(f);
    b->samples[2 * f + 1] = start + static_cast<float>(f) + 1.0f;  // the mean is start + f + 0.5
  }
  b->frame_length = frames;
  return b;
}

TEST(ResamplingConverter, DownmixesResamplesAndCarriesWhatExceedsTheCapacity) {
  int built = 0;
  BufferConverter converter(make_resampling_converters(block_decimator(&built)));
  const AudioFormat target{16000, 1};
  std::vector<float> all;
  // 7 frames a buffer: capacity ceil(7/3) = 3, but whole blocks complete 2, 2, 2, 2, 2, 4, 2 samples;
  // the sixth call has one sample more than its capacity, which the seventh writes first.
  std::vector<uint32_t> lengths;
  for (int i = 0; i < 7; ++i) {
    auto out = converter.convert(stereo_ramp(7, static_cast<float>(7 * i)), target);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)->frame_capacity, 3u);
    lengths.push_back((*out)->frame_length);
    all.insert(all.end(), (*out)->samples.begin(), (*out)->samples.begin() + (*out)->frame_length);
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{2, 2, 2, 2, 2, 3, 3}));
  // Nothing lost and nothing out of order: every third mono sample, frame 0, 3, 6, …
  ASSERT_EQ(all.size(), 16u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_FLOAT_EQ(all[i], static_cast<float>(3 * i) + 0.5f) << i;
  EXPECT_EQ(built, 1);
}

TEST(ResamplingConverter, RefusesWhatItCannotMake) {
  int built = 0;
  BufferConverter converter(make_resampling_converters(block_decimator(&built)));
  auto stereo_target = converter.convert(stereo_ramp(6, 0), AudioFormat{16000, 2});
  ASSERT_FALSE(stereo_target);
  EXPECT_EQ(stereo_target.error().kind, ConvertError::Kind::failed_to_create_converter);
  auto odd_ratio = converter.convert(stereo_ramp(6, 0), AudioFormat{44100, 1});
  ASSERT_FALSE(odd_ratio);
  EXPECT_EQ(odd_ratio.error().kind, ConvertError::Kind::failed_to_create_converter);
  // The same rate needs no resampler: only the downmix.
  auto same_rate = converter.convert(stereo_ramp(4, 0), AudioFormat{48000, 1});
  ASSERT_TRUE(same_rate);
  EXPECT_EQ((*same_rate)->frame_length, 4u);
  EXPECT_FLOAT_EQ((*same_rate)->samples[3], 3.5f);
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace resampling_converter_test
