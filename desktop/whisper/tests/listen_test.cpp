// Cutting audio into utterances, with a scripted transcriber, audio handed in chunk by chunk and a
// clock that moves 10 ms with every chunk.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/whisper/listen.hpp"
#include "testing/waits.hpp"

namespace qv::whisper {
namespace listen_test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate = 16'000;
constexpr size_t kChunk = 160;  // 10 ms

// Audio as (seconds, level) stretches: level 0 is silence, otherwise a 500 Hz square wave of that
// height.
std::vector<Chunk> audio(std::initializer_list<std::pair<double, float>> stretches) {
  std::vector<Chunk> chunks;
  for (auto [seconds, level] : stretches) {
    const auto n = static_cast<size_t>(seconds * 100.0 + 0.5);
    for (size_t i = 0; i < n; ++i) {
      Chunk c(kChunk);
      for (size_t j = 0; j < kChunk; ++j) c[j] = (j % 32 < 16 ? level : -level);
      chunks.push_back(std::move(c));
    }
  }
  return chunks;
}

class Scripted : public Transcriber {
 public:
  explicit Scripted(std::function<Result<std::optional<std::string>>(size_t call, size_t length)> script,
                    std::vector<size_t>& lengths)
      : script_(std::move(script)), lengths_(lengths) {}
  Result<std::optional<std::string>> transcribe(std::span<const float> samples) override {
    lengths_.push_back(samples.size());
    return script_(lengths_.size() - 1, samples.size());
  }

 private:
  std::function<Result<std::optional<std::string>>(size_t, size_t)> script_;
  std::vector<size_t>& lengths_;
};

struct Run {
  std::vector<std::string> events;  // event lines
  std::vector<size_t> pass_lengths;
  Status result;
};

Run run(std::vector<Chunk> chunks, std::function<Result<std::optional<std::string>>(size_t, size_t)> script) {
  Run r;
  std::atomic<bool> running{true};
  std::thread feeder;
  ListenParts parts;
  parts.load = [&]() -> Result<std::unique_ptr<Transcriber>> {
    return std::unique_ptr<Transcriber>(new Scripted(script, r.pass_lengths));
  };
  parts.open_input = [&](size_t capacity) -> Result<ThreadedMic> {
    auto queue = std::make_shared<ChunkQueue>(capacity);
    feeder = std::thread([queue, chunks = std::move(chunks)]() mutable {
      for (auto& c : chunks) {
        if (!queue->send(std::move(c))) return;
      }
      queue->close();
    });
    return ThreadedMic(queue, kRate, 1, [] {});
  };
  parts.emit = [&](const Event& e) { r.events.push_back(event_line(e)); };
  const auto start = std::chrono::steady_clock::time_point{};
  int ticks = 0;
  parts.now = [&] { return start + 10ms * ticks++; };
  r.result = listen(running, std::move(parts));
  if (feeder.joinable()) feeder.join();
  return r;
}

const std::string kListening = R"({"type":"state","value":"listening"})";
const std::string kStopped = R"({"type":"state","value":"stopped"})";
std::string final_event(const std::string& t) {
  return R"({"text":")" + t + R"(","type":"final"})";
}
std::string volatile_event(const std::string& t) {
  return R"({"text":")" + t + R"(","type":"volatile"})";
}

TEST(Listen, SilenceAloneIsPassedOnlyWhenTheBufferPassesEighteenSeconds) {
  auto r = run(audio({{18.5, 0.0f}}), [](size_t, size_t) { return std::optional<std::string>(); });
  ASSERT_TRUE(r.result) << r.result.error().joined();
  EXPECT_EQ(r.events, (std::vector<std::string>{kListening, kStopped}));
  ASSERT_EQ(r.pass_lengths.size(), 1u);
  EXPECT_GT(r.pass_lengths[0], 287'999u);
  EXPECT_LE(r.pass_lengths[0], 287'999u + kChunk);
}

TEST(Listen, SpeechThenSilenceGivesInterimsAndOneFinal) {
  // 1.95 s of speech, then a pause: interim passes 0.9 s apart (counted from the start of
  // listening; the second repeats the first and writes nothing), the final pass once 0.7 s of
  // silence has gathered.
  auto r =
      run(audio({{1.95, 0.2f}, {1.0, 0.0f}}), [](size_t call, size_t) -> Result<std::optional<std::string>> {
        const char* texts[] = {"hello", "hello", "hello world"};
        return std::optional<std::string>(texts[std::min<size_t>(call, 2)]);
      });
  ASSERT_TRUE(r.result) << r.result.error().joined();
  EXPECT_EQ(r.events, (std::vector<std::string>{kListening, volatile_event("hello"),
                                                final_event("hello world"), kStopped}));
  ASSERT_EQ(r.pass_lengths.size(), 3u);
  // The final pass covers the speech and the 0.7 s of silence that ended it (within a chunk).
  EXPECT_GE(r.pass_lengths[2], 31'200u + 11'200 - kChunk);
  EXPECT_LE(r.pass_lengths[2], 31'200u + 11'200 + kChunk);
}

TEST(Listen, ANewUtterancesFirstInterimIsWrittenEvenIfItRepeatsTheLastOne) {
  // Interims at 0.9 and 1.8 s, final after the pause; the last interim time stays at 1.8 s, so the
  // next utterance's first interim comes as soon as it is long enough, then one in its pause.
  std::vector<std::optional<std::string>> script{"a", "a", "done", "a", "a", "done"};
  auto r = run(audio({{1.9, 0.2f}, {0.8, 0.0f}, {1.0, 0.3f}, {0.8, 0.0f}}),
               [&](size_t call, size_t) -> Result<std::optional<std::string>> {
                 return script[std::min(call, script.size() - 1)];
               });
  ASSERT_TRUE(r.result) << r.result.error().joined();
  EXPECT_EQ(r.events, (std::vector<std::string>{kListening, volatile_event("a"), final_event("done"),
                                                volatile_event("a"), final_event("done"), kStopped}));
}

TEST(Listen, MarkersAndEmptyPassesWriteNothingButAFinalStillClears) {
  auto r = run(audio({{1.0, 0.2f}, {0.8, 0.0f}, {0.6, 0.2f}}),
               [](size_t, size_t) { return std::optional<std::string>(); });
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.events, (std::vector<std::string>{kListening, kStopped}));
  // Interim at 0.9 s, final after the pause; the next 0.6 s of speech gets an interim and its own
  // final pass when the audio ends, over a buffer that started empty at the first final.
  ASSERT_EQ(r.pass_lengths.size(), 4u);
  EXPECT_LE(r.pass_lengths[3], 11'200u + kChunk);
}

TEST(Listen, LongSpeechIsCutAtEighteenSeconds) {
  auto r = run(audio({{19.0, 0.2f}}), [](size_t, size_t length) -> Result<std::optional<std::string>> {
    return std::optional<std::string>(length > 287'999 ? "long" : "part");
  });
  ASSERT_TRUE(r.result);
  ASSERT_GE(r.events.size(), 4u);
  EXPECT_EQ(r.events[1], volatile_event("part"));
  const auto first_final = std::find(r.events.begin(), r.events.end(), final_event("long"));
  ASSERT_NE(first_final, r.events.end());
  // The next utterance starts at once and ends with the audio: its own final pass.
  EXPECT_EQ(r.events.back(), kStopped);
  EXPECT_EQ(r.events[r.events.size() - 2], final_event("part"));
}

TEST(Listen, TheEndOfAudioFinishesAnUtteranceOfAtLeastFourTenthsOfASecond) {
  auto pass = [](size_t, size_t) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("tail");
  };
  auto enough = run(audio({{0.5, 0.2f}}), pass);
  EXPECT_EQ(enough.events, (std::vector<std::string>{kListening, final_event("tail"), kStopped}));
  // 0.35 s of speech (fewer than 6,400 samples after the filter's look-ahead): no pass at all.
  auto short_one = run(audio({{0.35, 0.2f}}), pass);
  EXPECT_EQ(short_one.events, (std::vector<std::string>{kListening, kStopped}));
  EXPECT_TRUE(short_one.pass_lengths.empty());
  // Below the energy threshold is silence: nothing to finish.
  auto quiet = run(audio({{1.0, 0.011f}}), pass);
  EXPECT_EQ(quiet.events, (std::vector<std::string>{kListening, kStopped}));
}

TEST(Listen, AFailingPassEndsTheSessionWithoutAStoppedEvent) {
  auto r = run(audio({{2.0, 0.2f}}),
               [](size_t, size_t) -> Result<std::optional<std::string>> { return fail("whisper full"); });
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "whisper full");
  EXPECT_EQ(r.events, (std::vector<std::string>{kListening}));
}

TEST(Listen, LoadAndInputFailuresComeBeforeAnyEvent) {
  std::atomic<bool> running{true};
  std::vector<std::string> events;
  ListenParts parts;
  parts.emit = [&](const Event& e) { events.push_back(event_line(e)); };
  parts.now = [] { return std::chrono::steady_clock::now(); };
  parts.open_input = [](size_t) -> Result<ThreadedMic> { return fail("no default input device available"); };
  parts.load = []() -> Result<std::unique_ptr<Transcriber>> { return fail("load whisper model"); };
  auto load = listen(running, parts);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "load whisper model");

  std::vector<size_t> lengths;
  parts.load = [&]() -> Result<std::unique_ptr<Transcriber>> {
    return std::unique_ptr<Transcriber>(
        new Scripted([](size_t, size_t) { return std::optional<std::string>(); }, lengths));
  };
  auto input = listen(running, parts);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().chain(),
            (std::vector<std::string>{"open microphone", "no default input device available"}));
  EXPECT_TRUE(events.empty());
}

TEST(Listen, AStopEndsTheWaitEvenWhenNoAudioComes) {
  std::atomic<bool> running{true};
  std::atomic<bool> listening{false};
  std::vector<std::string> events;
  std::vector<size_t> lengths;
  auto queue = std::make_shared<ChunkQueue>(16);
  ListenParts parts;
  parts.emit = [&](const Event& e) {
    events.push_back(event_line(e));
    listening = true;
  };
  parts.now = [] { return std::chrono::steady_clock::now(); };
  parts.load = [&]() -> Result<std::unique_ptr<Transcriber>> {
    return std::unique_ptr<Transcriber>(
        new Scripted([](size_t, size_t) { return std::optional<std::string>(); }, lengths));
  };
  parts.open_input = [&](size_t) -> Result<ThreadedMic> { return ThreadedMic(queue, kRate, 1, [] {}); };
  // Stopped once it listens, with no audio ever coming.
  std::thread stopper([&] {
    qv::test::eventually([&] { return listening.load(); });
    running = false;
  });
  auto done = listen(running, parts);
  stopper.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(events, (std::vector<std::string>{kListening, kStopped}));
}

}  // namespace
}  // namespace listen_test
}  // namespace qv::whisper
