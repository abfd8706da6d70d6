#pragma once
// Mono audio to another sample rate with a band-limited windowed-sinc filter over fixed input
// blocks: 128 taps, cutoff 0.95 of the input Nyquist frequency (scaled by the ratio when
// down-sampling), a squared Blackman-Harris window, the kernel tabulated at 128 sub-sample offsets
// and interpolated linearly between the two nearest.

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace qv::whisper {

class Resampler {
 public:
  // Fails ("failed to build the fixed-input sinc resampler") for a zero rate or block.
  static Result<Resampler> create(uint32_t input_rate, uint32_t output_rate, size_t chunk);

  // Appends `samples` and processes every whole block of `chunk` samples they complete, answering
  // the output of those blocks (possibly nothing). Fewer than `chunk` samples stay pending; there is
  // no flush, so they and the filter's look-ahead are never output.
  std::vector<float> push(std::span<const float> samples);

  size_t pending() const { return pending_.size(); }
  double ratio() const { return ratio_; }

 private:
  Resampler() = default;
  void process_block(std::span<const float> block, std::vector<float>& out);

  double ratio_ = 1.0;
  size_t chunk_ = 0;
  std::vector<float> pending_;
  // kernels_[p * kTaps + m]: tap m at sub-sample offset p / kOversampling.
  std::vector<float> kernels_;
  // Input kept for the filter: from the first tap the next output needs, onwards.
  std::vector<float> window_;
  // Position of the next output sample, in input samples from the start of `window_`.
  double position_ = 0.0;
};

}  // namespace qv::whisper
