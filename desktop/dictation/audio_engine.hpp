#pragma once
// What the dictation engine needs of the audio system: microphone access and an input whose tap
// delivers fixed-size buffers in the device's format on a capture thread.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "desktop/dictation/audio_buffer.hpp"

namespace qv::dictation {

// Called on the capture thread with each captured buffer.
using TapBlock = std::function<void(SharedBuffer)>;

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // The format the input delivers audio in.
  virtual Result<AudioFormat> input_format() = 0;
  // Fails when a tap is already installed: the input carries at most one.
  virtual Status install_tap(uint32_t buffer_frames, const AudioFormat& format, TapBlock block) = 0;
  virtual void remove_tap() = 0;
  virtual bool has_tap() const = 0;
  virtual void prepare() = 0;
  virtual Status start() = 0;
  virtual bool is_running() const = 0;
  // Stops capture; no tap call is running or follows once it returns.
  virtual void stop() = 0;
};

class MicrophoneAccess {
 public:
  virtual ~MicrophoneAccess() = default;
  virtual boost::asio::awaitable<bool> request_access() = 0;
};

}  // namespace qv::dictation
