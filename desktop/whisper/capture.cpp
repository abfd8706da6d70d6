#include "desktop/whisper/capture.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <numbers>

#include <portaudio.h>
#include <sndfile.h>

#include "common/text.hpp"

namespace qv::whisper {

namespace {

using namespace std::chrono_literals;

// The stop line from the consumer to the capture thread.
struct StopLine {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  void stop() {
    std::lock_guard lock(m);
    stopped = true;
    cv.notify_all();
  }
  bool is_stopped() {
    std::lock_guard lock(m);
    return stopped;
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stopped; });
  }
  // True when stopped within `d`.
  bool wait_for(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, d, [&] { return stopped; });
  }
};

struct Opened {
  uint32_t sample_rate;
  uint16_t channels;
};

using Body = std::function<void(std::promise<Result<Opened>>&, ChunkQueue&, StopLine&)>;

Error device_error(const std::string& what, PaError err) {
  return Error(Pa_GetErrorText(err)).context(what);
}

int on_device_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
  auto* self = static_cast<std::pair<ChunkQueue*, uint16_t>*>(user);
  if (input) {
    const auto* samples = static_cast<const float*>(input);
    self->first->offer(Chunk(samples, samples + frames * self->second));
  }
  return paContinue;
}

void device_body(std::promise<Result<Opened>>& ready, ChunkQueue& queue, StopLine& stop) {
  if (const PaError err = Pa_Initialize(); err != paNoError) {
    ready.set_value(fail(device_error("no default input device available", err)));
    return;
  }
  struct Terminate {
    ~Terminate() { Pa_Terminate(); }
  } terminate;
  const PaDeviceIndex device = Pa_GetDefaultInputDevice();
  if (device == paNoDevice) {
    ready.set_value(fail("no default input device available"));
    return;
  }
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  if (!info || info->maxInputChannels <= 0 || info->defaultSampleRate <= 0) {
    ready.set_value(fail("failed to get default input config"));
    return;
  }
  // PortAudio converts whatever the device delivers to 32-bit float for us. More than two channels
  // only cost conversion: speech is mixed down to one anyway.
  const auto channels = static_cast<uint16_t>(std::min(info->maxInputChannels, 2));
  const auto rate = static_cast<uint32_t>(info->defaultSampleRate);
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = channels;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = info->defaultLowInputLatency;
  std::pair<ChunkQueue*, uint16_t> target{&queue, channels};
  PaStream* stream = nullptr;
  if (const PaError err = Pa_OpenStream(&stream, &params, nullptr, info->defaultSampleRate,
                                        paFramesPerBufferUnspecified, paNoFlag, on_device_block, &target);
      err != paNoError) {
    ready.set_value(fail(device_error("failed to build input stream", err)));
    return;
  }
  if (const PaError err = Pa_StartStream(stream); err != paNoError) {
    Pa_CloseStream(stream);
    ready.set_value(fail(device_error("failed to start input stream", err)));
    return;
  }
  ready.set_value(Opened{rate, channels});
  stop.wait();
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
  queue.close();
}

void wav_body(const std::string& path, std::promise<Result<Opened>>& ready, ChunkQueue& queue,
              StopLine& stop) {
  auto wav = read_wav(path);
  if (!wav) {
    ready.set_value(fail(std::move(wav.error())));
    return;
  }
  ready.set_value(Opened{wav->sample_rate, wav->channels});
  const size_t step = std::max<size_t>(wav->sample_rate / 100, 1) * wav->channels;
  for (size_t at = 0; at < wav->samples.size() && !stop.is_stopped(); at += step) {
    const size_t end = std::min(at + step, wav->samples.size());
    if (!queue.send(Chunk(wav->samples.begin() + static_cast<std::ptrdiff_t>(at),
                          wav->samples.begin() + static_cast<std::ptrdiff_t>(end)))) {
      break;
    }
  }
  queue.close();
}

void tone_body(std::promise<Result<Opened>>& ready, ChunkQueue& queue, StopLine& stop) {
  constexpr uint32_t kRate = 48'000;
  constexpr size_t kFrames = kRate / 100;
  ready.set_value(Opened{kRate, 2});
  auto next = std::chrono::steady_clock::now();
  for (uint64_t frame = 0;;) {
    Chunk chunk(kFrames * 2);
    for (size_t i = 0; i < kFrames; ++i, ++frame) {
      const auto v = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * frame / kRate));
      chunk[2 * i] = v;
      chunk[2 * i + 1] = v;
    }
    queue.offer(std::move(chunk));
    next += 10ms;
    if (stop.wait_for(next - std::chrono::steady_clock::now())) break;
  }
  queue.close();
}

Result<Body> source_from_setting() {
  const char* raw = std::getenv("QUORVESSAN_WHISPER_AUDIO");
  const std::string value = raw && is_valid_utf8(raw) ? raw : "";
  if (value.empty()) return Body(device_body);
  if (value == "tone") return Body(tone_body);
  if (value.starts_with("wav:")) {
    return Body([path = value.substr(4)](auto& ready, auto& queue, auto& stop) {
      wav_body(path, ready, queue, stop);
    });
  }
  return fail("unknown QUORVESSAN_WHISPER_AUDIO value: {}", value);
}

}  // namespace

bool ChunkQueue::offer(Chunk chunk) {
  std::unique_lock lock(m_, std::try_to_lock);
  // An audio callback must never wait, not even for the reader's brief hold of the lock.
  if (!lock.owns_lock() || closed_ || reader_gone_ || chunks_.size() >= capacity_) return false;
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
  return true;
}

bool ChunkQueue::send(Chunk chunk) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return reader_gone_ || closed_ || chunks_.size() < capacity_; });
  if (reader_gone_ || closed_) return false;
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
  return true;
}

void ChunkQueue::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  cv_.notify_all();
}

void ChunkQueue::drop_reader() {
  std::lock_guard lock(m_);
  reader_gone_ = true;
  chunks_.clear();
  cv_.notify_all();
}

std::variant<Chunk, ChunkQueue::Closed, ChunkQueue::TimedOut> ChunkQueue::take(
    std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, wait, [&] { return !chunks_.empty() || closed_; })) return TimedOut{};
  if (chunks_.empty()) return Closed{};
  Chunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  cv_.notify_all();
  return chunk;
}

ThreadedMic::ThreadedMic(std::shared_ptr<ChunkQueue> queue, uint32_t sample_rate, uint16_t channels,
                         std::function<void()> stop)
    : queue_(std::move(queue)), sample_rate_(sample_rate), channels_(channels), stop_(std::move(stop)) {}

ThreadedMic::ThreadedMic(ThreadedMic&& other) noexcept
    : queue_(std::move(other.queue_)),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_),
      stop_(std::exchange(other.stop_, nullptr)) {}

ThreadedMic::~ThreadedMic() {
  if (stop_) stop_();
  if (queue_) queue_->drop_reader();
}

Result<ThreadedMic> start_default_input_threaded(size_t capacity) {
  auto body = source_from_setting();
  if (!body) return fail(std::move(body.error()));
  auto queue = std::make_shared<ChunkQueue>(capacity);
  auto stop = std::make_shared<StopLine>();
  auto ready = std::make_shared<std::promise<Result<Opened>>>();
  auto answer = ready->get_future();
  try {
    std::thread([body = std::move(*body), queue, stop, ready] {
      pthread_setname_np(pthread_self(), "qv-world-mic");
      body(*ready, *queue, *stop);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("failed to spawn mic thread"));
  }
  Result<Opened> opened = [&]() -> Result<Opened> {
    try {
      return answer.get();
    } catch (const std::future_error& e) {
      return fail("mic thread died before reporting config: {}", e.what());
    }
  }();
  if (!opened) return fail(std::move(opened.error()));
  return ThreadedMic(queue, opened->sample_rate, opened->channels, [stop] { stop->stop(); });
}

std::vector<float> downmix_to_mono(std::span<const float> samples, uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> mono;
  mono.reserve(samples.size() / channels);
  for (size_t at = 0; at + channels <= samples.size(); at += channels) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) sum += samples[at + c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

Result<WavData> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return fail(Error(sf_strerror(nullptr)).context("open wav"));
  struct Close {
    SNDFILE* f;
    ~Close() { sf_close(f); }
  } closer{file};
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || info.channels <= 0 || info.samplerate <= 0) {
    return fail(Error("not a RIFF/WAVE file").context("open wav"));
  }
  WavData wav;
  wav.sample_rate = static_cast<uint32_t>(info.samplerate);
  wav.channels = static_cast<uint16_t>(info.channels);
  wav.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file, wav.samples.data(), info.frames);
  wav.samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * static_cast<size_t>(info.channels));
  return wav;
}

}  // namespace qv::whisper
