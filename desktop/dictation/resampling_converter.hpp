#pragma once
// The Linux converter behind the buffer converter: any channel count down to mono (the mean of each
// frame), then the sample rate through a resampler. What a call produces beyond the output
// buffer's capacity (the resampler works in fixed blocks, so one call may finish more than its
// share) waits for the next call: nothing is dropped.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "desktop/dictation/buffer_converter.hpp"

namespace qv::dictation {

// Mono samples in, the output samples they complete out.
using RateStage = std::function<Result<std::vector<float>>(std::span<const float>)>;
// Builds the rate stage from one rate to another; none when the rates cannot be converted.
using RateStageFactory = std::function<Result<RateStage>(double input_rate, double output_rate)>;

// Converts to mono at any rate; refuses a target with more than one channel.
std::shared_ptr<ConverterFactory> make_resampling_converters(RateStageFactory stages);

}  // namespace qv::dictation
