/*
 * Tests the buffer converter against a scripted factory and converter instead of a real resampler.
 * Each test owns a Log, through which it orders refusals and failures and reads back how often a
 * converter was made, what capacity it was offered and what its input block answered. Ramp
 * buffers, whose sample values equal their indices, show exactly which input frames reached the
 * output.
 */
#include "desktop/dictation/buffer_converter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace buffer_converter_test {
namespace {

using namespace qv::dictation;

constexpr AudioFormat kStereo48k{48000.0, 2};
constexpr AudioFormat kMono48k{48000.0, 1};
constexpr AudioFormat kMono16k{16000.0, 1};
constexpr AudioFormat kMono8k{8000.0, 1};

// Shared by reference with the factory and the converters it makes, so a test declares it before
// the BufferConverter and it is destroyed after it.
struct Log {
  int made = 0;
  bool refuse = false;           // the next make answers none
  bool fail_next = false;        // the next conversion reports the error status
  int pulls_per_conversion = 1;  // how often a conversion asks for input
  std::vector<InputStatus> statuses;
  std::vector<bool> got_buffer;
  std::vector<uint32_t> capacities;
};

// Keeps every n-th frame of channel 0 (n = input rate / output rate) and counts what it is asked.
class FakeConverter : public AudioConverter {
 public:
  FakeConverter(AudioFormat in, AudioFormat out, Log& log) : in_(in), out_(out), log_(log) {}
  const AudioFormat& input_format() const override { return in_; }
  const AudioFormat& output_format() const override { return out_; }
  ConverterStatus convert(PcmBuffer& out, const InputBlock& input,
                          std::optional<std::string>& error_text) override {
    log_.capacities.push_back(out.frame_capacity);
    SharedBuffer source;
    for (int i = 0; i < log_.pulls_per_conversion; ++i) {
      // Preset to a status the tests do not expect, so an input block that forgets to set it shows
      // up in the recorded statuses.
      InputStatus s = InputStatus::end_of_stream;
      auto b = input(s);
      log_.statuses.push_back(s);
      log_.got_buffer.push_back(b != nullptr);
      // Keeps the buffer that was handed over when later pulls answer null.
      if (b) source = b;
    }
    if (log_.fail_next) {
      // Cleared at once, so that a single conversion fails and the same converter works again at
      // the next one.
      log_.fail_next = false;
      error_text = "decoder refused";
      return ConverterStatus::error;
    }
    // The cast drops any fraction, so the fake suits whole-number reductions such as 48000 / 16000
    // = 3. A higher output rate would give a step of 0 and repeat the first frame until the output
    // is full.
    const auto step = static_cast<uint32_t>(in_.sample_rate / out_.sample_rate);
    uint32_t n = 0;
    for (uint32_t f = 0; source && f < source->frame_length && n < out.frame_capacity; f += step)
      out.samples[n++] = source->samples[f * in_.channels];
    out.frame_length = n;
    // This status is returned even when frames were produced, so the tests also require that
    // running dry counts as success.
    return ConverterStatus::input_ran_dry;
  }

 private:
  AudioFormat in_, out_;
  Log& log_;
};

class FakeFactory : public ConverterFactory {
 public:
  explicit FakeFactory(Log& log) : log_(log) {}
  std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) override {
    // Counted before the refusal, so refused attempts are part of the total.
    ++log_.made;
    if (log_.refuse) return nullptr;
    return std::make_unique<FakeConverter>(from, to, log_);
  }

 private:
  Log& log_;
};

// In stereo the left sample of frame f has the value 2f, and in mono frame f has the value f.
SharedBuffer ramp(AudioFormat format, uint32_t frames) {
  auto b = PcmBuffer::create(format, frames);
  for (size_t i = 0; i < b->samples.size(); ++i) b->samples[i] = static_cast<float>(i);
  b->frame_length = frames;
  return b;
}

// The capacity is frames * output rate / input rate, rounded up. 4096 frames from 48000 to 16000
// give 1365.33, hence 1366. Zero frames are a valid request for zero capacity, whereas a rate that
// is zero, negative or so small that the result exceeds 32 bits gives none.
TEST(OutputCapacity, RoundsTheRateRatioUpAndRefusesWhatCannotBeCounted) {
  struct Case {
    uint32_t frames;
    double in, out;
    std::optional<uint32_t> capacity;
  };
  const Case cases[] = {
      {4096, 48000, 16000, 1366},  // 1365.33
      {4800, 48000, 16000, 1600},  // exact
      {4096, 44100, 16000, 1487},  // 1486.08
      {4096, 16000, 48000, 12288},
      {1, 48000, 16000, 1},
      {0, 48000, 16000, 0},
      {4096, 0, 16000, std::nullopt},
      {4096, -1, 16000, std::nullopt},
      {4096, 1e-300, 16000, std::nullopt},  // beyond 32 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_capacity(c.frames, c.in, c.out), c.capacity) << c.frames << " " << c.in;
}

TEST(BufferConverter, ABufferAlreadyInTheTargetFormatPassesAsTheSameObject) {
  Log log;
  BufferConverter converter(std::make_shared<FakeFactory>(log));
  auto buffer = ramp(kMono16k, 160);
  auto out = converter.convert(buffer, kMono16k);
  ASSERT_TRUE(out);
  // Pointer identity shows that nothing was copied, and the count below that no converter was
  // made.
  EXPECT_EQ(out->get(), buffer.get());
  EXPECT_EQ(log.made, 0);
}

TEST(BufferConverter, ConvertsIntoABufferOfTheCapacityRuleAndKeepsItsConverter) {
  Log log;
  BufferConverter converter(std::make_shared<FakeFactory>(log));
  auto out = converter.convert(ramp(kStereo48k, 4096), kMono16k);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->format, kMono16k);
  EXPECT_EQ((*out)->frame_capacity, 1366u);
  // Taking every third frame of 4096 picks frames 0, 3, up to 4095, which is 1366 frames and fills
  // the capacity exactly.
  EXPECT_EQ((*out)->frame_length, 1366u);
  EXPECT_EQ((*out)->samples[1], 6.0f);  // frame 3 of the left channel

  // The same pair of formats again must reuse the first converter, so the count stays at 1.
  ASSERT_TRUE(converter.convert(ramp(kStereo48k, 4096), kMono16k));
  EXPECT_EQ(log.made, 1);
  ASSERT_TRUE(converter.convert(ramp(kStereo48k, 4096), kMono8k));  // another target
  EXPECT_EQ(log.made, 2);
  // Another input format (a different microphone) gets its own converter too.
  auto from_mono = converter.convert(ramp(kMono48k, 480), kMono8k);
  ASSERT_TRUE(from_mono);
  EXPECT_EQ(log.made, 3);
  // The step is now 48000 / 8000 = 6 on a mono ramp, so the second output sample is input sample
  // 6.
  EXPECT_EQ((*from_mono)->samples[1], 6.0f);
}

TEST(BufferConverter, HandsTheSourceOverOnceAndThenAnswersNoDataNow) {
  Log log;
  // Asking three times in one conversion would expose a source handed over twice, which would
  // duplicate audio.
  log.pulls_per_conversion = 3;
  BufferConverter converter(std::make_shared<FakeFactory>(log));
  ASSERT_TRUE(converter.convert(ramp(kMono48k, 480), kMono16k));
  // The later answers must be no_data_now and not end_of_stream, since more buffers of the same
  // stream may follow.
  EXPECT_EQ(log.statuses, (std::vector<InputStatus>{InputStatus::have_data, InputStatus::no_data_now,
                                                    InputStatus::no_data_now}));
  EXPECT_EQ(log.got_buffer, (std::vector<bool>{true, false, false}));
}

TEST(BufferConverter, ReportsEachFailureAndRecoversAtTheNextBuffer) {
  Log log;
  BufferConverter converter(std::make_shared<FakeFactory>(log));

  // A refusal must not be remembered: the next conversion between the same formats asks the
  // factory again.
  log.refuse = true;
  auto refused = converter.convert(ramp(kMono48k, 480), kMono16k);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConvertError::Kind::failed_to_create_converter);
  EXPECT_EQ(refused.error().code(), 1);
  log.refuse = false;

  log.fail_next = true;
  auto failed = converter.convert(ramp(kMono48k, 480), kMono16k);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ConvertError::Kind::conversion_failed);
  // The numeric code tells the kinds apart: 0 here, 1 for the refused converter above. The
  // converter's own text travels separately in platform_error and does not appear in the
  // description.
  EXPECT_EQ(failed.error().code(), 0);
  EXPECT_EQ(failed.error().platform_error, "decoder refused");
  EXPECT_EQ(failed.error().description(),
            "The operation could not be completed. (qv::dictation::ConvertError error 0.)");

  // The failed conversion does not cost the converter its place: it is used again, and 480 frames
  // at a step of 3 give 160.
  auto next = converter.convert(ramp(kMono48k, 480), kMono16k);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->frame_length, 160u);
  EXPECT_EQ(log.made, 2);  // the refused attempt and the one converter since
}

// The fake factory would accept a rate of zero, so the error kind shows that the failure comes
// from the missing capacity and not from a refused converter.
TEST(BufferConverter, AnInputRateThatGivesNoCapacityFailsToCreateTheBuffer) {
  Log log;
  BufferConverter converter(std::make_shared<FakeFactory>(log));
  auto out = converter.convert(ramp(AudioFormat{0.0, 1}, 480), kMono16k);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ConvertError::Kind::failed_to_create_conversion_buffer);
  EXPECT_EQ(out.error().code(), 2);
}

}  // namespace
}  // namespace buffer_converter_test
