#include "desktop/whisper/resampler.hpp"

#include <cmath>
#include <numbers>

namespace qv::whisper {

namespace {

constexpr int kTaps = 128;
constexpr int kOversampling = 128;
// An output at position x uses input samples floor(x) - kBefore … floor(x) + kAfter; one more on the
// right serves the interpolation towards the next whole position.
constexpr int kBefore = kTaps / 2 - 1;
constexpr int kAfter = kTaps / 2;

double blackman_harris(double u) {
  const double a = 2.0 * std::numbers::pi * u;
  return 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
}

}  // namespace

Result<Resampler> Resampler::create(uint32_t input_rate, uint32_t output_rate, size_t chunk) {
  if (input_rate == 0 || output_rate == 0 || chunk == 0) {
    Error e(fmt::format("invalid parameters: input rate {}, output rate {}, block {}", input_rate,
                        output_rate, chunk));
    e.context(fmt::format("failed to build the {} sinc resampler", "fixed-input"));
    return fail(std::move(e));
  }
  Resampler r;
  r.ratio_ = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  r.chunk_ = chunk;
  // Cutoff in cycles per input sample.
  const double cutoff = 0.5 * 0.95 * std::min(1.0, r.ratio_);
  r.kernels_.resize(static_cast<size_t>(kOversampling) * kTaps);
  for (int p = 0; p < kOversampling; ++p) {
    const double frac = static_cast<double>(p) / kOversampling;
    double sum = 0.0;
    std::vector<double> k(kTaps);
    for (int m = 0; m < kTaps; ++m) {
      const double t = frac + kBefore - m;  // distance from the input sample to the output position
      const double x = 2.0 * cutoff * t;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double w = blackman_harris((t + kTaps / 2.0) / kTaps);
      k[m] = 2.0 * cutoff * sinc * w * w;
      sum += k[m];
    }
    for (int m = 0; m < kTaps; ++m)
      r.kernels_[static_cast<size_t>(p) * kTaps + m] = static_cast<float>(k[m] / sum);
  }
  // Silence before the first sample, so the first output sits at the first input sample.
  r.window_.assign(kBefore, 0.0f);
  r.position_ = kBefore;
  return r;
}

std::vector<float> Resampler::push(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<float> out;
  size_t used = 0;
  while (pending_.size() - used >= chunk_) {
    process_block(std::span<const float>(pending_).subspan(used, chunk_), out);
    used += chunk_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

void Resampler::process_block(std::span<const float> block, std::vector<float>& out) {
  window_.insert(window_.end(), block.begin(), block.end());
  const double step = 1.0 / ratio_;
  const auto dot = [&](size_t first, int row) {
    const float* k = &kernels_[static_cast<size_t>(row) * kTaps];
    const float* x = &window_[first];
    float acc = 0.0f;
    for (int m = 0; m < kTaps; ++m) acc += k[m] * x[m];
    return acc;
  };
  while (true) {
    const auto whole = static_cast<size_t>(std::floor(position_));
    if (whole + kAfter + 1 >= window_.size()) break;
    const double offset = (position_ - static_cast<double>(whole)) * kOversampling;
    const int row = static_cast<int>(offset);
    const float weight = static_cast<float>(offset - row);
    const size_t first = whole - kBefore;
    const float a = dot(first, row);
    // The offset after the last tabulated one is offset 0 one input sample further on.
    const float b = row + 1 < kOversampling ? dot(first, row + 1) : dot(first + 1, 0);
    out.push_back(a + (b - a) * weight);
    position_ += step;
  }
  const auto keep_from = static_cast<size_t>(std::floor(position_)) - kBefore;
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(keep_from));
  position_ -= static_cast<double>(keep_from);
}

}  // namespace qv::whisper
