#pragma once
// PCM audio as the dictation program passes it around: interleaved 32-bit float samples with their
// format. Buffers are shared read-only once filled, so a buffer already in the wanted format travels
// on as the same object.

#include <cstdint>
#include <memory>
#include <vector>

namespace qv::dictation {

struct AudioFormat {
  double sample_rate = 0;  // hertz
  uint32_t channels = 0;
  bool operator==(const AudioFormat&) const = default;
};

// What the speech engine takes: 16 kHz mono.
inline constexpr AudioFormat kSpeechFormat{16000.0, 1};

struct PcmBuffer {
  AudioFormat format;
  uint32_t frame_capacity = 0;
  uint32_t frame_length = 0;
  std::vector<float> samples;  // frame_capacity * channels, the first frame_length frames valid

  // A zeroed buffer; none when the format has no channels or the samples would not fit in memory
  // a buffer may reasonably take.
  static std::shared_ptr<PcmBuffer> create(const AudioFormat& format, uint32_t frame_capacity);
};

using SharedBuffer = std::shared_ptr<const PcmBuffer>;

}  // namespace qv::dictation
