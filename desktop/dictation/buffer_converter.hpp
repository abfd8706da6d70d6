#pragma once
// Converts each captured buffer into the format the speech analyzer takes, with one reusable
// streaming converter whose state carries over from buffer to buffer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "desktop/dictation/audio_buffer.hpp"

namespace qv::dictation {

// What an input source answers a converter that asks for more input.
enum class InputStatus { have_data = 0, no_data_now = 1, end_of_stream = 2 };
// What one conversion call answers.
enum class ConverterStatus { have_data = 0, input_ran_dry = 1, end_of_stream = 2, error = 3 };

// Called by a converter whenever it wants input: sets the status and answers a buffer with it
// (none unless the status is have_data).
using InputBlock = std::function<SharedBuffer(InputStatus& status)>;

// A streaming sample-rate and channel converter between two fixed formats.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  virtual const AudioFormat& input_format() const = 0;
  virtual const AudioFormat& output_format() const = 0;
  // Pulls input through `input` until it has none for now, writing into `out` (in the output format)
  // up to its capacity and setting its frame length. On `error`, `error_text` may say why.
  virtual ConverterStatus convert(PcmBuffer& out, const InputBlock& input,
                                  std::optional<std::string>& error_text) = 0;
};

class ConverterFactory {
 public:
  virtual ~ConverterFactory() = default;
  // None when the two formats cannot be converted.
  virtual std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) = 0;
};

struct ConvertError {
  enum class Kind {
    conversion_failed = 0,
    failed_to_create_converter = 1,
    failed_to_create_conversion_buffer = 2
  };
  Kind kind;
  // The converter's own error, for conversion_failed; not part of the description.
  std::optional<std::string> platform_error;

  int code() const { return static_cast<int>(kind); }
  // The generic description, built from the error type and its code.
  std::string description() const;
};

class BufferConverter {
 public:
  explicit BufferConverter(std::shared_ptr<ConverterFactory> factory) : factory_(std::move(factory)) {}

  // `buffer` in `target`: the same buffer when it already is; otherwise a new buffer that may hold
  // fewer frames than its capacity. Not for concurrent calls.
  tl::expected<SharedBuffer, ConvertError> convert(const SharedBuffer& buffer, const AudioFormat& target);

 private:
  std::shared_ptr<ConverterFactory> factory_;
  std::unique_ptr<AudioConverter> converter_;
};

// Frames the converted form of `frames` input frames may take: frames × output rate ÷ input rate,
// rounded up. None for a zero, negative or non-finite rate and for a count beyond 32 bits.
std::optional<uint32_t> output_capacity(uint32_t frames, double input_rate, double output_rate);

}  // namespace qv::dictation
