/*
 * Supplies the audio input that the setting names, either a device or a recording that a thread
 * plays into the tap. The order is install_tap, start, stop: start gives its thread a copy of the
 * tap, and stop joins that thread. A recording that cannot be loaded or a setting that cannot be
 * understood still yields an engine, whose input_format and start return the error.
 */
#include "desktop/dictation/audio_sources.hpp"

#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <thread>


namespace qv::dictation {

namespace {

class ReplayEngine : public TappedInput {
 public:
  explicit ReplayEngine(Result<Recording> recording) : recording_(std::move(recording)) {}
  // The player reads members of this object, so it is joined before they go; destroying a joinable
  // std::thread would also terminate the program.
  ~ReplayEngine() override { stop(); }

  Result<AudioFormat> input_format() override {
    if (!recording_) return tl::unexpected(recording_.error());
    return recording_->format;
  }
  Status start() override {
    if (!recording_) return tl::unexpected(recording_.error());
    // A repeated start must not reach the assignment below, because assigning over a joinable
    // thread terminates the program.
    if (running_) return {};
    // Buffers are delivered unconverted, so the formats must agree. Before any install_tap the tap
    // format is 0 Hz with 0 channels, which no loaded file or tone has, so start fails then too.
    if (tap_format_ != recording_->format) return fail("the tap's format differs from the recording's");
    running_ = true;
    player_ = std::thread([this, tap = tap_] { play(tap); });
    return {};
  }
  bool is_running() const override { return running_; }
  void stop() override {
    // Waits for the whole recording, so the tap must not call stop: it runs on the thread being
    // joined. Until this call running_ stays true, even after the last buffer.
    if (player_.joinable()) player_.join();
    running_ = false;
  }

 private:
  void play(const TapBlock& tap) {
    if (!tap) return;
    const auto& rec = *recording_;
    const size_t channels = rec.format.channels;
    const size_t total_frames = rec.samples.size() / channels;
    // install_tap refuses a size of 0, with which this loop would not advance. For 48000 frames
    // and a tap of 4096, eleven full buffers are followed by one of 2944.
    for (size_t frame = 0; frame < total_frames; frame += tap_frames_) {
      const auto frames = static_cast<uint32_t>(std::min<size_t>(tap_frames_, total_frames - frame));
      auto buffer = PcmBuffer::create(rec.format, frames);
      if (!buffer) return;
      std::copy_n(rec.samples.begin() + static_cast<ptrdiff_t>(frame * channels), frames * channels, buffer->samples.begin());
      buffer->frame_length = frames;
      tap(std::move(buffer));
    }
  }

  Result<Recording> recording_;
  bool running_ = false;
  std::thread player_;
};

}  // namespace

Status TappedInput::install_tap(uint32_t frames, const AudioFormat& format, TapBlock block) {
  if (tap_) return fail("the input already has a tap");
  if (frames == 0) return fail("a tap needs a buffer size");
  tap_ = std::move(block);
  tap_frames_ = frames;
  tap_format_ = format;
  return {};
}

Result<Recording> load_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // A failed open leaves no handle; with null, libsndfile gives the error of that open.
  if (!file) return fail("cannot read audio file {}: {}", path, sf_strerror(nullptr));
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    return fail("cannot read audio file {}: no audio in it", path);
  }
  Recording rec;
  rec.format = AudioFormat{static_cast<double>(info.samplerate), static_cast<uint32_t>(info.channels)};
  rec.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t read = sf_readf_float(file, rec.samples.data(), info.frames);
  sf_close(file);
  // A truncated file can yield fewer frames than its header promises, so the unread tail is cut
  // off; a negative count becomes zero.
  rec.samples.resize(static_cast<size_t>(std::max<sf_count_t>(read, 0)) * static_cast<size_t>(info.channels));
  return rec;
}

Recording sine_recording(double hz, double seconds) {
  constexpr double kRate = 48000;
  Recording rec{AudioFormat{kRate, 2}, {}};
  // A negative length gives an empty recording; half a second gives 24000 frames, or 48000
  // samples.
  const auto frames = static_cast<size_t>(std::max(0.0, seconds) * kRate);
  rec.samples.reserve(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    rec.samples.push_back(v);
    rec.samples.push_back(v);
  }
  return rec;
}

std::shared_ptr<AudioEngine> make_replay_engine(Result<Recording> recording) {
  return std::make_shared<ReplayEngine>(std::move(recording));
}

std::shared_ptr<AudioEngine> make_audio_engine(const std::optional<std::string>& setting) {
  if (!setting || setting->empty() || *setting == "device") return make_device_engine();
  if (setting->starts_with("wav:")) return make_replay_engine(load_wav(setting->substr(4)));
  if (setting->starts_with("sine:")) {
    const std::string spec = setting->substr(5);
    const auto colon = spec.find(':');
    if (colon != std::string::npos) {
      const std::string hz_text = spec.substr(0, colon);
      const std::string seconds_text = spec.substr(colon + 1);
      char* end_hz = nullptr;
      char* end_s = nullptr;
      // Both numbers must use up their whole text: sine:440:2 is accepted, while 440x stops at the
      // x and ends in the error below. Empty text also stops at its terminator, hence the separate
      // test for it.
      const double hz = std::strtod(hz_text.c_str(), &end_hz);
      const double seconds = std::strtod(seconds_text.c_str(), &end_s);
      // Ten minutes at most: the whole tone is made in memory.
      if (!hz_text.empty() && !seconds_text.empty() && *end_hz == '\0' && *end_s == '\0' && std::isfinite(hz) &&
          seconds >= 0 && seconds <= 600)
        return make_replay_engine(sine_recording(hz, seconds));
    }
  }
  return make_replay_engine(fail("unknown audio source in {}: {}", kAudioSetting, *setting));
}

}  // namespace qv::dictation
