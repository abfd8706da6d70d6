#pragma once
// The listening engine: audio from the capture, resampled to 16 kHz mono, cut into utterances by an
// energy rule and transcribed again and again as an utterance grows ("volatile" events) and once
// more when it ends ("final").

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "desktop/whisper/capture.hpp"
#include "desktop/whisper/protocol.hpp"

namespace qv::whisper {

// One transcription pass over a whole 16 kHz buffer: a cleaned text, no text, or an error.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual Result<std::optional<std::string>> transcribe(std::span<const float> samples) = 0;
};

// whisper.cpp with the model at `model_path`. Errors "load whisper model", "create whisper state".
Result<std::unique_ptr<Transcriber>> load_transcriber(const std::string& model_path);

// What a listening session is made of; tests hand in a scripted transcriber, their own audio and
// their own clock. The clock is read once as listening starts and once as each chunk arrives.
struct ListenParts {
  std::function<Result<std::unique_ptr<Transcriber>>()> load;
  std::function<Result<ThreadedMic>(size_t capacity)> open_input;
  std::function<void(const Event&)> emit;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Loads, opens the input, writes {"type":"state","value":"listening"} and listens until `running`
// is cleared or the input ends; then a last final pass over a pending utterance and
// {"type":"state","value":"stopped"}. On an error it returns at once and writes neither. Error
// messages: "load whisper model", "create whisper state", "open microphone", "build 16 kHz
// resampler", "whisper full", "segment text".
Status listen(const std::atomic<bool>& running, ListenParts parts);

// The session the program runs: whisper.cpp, the configured audio source, `emit` on stdout.
Status listen(const std::atomic<bool>& running, const std::string& model_path);

// One pass over `samples` with a freshly loaded model (file test mode).
Result<std::optional<std::string>> transcribe_once(const std::string& model_path,
                                                   std::span<const float> samples);

}  // namespace qv::whisper
