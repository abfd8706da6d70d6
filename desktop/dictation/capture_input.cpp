/*
 * Takes sample chunks from the microphone's queue on a pump thread, joins them in one pending run
 * and cuts that into buffers of the tap's size. The caller installs a tap with the format
 * `input_format` reported, then calls `start`, which hands the thread its own copy of the tap. The
 * microphone is opened by whichever of `input_format` and `start` comes first. `stop` joins the
 * pump before it releases the microphone, so the two never overlap.
 */
#include "desktop/dictation/capture_input.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/whisper/capture.hpp"

namespace qv::dictation {

namespace {

using namespace std::chrono_literals;

// Chunks the capture may queue while the pump is busy handing a buffer to the tap.
constexpr size_t kQueueChunks = 16;

class CaptureInput : public AudioEngine {
 public:
  ~CaptureInput() override { stop(); }

  Result<AudioFormat> input_format() override {
    if (Status opened = open(); !opened) return tl::unexpected(opened.error());
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): open() answered ok, so it holds the microphone.
    return AudioFormat{static_cast<double>(mic_->sample_rate()), mic_->channels()};
  }

  Status install_tap(uint32_t frames, const AudioFormat& format, TapBlock block) override {
    if (tap_) return fail("the input already has a tap");
    // Zero frames or channels would make the pump's block size 0, and its delivery loop would
    // never end.
    if (frames == 0 || format.channels == 0) return fail("a tap needs a buffer size and channels");
    tap_ = std::move(block);
    tap_frames_ = frames;
    tap_format_ = format;
    return {};
  }
  void remove_tap() override { tap_ = nullptr; }
  bool has_tap() const override { return static_cast<bool>(tap_); }
  void prepare() override {}

  Status start() override {
    if (running_) return {};
    // `stop` lets the microphone go, so a restart opens it anew and the tap's format is checked
    // against the newly opened source.
    if (Status opened = open(); !opened) return opened;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): open() answered ok, so it holds the microphone.
    if (AudioFormat{static_cast<double>(mic_->sample_rate()), mic_->channels()} != tap_format_)
      return fail("the tap's format differs from the input's");
    // Raised before the thread exists: a pump that found it still false would return without
    // reading anything.
    pumping_ = true;
    try {
      pump_ = std::thread([this, tap = tap_] { pump(tap); });
    } catch (const std::system_error& e) {
      pumping_ = false;
      return fail("spawn capture thread: {}", e.what());
    }
    running_ = true;
    return {};
  }

  bool is_running() const override { return running_; }

  // The join waits out at most one 50 ms take and any delivery under way; samples short of a full
  // block are dropped. It also closes a source that `input_format` opened but `start` never used.
  void stop() override {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
    mic_.reset();
    running_ = false;
  }

 private:
  Status open() {
    if (mic_) return {};
    auto mic = whisper::start_default_input_threaded(kQueueChunks);
    if (!mic) return tl::unexpected(std::move(mic.error()));
    mic_.emplace(std::move(*mic));
    return {};
  }

  void deliver(const TapBlock& tap, const float* samples, uint32_t frames) {
    auto buffer = PcmBuffer::create(tap_format_, frames);
    if (!buffer) return;
    std::copy_n(samples, static_cast<size_t>(frames) * tap_format_.channels, buffer->samples.begin());
    buffer->frame_length = frames;
    if (tap) tap(std::move(buffer));
  }

  void pump(const TapBlock& tap) {
    // Counted in samples, not frames: 4096 frames of stereo make a block of 8192 floats.
    const size_t block = static_cast<size_t>(tap_frames_) * tap_format_.channels;
    std::vector<float> pending;
    while (pumping_) {
      // stop() joins the pump before it lets the microphone go.
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
      auto next = mic_->queue().take(50ms);
      // The timeout exists so that `pumping_` is looked at again even while no audio arrives.
      if (std::holds_alternative<whisper::ChunkQueue::TimedOut>(next)) continue;
      if (std::holds_alternative<whisper::ChunkQueue::Closed>(next)) {
        if (const auto frames = pending.size() / tap_format_.channels; frames > 0)
          deliver(tap, pending.data(), static_cast<uint32_t>(frames));
        return;
      }
      const auto& chunk = std::get<whisper::Chunk>(next);
      pending.insert(pending.end(), chunk.begin(), chunk.end());
      size_t used = 0;
      // With a block of 8192 and 20000 samples pending, two buffers go out, `used` ends at 16384
      // and 3616 samples wait for the next chunk. Erasing once after the loop moves that remainder
      // only once.
      for (; pending.size() - used >= block; used += block) deliver(tap, pending.data() + used, tap_frames_);
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(used));
    }
  }

  std::optional<whisper::ThreadedMic> mic_;
  TapBlock tap_;
  uint32_t tap_frames_ = 0;
  AudioFormat tap_format_;
  bool running_ = false;
  std::atomic<bool> pumping_{false};
  std::thread pump_;
};

}  // namespace

std::shared_ptr<AudioEngine> make_capture_input() {
  return std::make_shared<CaptureInput>();
}

}  // namespace qv::dictation
