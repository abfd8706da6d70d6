#pragma once
// What the dictation engine needs of a speech recognition framework: a transcriber whose results
// arrive as a sequence, an analyzer that consumes an audio input stream, the model asset inventory
// and locale reservation. The program links the whisper backend; tests a scripted one.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "desktop/dictation/audio_buffer.hpp"
#include "desktop/dictation/mailbox.hpp"

namespace qv::dictation {

struct SpeechResult {
  std::string text;
  bool is_final = false;
};

// One element of a transcriber's result sequence: a result, or the sequence's failure (with the
// error's description). The end of the sequence is the mailbox closing.
using ResultItem = std::variant<SpeechResult, Error>;
using ResultSequence = Mailbox<ResultItem>;

// The audio input of one analysis: unbounded, nothing dropped or merged, yielding never waits and
// works from any thread; after `finish` a yield has no effect.
class AnalyzerInputStream {
 public:
  void yield(SharedBuffer buffer);
  void finish();
  // Blocks until a buffer is there; none once the stream is finished and drained.
  std::optional<SharedBuffer> pop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SharedBuffer> buffers_;
  bool finished_ = false;
};

// A transcription module for one locale. Its results come out of `results`, which the backend fills.
class SpeechTranscriber {
 public:
  SpeechTranscriber(std::string locale, std::shared_ptr<ResultSequence> results)
      : locale_(std::move(locale)), results_(std::move(results)) {}
  virtual ~SpeechTranscriber() = default;
  const std::string& locale() const { return locale_; }
  const std::shared_ptr<ResultSequence>& results() const { return results_; }

 private:
  std::string locale_;
  std::shared_ptr<ResultSequence> results_;
};

class SpeechAnalyzer {
 public:
  virtual ~SpeechAnalyzer() = default;
  // Takes the input stream and returns; consuming goes on afterwards.
  virtual boost::asio::awaitable<Status> start(std::shared_ptr<AnalyzerInputStream> input) = 0;
  // Analyses everything up to the end of the (finished) input, delivering the last results, then
  // closes the transcriber's result sequence.
  virtual boost::asio::awaitable<Status> finalize_and_finish_through_end_of_input() = 0;
};

class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  virtual boost::asio::awaitable<Status> download_and_install() = 0;
};

class SpeechFramework {
 public:
  virtual ~SpeechFramework() = default;
  virtual std::shared_ptr<SpeechTranscriber> make_transcriber(const std::string& locale) = 0;
  virtual std::shared_ptr<SpeechAnalyzer> make_analyzer(std::shared_ptr<SpeechTranscriber> transcriber) = 0;
  // The format the analyzer takes audio in; none when there is no compatible one.
  virtual boost::asio::awaitable<std::optional<AudioFormat>> best_available_audio_format(
      std::shared_ptr<SpeechTranscriber> transcriber) = 0;
  // What must be installed for the transcriber; none when everything is there.
  virtual boost::asio::awaitable<Result<std::unique_ptr<AssetInstallationRequest>>>
  asset_installation_request(std::shared_ptr<SpeechTranscriber> transcriber) = 0;
  virtual boost::asio::awaitable<std::vector<std::string>> reserved_locales() = 0;
  virtual boost::asio::awaitable<Result<bool>> reserve(std::string locale) = 0;
};

}  // namespace qv::dictation
