#pragma once
// The audio inputs of the Linux program: the default microphone through PortAudio, or, chosen by
// the setting QUORVESSAN_DICTATE_AUDIO, a recording played into the tap:
//   unset or "device"        the default input device
//   "wav:<path>"             a WAV file (any rate and channel count), as fast as it can be read
//   "sine:<hz>:<seconds>"    a generated tone, 48 kHz stereo
// A recording plays to its end: stopping waits until every buffer has reached the tap, so a test
// that starts and stops at once still hears all of it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "desktop/dictation/audio_engine.hpp"

namespace qv::dictation {

inline constexpr const char* kAudioSetting = "QUORVESSAN_DICTATE_AUDIO";

// The input the setting names (the environment's value, none when unset).
std::shared_ptr<AudioEngine> make_audio_engine(const std::optional<std::string>& setting);

// A recording's interleaved samples and their format.
struct Recording {
  AudioFormat format;
  std::vector<float> samples;
};
Result<Recording> load_wav(const std::string& path);
Recording sine_recording(double hz, double seconds);

// The tap bookkeeping every input shares: one tap at a time, its buffer size and format.
class TappedInput : public AudioEngine {
 public:
  Status install_tap(uint32_t frames, const AudioFormat& format, TapBlock block) override;
  void remove_tap() override { tap_ = nullptr; }
  bool has_tap() const override { return static_cast<bool>(tap_); }
  void prepare() override {}

 protected:
  TapBlock tap_;
  uint32_t tap_frames_ = 0;
  AudioFormat tap_format_;
};

// Plays a recording into the tap in buffers of the tap's size on a capture thread of its own.
std::shared_ptr<AudioEngine> make_replay_engine(Result<Recording> recording);
// The default input device through PortAudio; every failure is an error of `input_format` or
// `start` with PortAudio's text.
std::shared_ptr<AudioEngine> make_device_engine();

}  // namespace qv::dictation
