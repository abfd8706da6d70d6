/*
 * Brings interleaved float audio of any channel count down to mono at a target rate. The factory
 * gives each converter a rate stage, a plain copy when both rates agree, and refuses with a null
 * pointer. A conversion pulls input until none is handed over, averages the channels of each
 * frame, runs the stage and queues what comes out. The queue outlives the call, so samples beyond
 * one output buffer leave with the next.
 */
#include "desktop/dictation/resampling_converter.hpp"

#include <algorithm>

namespace qv::dictation {

namespace {

class ResamplingConverter : public AudioConverter {
 public:
  ResamplingConverter(AudioFormat in, AudioFormat out, RateStage stage)
      : in_(in), out_(out), stage_(std::move(stage)) {}
  const AudioFormat& input_format() const override { return in_; }
  const AudioFormat& output_format() const override { return out_; }

  ConverterStatus convert(PcmBuffer& out, const InputBlock& input,
                          std::optional<std::string>& error_text) override {
    for (;;) {
      InputStatus status = InputStatus::no_data_now;
      auto buffer = input(status);
      // End of stream is treated like no data for now: both leave the loop and hand out what is
      // queued.
      if (status != InputStatus::have_data || !buffer) break;
      if (buffer->format != in_) {
        error_text = "input buffer is not in the converter's input format";
        return ConverterStatus::error;
      }
      const size_t channels = in_.channels;
      std::vector<float> mono(buffer->frame_length);
      for (size_t f = 0; f < mono.size(); ++f) {
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += buffer->samples[f * channels + c];
        mono[f] = sum / static_cast<float>(channels);
      }
      auto produced = stage_(mono);
      // A failure returns before the output buffer is touched; samples queued earlier stay queued
      // for a later call.
      if (!produced) {
        error_text = produced.error().message();
        return ConverterStatus::error;
      }
      backlog_.insert(backlog_.end(), produced->begin(), produced->end());
    }
    // With 1500 samples queued and a capacity of 1366, 1366 go out and 134 stay at the front. An
    // empty queue gives a frame length of 0 and input_ran_dry.
    const size_t n = std::min<size_t>(backlog_.size(), out.frame_capacity);
    std::copy_n(backlog_.begin(), n, out.samples.begin());
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<ptrdiff_t>(n));
    out.frame_length = static_cast<uint32_t>(n);
    return n > 0 ? ConverterStatus::have_data : ConverterStatus::input_ran_dry;
  }

 private:
  AudioFormat in_, out_;
  RateStage stage_;
  std::vector<float> backlog_;
};

class ResamplingConverters : public ConverterFactory {
 public:
  explicit ResamplingConverters(RateStageFactory stages) : stages_(std::move(stages)) {}
  std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) override {
    // A source without channels is refused because the mean divides by the channel count.
    if (to.channels != 1 || from.channels == 0) return nullptr;
    RateStage stage = [](std::span<const float> s) -> Result<std::vector<float>> {
      return std::vector<float>(s.begin(), s.end());
    };
    if (from.sample_rate != to.sample_rate) {
      auto built = stages_(from.sample_rate, to.sample_rate);
      if (!built) return nullptr;
      stage = std::move(*built);
    }
    return std::make_unique<ResamplingConverter>(from, to, std::move(stage));
  }

 private:
  RateStageFactory stages_;
};

}  // namespace

std::shared_ptr<ConverterFactory> make_resampling_converters(RateStageFactory stages) {
  return std::make_shared<ResamplingConverters>(std::move(stages));
}

}  // namespace qv::dictation
