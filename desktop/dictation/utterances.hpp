#pragma once
// Cuts 16 kHz mono audio into utterances by its energy and transcribes each as it grows: interim
// passes while someone speaks (at most one per 0.9 s, only when the text changed), a final pass after
// 0.7 s of silence, past 18 s of audio, and for what is left at the end.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::dictation {

struct UtteranceText {
  std::string text;
  bool is_final = false;
};

// One pass over the samples: the cleaned text, or none when there is no speech in it.
using TranscribeFn = std::function<Result<std::optional<std::string>>(std::span<const float>)>;

class UtteranceCutter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit UtteranceCutter(Clock now = [] { return std::chrono::steady_clock::now(); });

  // Adds one chunk; answers a text when the chunk led to a pass that gave one to report. A failed
  // pass is the error.
  Result<std::optional<UtteranceText>> push(std::span<const float> chunk, const TranscribeFn& transcribe);
  // The end of the audio: a last final pass over an utterance long enough for one.
  Result<std::optional<UtteranceText>> finish(const TranscribeFn& transcribe);

 private:
  Result<std::optional<UtteranceText>> final_pass(const TranscribeFn& transcribe);

  Clock now_;
  std::vector<float> buffer_;
  size_t silence_run_ = 0;
  bool speech_seen_ = false;
  std::chrono::steady_clock::time_point last_interim_;
  std::string last_interim_text_;
};

}  // namespace qv::dictation
