#include "desktop/dictation/whisper_speech.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "common/run_blocking.hpp"
#include "desktop/whisper/listen.hpp"
#include "desktop/whisper/model_cache.hpp"

namespace qv::dictation {

namespace asio = boost::asio;

namespace {

using Transcriber = std::unique_ptr<whisper::Transcriber>;

// The analyzer's thread: the listening engine of quorvessan-whisper over the analyzer's input, its
// interim and final texts going into the result sequence. It ends when the input is finished and
// drained (after the last final pass), or at the first failed pass, which fails the sequence.
void analyse(std::shared_ptr<Transcriber> transcriber, std::shared_ptr<AnalyzerInputStream> input,
             std::shared_ptr<ResultSequence> results) {
  auto queue = std::make_shared<whisper::ChunkQueue>(16);
  // The input never blocks its producer; this thread moves it into the engine's bounded queue,
  // waiting for room, so nothing is dropped. After a failure it keeps reading and drops what it reads.
  try {
    std::thread([input, queue] {
      bool taken = true;
      while (auto buffer = input->pop()) {
        const auto& b = **buffer;
        if (taken)
          taken = queue->send(
              whisper::Chunk(b.samples.begin(), b.samples.begin() + b.frame_length * b.format.channels));
      }
      queue->close();
    }).detach();
  } catch (const std::system_error& e) {
    results->post(Error(fmt::format("spawn analyzer input thread: {}", e.what())));
    return;
  }

  whisper::ListenParts parts;
  parts.load = [transcriber]() -> Result<Transcriber> { return std::move(*transcriber); };
  parts.open_input = [queue](size_t) -> Result<whisper::ThreadedMic> {
    return whisper::ThreadedMic(queue, static_cast<uint32_t>(kSpeechFormat.sample_rate), 1, [] {});
  };
  parts.emit = [results](const whisper::Event& event) {
    const auto type = event.find("type");
    const auto text = event.find("text");
    if (type == event.end() || text == event.end()) return;  // the listening and stopped states
    results->post(SpeechResult{text->second, type->second == "final"});
  };
  parts.now = [] { return std::chrono::steady_clock::now(); };
  const std::atomic<bool> running{true};
  if (Status listened = whisper::listen(running, std::move(parts)); !listened)
    results->post(std::move(listened.error()));
}

class WhisperAnalyzer : public SpeechAnalyzer {
 public:
  WhisperAnalyzer(asio::any_io_executor main, asio::thread_pool& blocking,
                  std::shared_ptr<SpeechTranscriber> transcriber)
      : main_(main), blocking_(blocking), transcriber_(std::move(transcriber)) {}

  asio::awaitable<Status> start(std::shared_ptr<AnalyzerInputStream> input) override {
    auto path = speech::model_path();
    if (!path) co_return tl::unexpected(std::move(path.error()));
    // Loaded here, so a model that does not load fails the start.
    auto load = [file = path->string()]() -> Result<std::shared_ptr<Transcriber>> {
      auto transcriber = whisper::load_transcriber(file);
      if (!transcriber) return tl::unexpected(std::move(transcriber.error()));
      return std::make_shared<Transcriber>(std::move(*transcriber));
    };
    auto transcriber = co_await run_blocking(blocking_, std::move(load));
    if (!transcriber) co_return tl::unexpected(std::move(transcriber.error()));
    done_ = std::make_shared<Mailbox<bool>>(main_);
    // The thread holds all it uses; nothing waits for it but the finalisation.
    try {
      std::thread([transcriber = std::move(*transcriber), input = std::move(input),
                   results = transcriber_->results(), done = done_] {
        analyse(transcriber, input, results);
        done->post(true);
      }).detach();
    } catch (const std::system_error& e) {
      done_.reset();
      co_return fail("spawn analyzer thread: {}", e.what());
    }
    co_return Status{};
  }

  asio::awaitable<Status> finalize_and_finish_through_end_of_input() override {
    if (done_) (void)co_await done_->receive();
    transcriber_->results()->close();
    co_return Status{};
  }

 private:
  asio::any_io_executor main_;
  asio::thread_pool& blocking_;
  std::shared_ptr<SpeechTranscriber> transcriber_;
  std::shared_ptr<Mailbox<bool>> done_;
};

// Installing the one asset is downloading the model file into the cache.
class ModelDownload : public AssetInstallationRequest {
 public:
  explicit ModelDownload(asio::thread_pool& blocking) : blocking_(blocking) {}
  asio::awaitable<Status> download_and_install() override {
    auto download = []() -> Status {
      auto path = speech::ensure_model({});
      if (!path) return tl::unexpected(std::move(path.error()));
      return {};
    };
    co_return co_await run_blocking(blocking_, std::move(download));
  }

 private:
  asio::thread_pool& blocking_;
};

class WhisperSpeech : public SpeechFramework {
 public:
  WhisperSpeech(asio::any_io_executor main, asio::thread_pool& blocking) : main_(main), blocking_(blocking) {}

  std::shared_ptr<SpeechTranscriber> make_transcriber(const std::string& locale) override {
    return std::make_shared<SpeechTranscriber>(locale, std::make_shared<ResultSequence>(main_));
  }
  std::shared_ptr<SpeechAnalyzer> make_analyzer(std::shared_ptr<SpeechTranscriber> transcriber) override {
    return std::make_shared<WhisperAnalyzer>(main_, blocking_, std::move(transcriber));
  }
  asio::awaitable<std::optional<AudioFormat>> best_available_audio_format(
      std::shared_ptr<SpeechTranscriber>) override {
    co_return kSpeechFormat;
  }
  asio::awaitable<Result<std::unique_ptr<AssetInstallationRequest>>> asset_installation_request(
      std::shared_ptr<SpeechTranscriber>) override {
    auto path = speech::model_path();
    if (!path) co_return tl::unexpected(std::move(path.error()));
    std::error_code ec;
    // The same test the download makes: a non-empty file is the installed model.
    const bool installed =
        std::filesystem::is_regular_file(*path, ec) && std::filesystem::file_size(*path, ec) > 0 && !ec;
    std::unique_ptr<AssetInstallationRequest> request;
    if (!installed) request = std::make_unique<ModelDownload>(blocking_);
    co_return request;
  }
  // Nothing limits how many locales a process may use here; a reservation is remembered for the
  // life of the process.
  asio::awaitable<std::vector<std::string>> reserved_locales() override { co_return reserved_; }
  asio::awaitable<Result<bool>> reserve(std::string locale) override {
    reserved_.push_back(std::move(locale));
    co_return true;
  }

 private:
  asio::any_io_executor main_;
  asio::thread_pool& blocking_;
  std::vector<std::string> reserved_;
};

}  // namespace

std::shared_ptr<SpeechFramework> make_whisper_speech(asio::any_io_executor main,
                                                     asio::thread_pool& blocking) {
  return std::make_shared<WhisperSpeech>(main, blocking);
}

}  // namespace qv::dictation
