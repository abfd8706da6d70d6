#include "desktop/whisper/listen.hpp"

#include <cmath>

#include "desktop/whisper/resampler.hpp"
#include "desktop/whisper/speech_model.hpp"

namespace qv::whisper {

namespace {

using namespace std::chrono_literals;

constexpr size_t kQueueCapacity = 16;
constexpr float kSpeechRms = 0.012f;
constexpr size_t kShortest = 6'399;     // a buffer must be longer than this for a pass during speech
constexpr size_t kLongest = 287'999;    // a longer buffer is finished at once
constexpr size_t kEndSilence = 11'200;  // 0.7 s at 16 kHz
constexpr auto kInterimInterval = 900ms;
// How often the wait for audio looks at the running flag, so a stop never waits for a chunk that
// may not come (a device that went away).
constexpr auto kFlagCheck = 50ms;

class WhisperTranscriber : public Transcriber {
 public:
  explicit WhisperTranscriber(std::unique_ptr<speech::SpeechModel> model)
      : model_(std::move(model)), threads_(speech::transcription_threads()) {}

  Result<std::optional<std::string>> transcribe(std::span<const float> samples) override {
    auto segments = model_->transcribe(samples, threads_);
    if (!segments) return fail(std::move(segments.error()));
    return speech::clean_transcript(*segments);
  }

 private:
  std::unique_ptr<speech::SpeechModel> model_;
  int threads_;
};

float rms(std::span<const float> x) {
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  return std::sqrt(sum / static_cast<float>(x.size()));
}

}  // namespace

Result<std::unique_ptr<Transcriber>> load_transcriber(const std::string& model_path) {
  auto model = speech::SpeechModel::load(model_path);
  if (!model) return fail(std::move(model.error()));
  return std::unique_ptr<Transcriber>(new WhisperTranscriber(std::move(*model)));
}

Status listen(const std::atomic<bool>& running, ListenParts parts) {
  auto transcriber = parts.load();
  if (!transcriber) return fail(std::move(transcriber.error()));
  auto mic = parts.open_input(kQueueCapacity);
  if (!mic) return fail(std::move(mic.error()).context("open microphone"));
  auto resampler = Resampler::create(mic->sample_rate(), speech::kSampleRate,
                                     std::max<size_t>(mic->sample_rate() / 100, 1));
  if (!resampler) return fail(std::move(resampler.error()).context("build 16 kHz resampler"));
  parts.emit({{"type", "state"}, {"value", "listening"}});

  std::vector<float> buffer;
  size_t silence_run = 0;
  bool speech_seen = false;
  auto last_interim_time = parts.now();
  std::string last_interim_text;

  const auto final_pass = [&]() -> Status {
    auto text = (*transcriber)->transcribe(buffer);
    if (!text) return fail(std::move(text.error()));
    if (*text) parts.emit({{"text", **text}, {"type", "final"}});
    buffer.clear();
    last_interim_text.clear();
    silence_run = 0;
    speech_seen = false;
    return {};
  };
  // The time the current chunk arrived.
  auto now = last_interim_time;
  const auto interim_pass = [&]() -> Status {
    last_interim_time = now;
    auto text = (*transcriber)->transcribe(buffer);
    if (!text) return fail(std::move(text.error()));
    if (*text && **text != last_interim_text) {
      last_interim_text = **text;
      parts.emit({{"text", **text}, {"type", "volatile"}});
    }
    return {};
  };

  while (running.load()) {
    auto next = mic->queue().take(kFlagCheck);
    if (std::holds_alternative<ChunkQueue::TimedOut>(next)) continue;
    if (std::holds_alternative<ChunkQueue::Closed>(next)) break;
    now = parts.now();
    const auto mono = downmix_to_mono(std::get<Chunk>(next), mic->channels());
    const auto fresh = resampler->push(mono);
    if (fresh.empty()) continue;
    if (rms(fresh) >= kSpeechRms) {
      silence_run = 0;
      speech_seen = true;
    } else {
      silence_run += fresh.size();
    }
    buffer.insert(buffer.end(), fresh.begin(), fresh.end());
    const size_t length = buffer.size();
    Status step;
    if (speech_seen) {
      if (length <= kShortest) continue;
      if (length > kLongest || silence_run >= kEndSilence) {
        step = final_pass();
      } else if (now - last_interim_time >= kInterimInterval) {
        step = interim_pass();
      }
    } else if (length > kLongest) {
      step = final_pass();
    }
    if (!step) return step;
  }
  if (speech_seen && buffer.size() > kShortest) {
    if (auto last = final_pass(); !last) return last;
  }
  parts.emit({{"type", "state"}, {"value", "stopped"}});
  return {};
}

Status listen(const std::atomic<bool>& running, const std::string& model_path) {
  ListenParts parts;
  parts.load = [&] { return load_transcriber(model_path); };
  parts.open_input = start_default_input_threaded;
  parts.emit = [](const Event& e) { emit(e); };
  parts.now = [] { return std::chrono::steady_clock::now(); };
  return listen(running, std::move(parts));
}

Result<std::optional<std::string>> transcribe_once(const std::string& model_path,
                                                   std::span<const float> samples) {
  auto transcriber = load_transcriber(model_path);
  if (!transcriber) return fail(std::move(transcriber.error()));
  return (*transcriber)->transcribe(samples);
}

}  // namespace qv::whisper
