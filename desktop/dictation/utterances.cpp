#include "desktop/dictation/utterances.hpp"

#include <cmath>

namespace qv::dictation {

namespace {

constexpr float kSpeechRms = 0.012f;
constexpr size_t kShortest = 6'400;        // 0.4 s: no pass on less once speech was heard
constexpr size_t kLongest = 288'000;       // 18 s: a final pass however the speech goes on
constexpr size_t kEndSilence = 11'200;     // 0.7 s of silence ends an utterance
constexpr auto kInterimInterval = std::chrono::milliseconds(900);

}  // namespace

UtteranceCutter::UtteranceCutter(Clock now) : now_(std::move(now)), last_interim_(now_()) {}

Result<std::optional<UtteranceText>> UtteranceCutter::push(std::span<const float> chunk, const TranscribeFn& transcribe) {
  if (chunk.empty()) return std::nullopt;
  float sum = 0;
  for (float x : chunk) sum += x * x;
  const bool speech = std::sqrt(sum / static_cast<float>(chunk.size())) >= kSpeechRms;
  if (speech) {
    silence_run_ = 0;
    speech_seen_ = true;
  } else {
    silence_run_ += chunk.size();
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());

  const size_t length = buffer_.size();
  if (!speech_seen_) {
    if (length >= kLongest) return final_pass(transcribe);
    return std::nullopt;
  }
  if (length < kShortest) return std::nullopt;
  if (length >= kLongest || silence_run_ >= kEndSilence) return final_pass(transcribe);
  if (now_() - last_interim_ < kInterimInterval) return std::nullopt;

  last_interim_ = now_();
  auto text = transcribe(buffer_);
  if (!text) return tl::unexpected(std::move(text.error()));
  if (!*text || **text == last_interim_text_) return std::nullopt;
  last_interim_text_ = **text;
  return UtteranceText{**text, false};
}

Result<std::optional<UtteranceText>> UtteranceCutter::finish(const TranscribeFn& transcribe) {
  if (speech_seen_ && buffer_.size() >= kShortest) return final_pass(transcribe);
  return std::nullopt;
}

Result<std::optional<UtteranceText>> UtteranceCutter::final_pass(const TranscribeFn& transcribe) {
  auto text = transcribe(buffer_);
  buffer_.clear();
  last_interim_text_.clear();
  silence_run_ = 0;
  speech_seen_ = false;
  if (!text) return tl::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  return UtteranceText{**text, true};
}

}  // namespace qv::dictation
