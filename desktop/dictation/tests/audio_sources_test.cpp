/*
 * Checks the recorded and generated audio sources that can stand in for a microphone. WAV files
 * are written with libsndfile, loaded or replayed through an audio engine, and compared sample by
 * sample with the known ramp. Further cases cover how a setting string selects a source, and that
 * a bad setting or a missing device is reported both when the format is asked for and when capture
 * starts.
 */
#include "desktop/dictation/audio_sources.hpp"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "testing/temp_dir.hpp"

namespace audio_sources_test {
namespace {

using namespace qv::dictation;

// A 16-bit WAV file of `frames` frames whose samples count up from 0 in steps of 1/32768 … wrapping.
std::string write_wav(const qv::test::TempDir& dir, int rate, int channels, int frames) {
  // The name is fixed, so a second call with the same directory overwrites the first file.
  const auto path = (dir / "in.wav").string();
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr);
  std::vector<short> samples(static_cast<size_t>(frames * channels));
  // Staying below 20000 keeps each value positive and inside 16 bits, so it survives the trip to
  // float unchanged in sign.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(i % 20000);
  sf_writef_short(f, samples.data(), frames);
  // Closing completes the file, which has to happen before a test loads it by its path.
  sf_close(f);
  return path;
}

// Collects what the tap delivers; the lock is there because the callback may run on another thread
// than the test.
struct Heard {
  std::mutex mutex;
  std::vector<SharedBuffer> buffers;
};

TEST(DictationRecordings, AWavFileIsReadAsFloatsInItsOwnFormat) {
  qv::test::TempDir dir;
  auto rec = load_wav(write_wav(dir, 44100, 2, 5000));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->format, (AudioFormat{44100, 2}));
  // 5000 frames of two channels make 10000 interleaved samples.
  ASSERT_EQ(rec->samples.size(), 10000u);
  EXPECT_FLOAT_EQ(rec->samples[8192], 8192.0f / 32768.0f);

  auto missing = load_wav((dir / "none.wav").string());
  ASSERT_FALSE(missing);
  // Just the start of the message is compared, since the reason after the colon is left open.
  EXPECT_TRUE(missing.error().message().starts_with("cannot read audio file " + (dir / "none.wav").string() + ": "));
  auto text = load_wav(dir.write("notes.wav", "not audio at all"));
  ASSERT_FALSE(text);
}

TEST(DictationRecordings, AReplayPlaysEveryFrameInTapSizedBuffersBeforeItStops) {
  qv::test::TempDir dir;
  auto engine = make_audio_engine("wav:" + write_wav(dir, 44100, 2, 5000));
  auto format = engine->input_format();
  ASSERT_TRUE(format);
  Heard heard;
  ASSERT_TRUE(engine->install_tap(4096, *format, [&heard](SharedBuffer b) {
    std::lock_guard lock(heard.mutex);
    heard.buffers.push_back(std::move(b));
  }));
  // The input carries one tap.
  EXPECT_FALSE(engine->install_tap(4096, *format, [](SharedBuffer) {}));
  ASSERT_TRUE(engine->start());
  EXPECT_TRUE(engine->is_running());
  // Nothing waits for the replay here: both buffers must have arrived by the time remove_tap and
  // stop return, even for a recording this short. The list is then read without the lock, which
  // relies on no delivery after stop.
  engine->remove_tap();
  engine->stop();
  EXPECT_FALSE(engine->is_running());
  ASSERT_EQ(heard.buffers.size(), 2u);
  EXPECT_EQ(heard.buffers[0]->frame_length, 4096u);
  // 5000 frames less the first 4096 leave 904, handed over as a short buffer without padding.
  EXPECT_EQ(heard.buffers[1]->frame_length, 904u);
  EXPECT_EQ(heard.buffers[1]->format, (AudioFormat{44100, 2}));
  // The second buffer opens at frame 4096, which is sample 8192 in stereo, so the expected value
  // is 8192 / 32768 = 0.25.
  EXPECT_FLOAT_EQ(heard.buffers[1]->samples[0], static_cast<float>((4096 * 2) % 20000) / 32768.0f);
}

TEST(DictationRecordings, TheSettingChoosesTheSourceAndABadOneFailsAtCapture) {
  struct Case {
    std::string setting;
    std::optional<AudioFormat> format;
    std::string error;
  };
  const Case cases[] = {
      {"sine:440:0.5", AudioFormat{48000, 2}, ""},
      {"sine:440:0", AudioFormat{48000, 2}, ""},
      {"sine:440", std::nullopt, "unknown audio source in QUORVESSAN_DICTATE_AUDIO: sine:440"},
      {"sine:440:x", std::nullopt, "unknown audio source in QUORVESSAN_DICTATE_AUDIO: sine:440:x"},
      {"sine:440:1e9", std::nullopt, "unknown audio source in QUORVESSAN_DICTATE_AUDIO: sine:440:1e9"},
      {"microphone", std::nullopt, "unknown audio source in QUORVESSAN_DICTATE_AUDIO: microphone"},
  };
  for (const auto& c : cases) {
    // Creating the engine succeeds even for a bad setting; the error shows up in the calls below.
    auto engine = make_audio_engine(c.setting);
    auto format = engine->input_format();
    if (c.format) {
      ASSERT_TRUE(format) << c.setting;
      EXPECT_EQ(*format, *c.format);
    } else {
      ASSERT_FALSE(format) << c.setting;
      EXPECT_EQ(format.error().message(), c.error);
      // The tap needs a format of its own here because the engine could not name one. Installing
      // it still works, so the failure is pinned to start.
      ASSERT_TRUE(engine->install_tap(4096, AudioFormat{48000, 2}, [](SharedBuffer) {}));
      auto started = engine->start();
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), c.error);
    }
  }
  auto tone = sine_recording(1000, 0.25);
  // 0.25 s at 48000 frames a second is 12000 frames, or 24000 stereo samples.
  EXPECT_EQ(tone.samples.size(), 24000u);
  // Sample 24 is the left channel of frame 12. At 1000 Hz that is a quarter of a 48-frame period,
  // where the sine peaks, so the value is the amplitude 0.5.
  EXPECT_FLOAT_EQ(tone.samples[24], 0.5f * std::sin(2 * 3.14159265358979 * 1000 * 12 / 48000.0));
}

TEST(DictationDevice, WithoutASoundCardTheDefaultInputIsReportedMissing) {
  auto engine = make_audio_engine(std::nullopt);
  auto format = engine->input_format();
  // With a real input device the missing-device path cannot be reached, so the test is skipped
  // rather than failed.
  if (format) GTEST_SKIP() << "this machine has a default input device";
  EXPECT_EQ(format.error().message(), "no default input device available");
  ASSERT_TRUE(engine->install_tap(4096, AudioFormat{48000, 1}, [](SharedBuffer) {}));
  auto started = engine->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "no default input device available");
  EXPECT_FALSE(engine->is_running());
}

}  // namespace
}  // namespace audio_sources_test
