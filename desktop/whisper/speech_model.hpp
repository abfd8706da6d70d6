#pragma once
// The speech engine both dictation programs share: a whisper.cpp model loaded once and run over
// 16 kHz mono float samples. whisper.cpp stays out of this header.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::speech {

inline constexpr int kSampleRate = 16'000;

class SpeechModel {
 public:
  // Loads the model file on the CPU and makes one decoding state for it. Errors: "load whisper model"
  // (missing, damaged or not a model file), "create whisper state".
  static Result<std::unique_ptr<SpeechModel>> load(const std::string& path);
  ~SpeechModel();
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;

  // One full English pass (greedy, blank output suppressed, no context carried from earlier passes)
  // over the whole of `samples`. Answers the texts of the segments in order, exactly as whisper.cpp
  // gives them (they usually begin with a space); input under 100 ms gives no segments.
  // Errors: "whisper full" (no samples, or the pass failed), "segment text" (not valid UTF-8).
  // Not for two threads at once.
  Result<std::vector<std::string>> transcribe(std::span<const float> samples, int threads);

 private:
  struct Handles;
  explicit SpeechModel(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

// Threads for a pass: the processors this process may use, or 4 when that is unknown.
int transcription_threads();

// The segments joined as they are, trimmed of white space; none when that leaves nothing or the
// whole text is one of the model's non-speech markers, "(…)" or "[…]".
std::optional<std::string> clean_transcript(const std::vector<std::string>& segments);

}  // namespace qv::speech
