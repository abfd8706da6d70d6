/*
 * Plays the speech, audio, microphone and converter backends from a JSON script. One State is
 * shared by all of them except the converters, so what one session changes is seen by the next.
 * Starting the audio pushes the scripted buffers straight into the installed tap, and the analyzer
 * counts what reached its input stream when it is finalised. Recognised text travels through the
 * result sequence of the transcriber that the analyzer was made with. Scripted failures return
 * fixed messages, which the pipe tests compare word for word.
 */
#include "desktop/dictation/tests/support/scripted_platform.hpp"

#include <fmt/format.h>

#include <vector>

namespace qv::dictation::test {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The script stays as given; the last three fields start from it and then change as sessions run.
// Each backend holds a shared pointer, so the state lives as long as the last of them.
struct State {
  json script;
  asio::any_io_executor main;
  bool assets_installed = false;
  std::vector<std::string> reserved;
  int audio_start_failures = 0;
};

// Posts the entries in list order. A missing "text" is empty and a missing "final" is false, so
// {"text": "hel"} is a volatile result.
void deliver(ResultSequence& results, const json& list) {
  for (const auto& r : list) results.post(SpeechResult{r.value("text", ""), r.value("final", false)});
}

// Start has to succeed before finalisation, because it stores the input stream that finalisation
// reads.
class ScriptedAnalyzer : public SpeechAnalyzer {
 public:
  ScriptedAnalyzer(std::shared_ptr<State> state, std::shared_ptr<SpeechTranscriber> transcriber)
      : state_(std::move(state)), transcriber_(std::move(transcriber)) {}

  asio::awaitable<Status> start(std::shared_ptr<AnalyzerInputStream> input) override {
    // Refuses before keeping the input or posting anything, so a failed start delivers no results.
    if (state_->script.value("analyzer_start_fails", false)) co_return fail("analyzer refused to start");
    input_ = std::move(input);
    deliver(*transcriber_->results(), state_->script.value("results", json::array()));
    // Posted after the scripted results, so the failure follows them in the sequence.
    if (state_->script.contains("stream_error"))
      transcriber_->results()->post(Error(state_->script["stream_error"].get<std::string>()));
    co_return Status{};
  }

  // Takes the queued buffers until pop returns none, then posts the last results and closes the
  // sequence.
  asio::awaitable<Status> finalize_and_finish_through_end_of_input() override {
    size_t buffers = 0, frames = 0;
    double rate = 0;
    // NOLINTBEGIN(bugprone-unchecked-optional-access): clang 16 misses the while's own check.
    while (auto buffer = input_->pop()) {
      ++buffers;
      frames += (*buffer)->frame_length;
      // The last buffer's rate is the one reported; without buffers it stays 0.
      rate = (*buffer)->format.sample_rate;
      // NOLINTEND(bugprone-unchecked-optional-access)
    }
    // These come before the report, so a script with both gets the report as its last result.
    deliver(*transcriber_->results(), state_->script.value("finalize_results", json::array()));
    if (state_->script.value("report_input", false))
      transcriber_->results()->post(
          SpeechResult{fmt::format("{} buffers, {} frames at {} Hz", buffers, frames, rate), true});
    transcriber_->results()->close();
    // Checked only after the close, so the result sequence ends even when finalisation reports
    // failure.
    if (state_->script.value("finalize_fails", false)) co_return fail("finalisation failed");
    co_return Status{};
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<SpeechTranscriber> transcriber_;
  std::shared_ptr<AnalyzerInputStream> input_;
};

class ScriptedInstall : public AssetInstallationRequest {
 public:
  explicit ScriptedInstall(std::shared_ptr<State> state) : state_(std::move(state)) {}
  asio::awaitable<Status> download_and_install() override {
    // A failed download leaves the assets missing, so a later start is offered the installation
    // again.
    if (state_->script.value("download_fails", false)) co_return fail("asset download failed");
    state_->assets_installed = true;
    co_return Status{};
  }

 private:
  std::shared_ptr<State> state_;
};

class ScriptedSpeech : public SpeechFramework {
 public:
  explicit ScriptedSpeech(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<SpeechTranscriber> make_transcriber(const std::string& locale) override {
    // Each transcriber gets a sequence of its own, so a close or an error in one session does not
    // reach the next.
    return std::make_shared<SpeechTranscriber>(locale, std::make_shared<ResultSequence>(state_->main));
  }
  std::shared_ptr<SpeechAnalyzer> make_analyzer(std::shared_ptr<SpeechTranscriber> transcriber) override {
    return std::make_shared<ScriptedAnalyzer>(state_, std::move(transcriber));
  }
  asio::awaitable<std::optional<AudioFormat>> best_available_audio_format(
      std::shared_ptr<SpeechTranscriber>) override {
    if (state_->script.value("no_format", false)) co_return std::nullopt;
    co_return kSpeechFormat;
  }
  asio::awaitable<Result<std::unique_ptr<AssetInstallationRequest>>> asset_installation_request(
      std::shared_ptr<SpeechTranscriber>) override {
    if (state_->script.value("request_fails", false)) co_return fail("asset inventory unavailable");
    // Stays null when there is nothing to install. With "assets": "missing" the first start gets a
    // request, and after its download succeeds later starts get null.
    std::unique_ptr<AssetInstallationRequest> request;
    if (!state_->assets_installed) request = std::make_unique<ScriptedInstall>(state_);
    co_return request;
  }
  asio::awaitable<std::vector<std::string>> reserved_locales() override { co_return state_->reserved; }
  asio::awaitable<Result<bool>> reserve(std::string locale) override {
    if (state_->script.value("reserve_fails", false)) co_return fail("locale reservation refused");
    // Remembered for reserved_locales, so a later start finds the locale listed. Duplicates are
    // not filtered here.
    state_->reserved.push_back(locale);
    co_return true;
  }

 private:
  std::shared_ptr<State> state_;
};

// Holds at most one tap. The tap has to be installed before start, since start delivers all
// scripted buffers before it returns.
class ScriptedAudio : public AudioEngine {
 public:
  ScriptedAudio(std::shared_ptr<State> state, std::shared_ptr<ScriptedAudioLog> log)
      : state_(std::move(state)), log_(std::move(log)) {}
  Result<AudioFormat> input_format() override {
    if (state_->script.value("no_input_device", false)) return fail("no default input device available");
    const auto hw = state_->script.value("hardware", json::object());
    return AudioFormat{hw.value("rate", 48000.0), hw.value("channels", 2u)};
  }
  Status install_tap(uint32_t frames, const AudioFormat& format, TapBlock block) override {
    // Refusing a second tap makes a leftover one visible: an engine that did not remove it after a
    // failed start could not start again.
    if (tap_) return fail("input bus 0 already has a tap");
    tap_ = std::move(block);
    tap_frames_ = frames;
    tap_format_ = format;
    ++log_->taps_installed;
    return {};
  }
  void remove_tap() override {
    // Removing without a tap is allowed and not counted, so the two counters are equal exactly
    // when no tap is installed.
    if (tap_) ++log_->taps_removed;
    tap_ = nullptr;
  }
  bool has_tap() const override { return static_cast<bool>(tap_); }
  void prepare() override {}
  Status start() override {
    // Counts down across sessions: with 1, the first start fails and the second succeeds.
    if (state_->audio_start_failures > 0) {
      --state_->audio_start_failures;
      return fail("audio input could not start");
    }
    // Set before the buffers go out, so the tap block already sees a running engine.
    running_ = true;
    for (const auto& b : state_->script.value("capture", json::array())) {
      // Uses the format given to install_tap, and its frame count where the script names none.
      auto buffer = PcmBuffer::create(tap_format_, b.value("frames", tap_frames_));
      buffer->frame_length = buffer->frame_capacity;
      // A negative first sample is the mark that ScriptedConverter refuses. The at call throws for
      // a buffer without samples, so such an entry needs at least one frame.
      if (b.value("unconvertible", false)) buffer->samples.at(0) = -1.0f;
      if (tap_) tap_(std::move(buffer));
    }
    return {};
  }
  bool is_running() const override { return running_; }
  void stop() override { running_ = false; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<ScriptedAudioLog> log_;
  TapBlock tap_;
  uint32_t tap_frames_ = 0;
  AudioFormat tap_format_;
  bool running_ = false;
};

class ScriptedMicrophone : public MicrophoneAccess {
 public:
  explicit ScriptedMicrophone(std::shared_ptr<State> state) : state_(std::move(state)) {}
  asio::awaitable<bool> request_access() override {
    // Only the exact text "granted" gives access; any other text refuses it.
    co_return state_->script.value("microphone", "granted") == "granted";
  }

 private:
  std::shared_ptr<State> state_;
};

// Keeps every n-th frame of the first channel; refuses a buffer whose first sample is negative.
class ScriptedConverter : public AudioConverter {
 public:
  ScriptedConverter(AudioFormat in, AudioFormat out) : in_(in), out_(out) {}
  const AudioFormat& input_format() const override { return in_; }
  const AudioFormat& output_format() const override { return out_; }
  // Takes one source buffer per call. It returns input_ran_dry both without a source and after
  // writing frames, so the status alone does not tell whether there is output; out.frame_length
  // has to be read too.
  ConverterStatus convert(PcmBuffer& out, const InputBlock& input,
                          std::optional<std::string>& error_text) override {
    InputStatus status;
    auto source = input(status);
    if (!source) return ConverterStatus::input_ran_dry;
    if (!source->samples.empty() && source->samples[0] < 0) {
      error_text = "unreadable samples";
      return ConverterStatus::error;
    }
    // From 48000 to 16000 Hz the step is 3, so 4096 frames give frames 0, 3 and so on to 4095,
    // which is 1366. The quotient is cut to a whole number. The minimum of 1 matters when the
    // output rate is higher: a step of 0 would repeat the first frame until the output is full.
    const auto step = std::max<uint32_t>(1, static_cast<uint32_t>(in_.sample_rate / out_.sample_rate));
    uint32_t n = 0;
    // Stops at the capacity of the output, and source frames beyond that are dropped.
    for (uint32_t f = 0; f < source->frame_length && n < out.frame_capacity; f += step)
      out.samples[n++] = source->samples[f * in_.channels];
    out.frame_length = n;
    return ConverterStatus::input_ran_dry;
  }

 private:
  AudioFormat in_, out_;
};

class ScriptedConverters : public ConverterFactory {
 public:
  std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) override {
    return std::make_unique<ScriptedConverter>(from, to);
  }
};

}  // namespace

ScriptedPlatform make_scripted_platform(asio::any_io_executor main, const json& script) {
  auto state = std::make_shared<State>();
  state->script = script;
  state->main = main;
  // Without the key the assets count as installed, and any text other than "installed" counts as
  // missing.
  state->assets_installed = script.value("assets", "installed") == "installed";
  state->reserved = script.value("reserved", std::vector<std::string>{});
  state->audio_start_failures = script.value("audio_start_failures", 0);
  // The log and the audio engine are also returned beside the platform, so a test can check taps
  // after the engine under test has used them.
  auto log = std::make_shared<ScriptedAudioLog>();
  auto audio = std::make_shared<ScriptedAudio>(state, log);
  return ScriptedPlatform{
      Platform{std::make_shared<ScriptedSpeech>(state), audio, std::make_shared<ScriptedMicrophone>(state),
               std::make_shared<ScriptedConverters>()},
      log, audio};
}

}  // namespace qv::dictation::test
