#include "desktop/dictation/buffer_converter.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace qv::dictation {

std::shared_ptr<PcmBuffer> PcmBuffer::create(const AudioFormat& format, uint32_t frame_capacity) {
  // A captured buffer is a few thousand frames; a quarter of a billion samples is no audio buffer.
  constexpr uint64_t kMostSamples = uint64_t{1} << 28;
  if (format.channels == 0) return nullptr;
  const uint64_t samples = uint64_t{frame_capacity} * format.channels;
  if (samples > kMostSamples) return nullptr;
  auto buffer = std::make_shared<PcmBuffer>();
  buffer->format = format;
  buffer->frame_capacity = frame_capacity;
  buffer->samples.assign(samples, 0.0f);
  return buffer;
}

std::string ConvertError::description() const {
  return fmt::format("The operation could not be completed. (qv::dictation::ConvertError error {}.)", code());
}

std::optional<uint32_t> output_capacity(uint32_t frames, double input_rate, double output_rate) {
  if (!(input_rate > 0) || !(output_rate > 0) || !std::isfinite(input_rate) || !std::isfinite(output_rate))
    return std::nullopt;
  const double frames_out = std::ceil(static_cast<double>(frames) * output_rate / input_rate);
  if (!(frames_out <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) return std::nullopt;
  return static_cast<uint32_t>(frames_out);
}

namespace {

// Hands the one source buffer over at the first request of a conversion and answers "no data now"
// afterwards. Never "end of stream": the converter's state runs on into the next captured buffer.
class OneShotInput {
 public:
  explicit OneShotInput(SharedBuffer source) : source_(std::move(source)) {}
  SharedBuffer next(InputStatus& status) {
    std::lock_guard lock(mutex_);
    if (consumed_) {
      status = InputStatus::no_data_now;
      return nullptr;
    }
    consumed_ = true;
    status = InputStatus::have_data;
    return source_;
  }

 private:
  std::mutex mutex_;
  bool consumed_ = false;
  SharedBuffer source_;
};

}  // namespace

tl::expected<SharedBuffer, ConvertError> BufferConverter::convert(const SharedBuffer& buffer,
                                                                  const AudioFormat& target) {
  using Kind = ConvertError::Kind;
  if (buffer->format == target) return buffer;
  // Rebuilt when either side changes: a converter kept for another input format would read the new
  // device's audio at the old rate (a microphone swapped between two sessions).
  if (!converter_ || converter_->output_format() != target || converter_->input_format() != buffer->format) {
    converter_ = factory_->make(buffer->format, target);
    if (!converter_) return tl::unexpected(ConvertError{Kind::failed_to_create_converter, std::nullopt});
  }
  const auto capacity = output_capacity(buffer->frame_length, converter_->input_format().sample_rate,
                                        converter_->output_format().sample_rate);
  std::shared_ptr<PcmBuffer> out;
  if (capacity) out = PcmBuffer::create(converter_->output_format(), *capacity);
  if (!out) return tl::unexpected(ConvertError{Kind::failed_to_create_conversion_buffer, std::nullopt});

  OneShotInput input(buffer);
  std::optional<std::string> error_text;
  const auto status = converter_->convert(
      *out, [&input](InputStatus& s) { return input.next(s); }, error_text);
  if (status == ConverterStatus::error)
    return tl::unexpected(ConvertError{Kind::conversion_failed, error_text});
  return SharedBuffer(std::move(out));
}

}  // namespace qv::dictation
