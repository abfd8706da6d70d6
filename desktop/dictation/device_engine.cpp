// The default microphone through PortAudio (ALSA underneath). A capture thread reads fixed-size
// buffers with blocking reads and hands each to the tap, so the tap never runs on PortAudio's
// real-time callback thread.
#include <portaudio.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/dictation/audio_sources.hpp"

namespace qv::dictation {

namespace {

// PortAudio is initialised once for the process and never terminated: the program ends by exiting.
Status initialise_portaudio() {
  static std::once_flag once;
  static PaError result = paNoError;
  std::call_once(once, [] { result = Pa_Initialize(); });
  if (result != paNoError) return fail("audio system unavailable: {}", Pa_GetErrorText(result));
  return {};
}

class DeviceEngine : public TappedInput {
 public:
  ~DeviceEngine() override { stop(); }

  Result<AudioFormat> input_format() override {
    if (Status ok = initialise_portaudio(); !ok) return tl::unexpected(ok.error());
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) return fail("no default input device available");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || info->maxInputChannels <= 0) return fail("no default input device available");
    // PortAudio knows no default channel count; mono or stereo is what a microphone offers.
    return AudioFormat{info->defaultSampleRate, static_cast<uint32_t>(std::min(info->maxInputChannels, 2))};
  }

  Status start() override {
    if (running_) return {};
    if (Status ok = initialise_portaudio(); !ok) return ok;
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) return fail("no default input device available");
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = static_cast<int>(tap_format_.channels);
    input.sampleFormat = paFloat32;
    input.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    PaError err = Pa_OpenStream(&stream_, &input, nullptr, tap_format_.sample_rate, tap_frames_, paClipOff, nullptr,
                                nullptr);
    if (err != paNoError) return fail("failed to open input stream: {}", Pa_GetErrorText(err));
    err = Pa_StartStream(stream_);
    if (err != paNoError) {
      Pa_CloseStream(stream_);
      stream_ = nullptr;
      return fail("failed to start input stream: {}", Pa_GetErrorText(err));
    }
    running_ = true;
    capturing_ = true;
    capture_ = std::thread([this, tap = tap_] { capture(tap); });
    return {};
  }

  bool is_running() const override { return running_; }

  void stop() override {
    capturing_ = false;
    if (capture_.joinable()) capture_.join();
    if (stream_) {
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
    running_ = false;
  }

 private:
  void capture(const TapBlock& tap) {
    while (capturing_) {
      auto buffer = PcmBuffer::create(tap_format_, tap_frames_);
      if (!buffer) return;
      const PaError err = Pa_ReadStream(stream_, buffer->samples.data(), tap_frames_);
      // An overflow lost some audio before this buffer; the buffer itself is good.
      if (err != paNoError && err != paInputOverflowed) return;
      buffer->frame_length = tap_frames_;
      if (tap) tap(std::move(buffer));
    }
  }

  PaStream* stream_ = nullptr;
  bool running_ = false;
  std::atomic<bool> capturing_{false};
  std::thread capture_;
};

}  // namespace

std::shared_ptr<AudioEngine> make_device_engine() { return std::make_shared<DeviceEngine>(); }

}  // namespace qv::dictation
