/*
 * Assembles the backends a dictation engine runs on and adapts the whisper resampler to the
 * converter's rate stage, refusing rates the resampler can't take as whole numbers.
 */
#include "desktop/dictation/linux_platform.hpp"

#include <cmath>

#include "desktop/dictation/capture_input.hpp"
#include "desktop/dictation/resampling_converter.hpp"
#include "desktop/dictation/whisper_speech.hpp"
#include "desktop/whisper/resampler.hpp"

namespace qv::dictation {

namespace {

class GrantedMicrophone : public MicrophoneAccess {
 public:
  boost::asio::awaitable<bool> request_access() override { co_return true; }
};

// The rates are cast to `uint32_t` later, which would silently cut 44100.5 to 44100. NaN fails the
// comparisons, and the upper bound keeps infinity and values too large for the cast out.
bool whole_rate(double rate) {
  return rate >= 1 && rate <= 1e6 && std::floor(rate) == rate;
}

// The resampler of quorvessan-whisper as the converter's rate stage, in blocks of 10 ms of input.
RateStageFactory resampler_stages() {
  return [](double input_rate, double output_rate) -> Result<RateStage> {
    if (!whole_rate(input_rate) || !whole_rate(output_rate))
      return fail("no resampler for {} Hz to {} Hz", input_rate, output_rate);
    // An input of 48000 Hz gives blocks of 480 samples; below 100 Hz the division yields 0, which
    // the lower limit raises to 1.
    const auto in = static_cast<uint32_t>(input_rate);
    auto resampler =
        whisper::Resampler::create(in, static_cast<uint32_t>(output_rate), std::max<size_t>(in / 100, 1));
    if (!resampler) return tl::unexpected(std::move(resampler.error()));
    // Held by shared pointer, so copies of the stage push into the same resampler.
    auto shared = std::make_shared<whisper::Resampler>(std::move(*resampler));
    return RateStage(
        [shared](std::span<const float> mono) -> Result<std::vector<float>> { return shared->push(mono); });
  };
}

}  // namespace

Platform make_linux_platform(boost::asio::any_io_executor main, boost::asio::thread_pool& blocking) {
  return Platform{make_whisper_speech(main, blocking), make_capture_input(),
                  std::make_shared<GrantedMicrophone>(), make_resampling_converters(resampler_stages())};
}

}  // namespace qv::dictation
