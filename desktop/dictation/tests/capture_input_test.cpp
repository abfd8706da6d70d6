/*
 * Runs the capture input on a WAV file chosen through the environment, in place of a microphone.
 * One test follows a recording through the tap and checks buffer sizes and sample positions; the
 * other checks that a source which cannot be opened fails with the same message at both calls that
 * need it.
 */
#include "desktop/dictation/capture_input.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "desktop/whisper/testing/wav_file.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace capture_input_test {
namespace {

using namespace qv::dictation;

TEST(CaptureInput, RegroupsARecordingIntoTapSizedBuffersAndHandsOverTheLastShortOne) {
  qv::test::TempDir dir;
  // 10000 stereo frames, interleaved left and right.
  std::vector<int16_t> samples(2 * 10000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 16384);
  qv::test::write_wav(dir / "in.wav", 22050, 2, samples);
  // Set before the input is made and kept until the test ends, so that each call on the input sees
  // the same source.
  qv::test::ScopedEnv env("QUORVESSAN_WHISPER_AUDIO", "wav:" + (dir / "in.wav").string());

  auto input = make_capture_input();
  auto format = input->input_format();
  ASSERT_TRUE(format) << format.error().message();
  EXPECT_EQ(*format, (AudioFormat{22050, 2}));

  // Guards the list while the tap may be adding to it from another thread.
  std::mutex mutex;
  std::vector<SharedBuffer> heard;
  ASSERT_TRUE(input->install_tap(4096, *format, [&](SharedBuffer b) {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(b));
  }));
  EXPECT_FALSE(input->install_tap(4096, *format, [](SharedBuffer) {}));  // one tap on the input
  ASSERT_TRUE(input->start());
  EXPECT_TRUE(input->is_running());
  // The file ends after 10,000 frames: 4096, 4096 and the remaining 1808.
  qv::test::eventually([&] {
    std::lock_guard lock(mutex);
    return heard.size() == 3;
  });
  input->remove_tap();
  input->stop();
  EXPECT_FALSE(input->is_running());
  // Read without the lock, which relies on no delivery after stop.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0]->frame_length, 4096u);
  EXPECT_EQ(heard[1]->frame_length, 4096u);
  EXPECT_EQ(heard[2]->frame_length, 1808u);
  // Frame 8192 opens the last buffer: sample 16384 of the file, left channel.
  EXPECT_FLOAT_EQ(heard[2]->samples[0], static_cast<float>(16384 % 16384) / 32768.0f);
  // The ramp restarts at 0 exactly where this buffer opens, so the zero above would also match
  // silence; 3 / 32768 here does not.
  EXPECT_FLOAT_EQ(heard[2]->samples[3], static_cast<float>(16387 % 16384) / 32768.0f);
  // The second buffer opens at frame 4096, sample 8192, so its right channel holds 8193.
  EXPECT_FLOAT_EQ(heard[1]->samples[1], 8193.0f / 32768.0f);
}

TEST(CaptureInput, ASourceThatCannotBeOpenedFailsBothTheFormatAndTheStart) {
  qv::test::ScopedEnv env("QUORVESSAN_WHISPER_AUDIO", "wav:/nonexistent/x.wav");
  auto input = make_capture_input();
  auto format = input->input_format();
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().message(), "open wav");
  // Installing a tap does not depend on the source, so it succeeds with a format made up here.
  ASSERT_TRUE(input->install_tap(4096, AudioFormat{16000, 1}, [](SharedBuffer) {}));
  auto started = input->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "open wav");
  EXPECT_FALSE(input->is_running());
}

}  // namespace
}  // namespace capture_input_test
