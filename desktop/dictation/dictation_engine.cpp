#include "desktop/dictation/dictation_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qv::dictation {

namespace asio = boost::asio;

namespace {

constexpr uint32_t kTapFrames = 4096;

// Writes the transcriber's results as they come, each result its own event with its text as given.
// Ends at the end of the sequence (the stop closes it), or at its first failure.
asio::awaitable<void> read_results_body(std::shared_ptr<SpeechTranscriber> transcriber,
                                        const Output& output) {
  const auto results = transcriber->results();
  for (;;) {
    auto item = co_await results->receive();
    if (!item) co_return;
    if (auto* failure = std::get_if<Error>(&*item)) {
      output.emit({{"type", "error"}, {"message", "recognition stream error: " + failure->message()}});
      co_return;
    }
    const auto& result = std::get<SpeechResult>(*item);
    if (result.text.empty()) continue;
    output.emit({{"type", result.is_final ? "final" : "volatile"}, {"text", result.text}});
  }
}

asio::awaitable<void> read_results(std::shared_ptr<SpeechTranscriber> transcriber, const Output& output,
                                   std::shared_ptr<Mailbox<bool>> finished) {
  co_await read_results_body(std::move(transcriber), output);
  finished->post(true);
}

}  // namespace

void AnalyzerInputStream::yield(SharedBuffer buffer) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    buffers_.push_back(std::move(buffer));
  }
  ready_.notify_one();
}

void AnalyzerInputStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

std::optional<SharedBuffer> AnalyzerInputStream::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return finished_ || !buffers_.empty(); });
  if (buffers_.empty()) return std::nullopt;
  auto buffer = std::move(buffers_.front());
  buffers_.pop_front();
  return buffer;
}

DictationEngine::DictationEngine(asio::any_io_executor main, Platform platform, const Output& output)
    : main_(std::move(main)),
      platform_(std::move(platform)),
      output_(output),
      audio_engine_(platform_.audio),
      converter_(std::make_shared<BufferConverter>(platform_.converters)) {}

asio::awaitable<void> DictationEngine::start() {
  if (running_) co_return;
  if (!co_await ensure_permissions()) {
    output_.emit({{"type", "error"}, {"message", "microphone or speech permission denied"}});
    co_return;
  }
  Status started = co_await set_up_transcriber();
  if (started) started = start_audio_capture();
  if (!started) {
    output_.emit({{"type", "error"}, {"message", "start failed: " + started.error().message()}});
    co_await stop();
    co_return;
  }
  running_ = true;
  output_.emit({{"type", "state"}, {"value", "listening"}});
}

asio::awaitable<void> DictationEngine::stop() {
  if (!running_ && !analyzer_) co_return;
  // Capture ends before the input stream does, so no buffer is yielded into a finished stream.
  if (audio_engine_->is_running()) {
    audio_engine_->remove_tap();
    audio_engine_->stop();
  }
  if (input_builder_) {
    input_builder_->finish();
    input_builder_.reset();
  }
  if (analyzer_started_ && analyzer_) {
    // The result reader still runs meanwhile and writes what the analyzer delivers, the last final
    // result among it. A failure here changes nothing about stopping.
    auto analyzer = analyzer_;
    (void)co_await analyzer->finalize_and_finish_through_end_of_input();
  }
  if (recognizer_task_) {
    // The results delivered up to the end of the finalisation may still sit in the reader's queue:
    // they are written before the stopped state, and nothing delivered later is.
    auto task = std::move(*recognizer_task_);
    recognizer_task_.reset();
    task.results->close();
    (void)co_await task.finished->receive();
  }
  analyzer_.reset();
  transcriber_.reset();
  analyzer_started_ = false;
  running_ = false;
  output_.emit({{"type", "state"}, {"value", "stopped"}});
}

asio::awaitable<bool> DictationEngine::ensure_permissions() {
  const bool granted = co_await platform_.microphone->request_access();
  if (!granted) output_.log("microphone access not granted");
  co_return granted;
}

asio::awaitable<Status> DictationEngine::set_up_transcriber() {
  auto transcriber = platform_.speech->make_transcriber(preferred_locale_);
  transcriber_ = transcriber;
  analyzer_ = platform_.speech->make_analyzer(transcriber);
  auto analyzer = analyzer_;

  Status model = co_await ensure_model(transcriber);
  if (!model) co_return model;

  auto format = co_await platform_.speech->best_available_audio_format(transcriber);
  if (!format) co_return fail(kNoCompatibleFormat);
  analyzer_format_ = *format;

  // The reader waits before the analyzer starts, so no result is produced without a reader.
  auto finished = std::make_shared<Mailbox<bool>>(main_);
  recognizer_task_ = ReaderTask{transcriber->results(), finished};
  asio::co_spawn(main_, read_results(transcriber, output_, finished), asio::detached);

  auto input = std::make_shared<AnalyzerInputStream>();
  input_builder_ = input;
  Status analyzing = co_await analyzer->start(input);
  if (!analyzing) co_return analyzing;
  analyzer_started_ = true;
  co_return Status{};
}

asio::awaitable<Status> DictationEngine::ensure_model(std::shared_ptr<SpeechTranscriber> transcriber) {
  auto request = co_await platform_.speech->asset_installation_request(transcriber);
  if (!request) co_return tl::unexpected(std::move(request.error()));
  if (*request) {
    output_.emit({{"type", "model"}, {"status", "downloading"}});
    Status installed = co_await (*request)->download_and_install();
    if (!installed) co_return installed;
  }
  const auto reserved = co_await platform_.speech->reserved_locales();
  for (const auto& locale : reserved) {
    if (locale == preferred_locale_) {
      output_.emit({{"type", "model"}, {"status", "ready"}});
      co_return Status{};
    }
  }
  auto reservation = co_await platform_.speech->reserve(preferred_locale_);
  if (!reservation) co_return tl::unexpected(std::move(reservation.error()));
  output_.emit({{"type", "model"}, {"status", "ready"}});
  co_return Status{};
}

Status DictationEngine::start_audio_capture() {
  if (!analyzer_format_ || !input_builder_) return fail(kCaptureBeforeAnalyzer);
  auto hardware = audio_engine_->input_format();
  if (!hardware) return tl::unexpected(std::move(hardware.error()));

  // The tap keeps what it is given now and never reads the engine's fields again.
  TapBlock tap = [converter = converter_, format = *analyzer_format_, input = input_builder_,
                  &output = output_](SharedBuffer buffer) {
    auto converted = converter->convert(buffer, format);
    if (!converted) {
      output.log("buffer convert failed: " + converted.error().description());
      return;
    }
    input->yield(std::move(*converted));
  };
  if (Status tapped = audio_engine_->install_tap(kTapFrames, *hardware, std::move(tap)); !tapped)
    return tapped;
  audio_engine_->prepare();
  if (Status started = audio_engine_->start(); !started) {
    // A tap left behind would make the next start's tap the second one on the input, and the stop
    // only removes taps from a running engine.
    audio_engine_->remove_tap();
    return started;
  }
  return {};
}

}  // namespace qv::dictation
