#pragma once
// The one dictation engine of the process: `start` turns dictation on (microphone access, the
// transcriber and analyzer with their model assets, capture), `stop` turns it off and lets the
// analyzer finish what it was given. Neither fails towards its caller: every failure becomes an
// event. Everything here runs on the main executor, one job at a time; only the capture tap runs on
// the audio system's thread, touching only what it was handed when it was installed.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "desktop/dictation/audio_engine.hpp"
#include "desktop/dictation/buffer_converter.hpp"
#include "desktop/dictation/output.hpp"
#include "desktop/dictation/speech_framework.hpp"

namespace qv::dictation {

// The backends one engine works with.
struct Platform {
  std::shared_ptr<SpeechFramework> speech;
  std::shared_ptr<AudioEngine> audio;
  std::shared_ptr<MicrophoneAccess> microphone;
  std::shared_ptr<ConverterFactory> converters;
};

// The engine's own error texts.
inline constexpr const char* kNoCompatibleFormat = "no compatible audio format";
inline constexpr const char* kCaptureBeforeAnalyzer = "capture started before analyzer was ready";

class DictationEngine {
 public:
  DictationEngine(boost::asio::any_io_executor main, Platform platform, const Output& output);

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();

  bool running() const { return running_; }

 private:
  boost::asio::awaitable<bool> ensure_permissions();
  boost::asio::awaitable<Status> set_up_transcriber();
  boost::asio::awaitable<Status> ensure_model(std::shared_ptr<SpeechTranscriber> transcriber);
  Status start_audio_capture();

  boost::asio::any_io_executor main_;
  Platform platform_;
  const Output& output_;

  std::shared_ptr<AudioEngine> audio_engine_;
  std::shared_ptr<BufferConverter> converter_;
  std::shared_ptr<SpeechTranscriber> transcriber_;
  std::shared_ptr<SpeechAnalyzer> analyzer_;
  std::shared_ptr<AnalyzerInputStream> input_builder_;
  // The result reader: closing its sequence ends it once it has written what is queued; `finished`
  // receives a value when it has ended.
  struct ReaderTask {
    std::shared_ptr<ResultSequence> results;
    std::shared_ptr<Mailbox<bool>> finished;
  };
  std::optional<ReaderTask> recognizer_task_;
  std::optional<AudioFormat> analyzer_format_;
  bool running_ = false;
  bool analyzer_started_ = false;
  const std::string preferred_locale_ = "en-US";
};

}  // namespace qv::dictation
