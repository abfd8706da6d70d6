// The audio sources behind one setting, the chunk queue, and WAV reading.
#include <gtest/gtest.h>

#include "desktop/whisper/capture.hpp"
#include "desktop/whisper/driver.hpp"
#include "desktop/whisper/testing/wav_file.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::whisper {
namespace capture_test {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

TEST(Capture, AWavSourceDeliversTenMillisecondChunksAndThenCloses) {
  test::TempDir dir;
  std::vector<int16_t> samples;
  for (int i = 0; i < 44'100 / 100 * 3 + 7; ++i) {
    samples.push_back(-32'768);
    samples.push_back(16'384);
  }
  test::write_wav(dir / "s.wav", 44'100, 2, samples);
  ScopedEnv env("QUORVESSAN_WHISPER_AUDIO", "wav:" + (dir / "s.wav").string());
  auto mic = start_default_input_threaded(16);
  ASSERT_TRUE(mic) << mic.error().joined();
  EXPECT_EQ(mic->sample_rate(), 44'100u);
  EXPECT_EQ(mic->channels(), 2u);
  std::vector<size_t> sizes;
  for (;;) {
    auto next = mic->queue().take(5s);
    ASSERT_FALSE(std::holds_alternative<ChunkQueue::TimedOut>(next));
    if (std::holds_alternative<ChunkQueue::Closed>(next)) break;
    const auto& chunk = std::get<Chunk>(next);
    if (sizes.empty()) {
      EXPECT_FLOAT_EQ(chunk[0], -1.0f);
      EXPECT_FLOAT_EQ(chunk[1], 0.5f);
    }
    sizes.push_back(chunk.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{882, 882, 882, 14}));
}

TEST(Capture, AnUnknownSourceOrAMissingFileFailsToOpen) {
  {
    ScopedEnv env("QUORVESSAN_WHISPER_AUDIO", "speaker");
    auto mic = start_default_input_threaded(16);
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error().message(), "unknown QUORVESSAN_WHISPER_AUDIO value: speaker");
  }
  ScopedEnv env("QUORVESSAN_WHISPER_AUDIO", "wav:/nonexistent/x.wav");
  auto mic = start_default_input_threaded(16);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message(), "open wav");
}

TEST(Capture, TheDevicePathNamesWhatIsMissing) {
  ScopedEnv env("QUORVESSAN_WHISPER_AUDIO", std::nullopt);
  auto mic = start_default_input_threaded(16);
  if (mic) GTEST_SKIP() << "this machine has an input device";
  EXPECT_EQ(mic.error().message(), "no default input device available");
}

TEST(ChunkQueue, ADeviceNeverWaitsAndAFileSourceGivesUpWhenTheReaderGoes) {
  ChunkQueue queue(3);  // raised to the smallest capacity, 8
  EXPECT_EQ(queue.capacity(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(queue.offer(Chunk{float(i)}));
  EXPECT_FALSE(queue.offer(Chunk{9.0f}));  // full: dropped
  EXPECT_EQ(std::get<Chunk>(queue.take(1s)), Chunk{0.0f});
  EXPECT_TRUE(queue.offer(Chunk{10.0f}));
  std::thread sender([&] { EXPECT_FALSE(queue.send(Chunk{11.0f})); });
  queue.drop_reader();
  sender.join();
  EXPECT_FALSE(queue.offer(Chunk{12.0f}));
  queue.close();
  EXPECT_TRUE(std::holds_alternative<ChunkQueue::Closed>(queue.take(1s)));
}

TEST(LoadWav, SixteenKilohertzMonoComesBackAsItIs) {
  test::TempDir dir;
  test::write_wav(dir / "m.wav", 16'000, 1, {0, 16'384, -32'768, 3});
  auto same = load_wav_16k_mono((dir / "m.wav").string());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (std::vector<float>{0.0f, 0.5f, -1.0f, 3.0f / 32'768.0f}));
  // Another rate is resampled in whole 10 ms blocks: 45 ms at 8 kHz gives four blocks' worth.
  test::write_wav(dir / "low.wav", 8'000, 1, std::vector<int16_t>(360, 1'000));
  auto low = load_wav_16k_mono((dir / "low.wav").string());
  ASSERT_TRUE(low);
  EXPECT_GT(low->size(), 0u);
  EXPECT_LE(low->size(), 4u * 160u);
}

}  // namespace
}  // namespace capture_test
}  // namespace qv::whisper
