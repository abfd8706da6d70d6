#include "desktop/whisper/driver.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "common/text.hpp"
#include "desktop/whisper/capture.hpp"
#include "desktop/whisper/listen.hpp"
#include "desktop/whisper/model_cache.hpp"
#include "desktop/whisper/protocol.hpp"
#include "desktop/whisper/resampler.hpp"
#include "desktop/whisper/speech_model.hpp"

namespace qv::whisper {

namespace {

struct Session {
  std::shared_ptr<std::atomic<bool>> running;
  std::thread worker;
};

void start(std::optional<Session>& session) {
  if (session) return;
  auto model = speech::ensure_model([] { emit({{"status", "downloading"}, {"type", "model"}}); });
  if (!model) {
    emit({{"message", "model unavailable: " + model.error().message()}, {"type", "error"}});
    return;
  }
  emit({{"status", "ready"}, {"type", "model"}});
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::string path = lossy_utf8(model->string());
  try {
    std::thread worker([running, path] {
      pthread_setname_np(pthread_self(), "whisper-engine");
      if (auto done = listen(*running, path); !done) {
        emit({{"message", "dictation failed: " + done.error().message()}, {"type", "error"}});
        emit({{"type", "state"}, {"value", "stopped"}});
      }
      running->store(false);
    });
    session = Session{running, std::move(worker)};
  } catch (const std::system_error& e) {
    std::cerr << "[whisper] spawn engine thread: " << e.what() << std::endl;
    std::_Exit(70);
  }
}

void stop(std::optional<Session>& session) {
  if (!session) return;
  Session s = std::move(*session);
  session.reset();
  s.running->store(false);
  if (s.worker.joinable()) s.worker.join();
}

}  // namespace

Result<std::vector<float>> load_wav_16k_mono(const std::string& path) {
  auto wav = read_wav(path);
  if (!wav) return fail(std::move(wav.error()));
  auto mono = downmix_to_mono(wav->samples, wav->channels);
  if (wav->sample_rate == static_cast<uint32_t>(speech::kSampleRate)) return mono;
  auto resampler =
      Resampler::create(wav->sample_rate, speech::kSampleRate, std::max<size_t>(wav->sample_rate / 100, 1));
  if (!resampler) return fail(std::move(resampler.error()).context("build resampler"));
  return resampler->push(mono);
}

int run_file_test(const std::string& path) {
  auto samples = load_wav_16k_mono(path);
  if (!samples) {
    diagnose("could not read " + path + ": " + samples.error().message());
    return 2;
  }
  auto model = speech::ensure_model([] { diagnose("downloading model\u2026"); });
  if (!model) {
    diagnose("model unavailable: " + model.error().message());
    return 2;
  }
  auto text = transcribe_once(lossy_utf8(model->string()), *samples);
  if (!text) {
    diagnose("transcription failed: " + text.error().message());
    return 2;
  }
  if (!*text) {
    diagnose("(no speech detected)");
    return 1;
  }
  std::cout << **text << '\n' << std::flush;
  return 0;
}

int run_program(const std::vector<std::string>& args) {
  if (auto file = std::find(args.begin(), args.end(), "--file"); file != args.end()) {
    if (file + 1 == args.end() || (file + 1)->empty()) {
      diagnose("--file needs a path");
      return 2;
    }
    return run_file_test(*(file + 1));
  }
  emit({{"type", "ready"}});
  std::optional<Session> session;
  if (std::find(args.begin(), args.end(), "--once") != args.end()) start(session);
  std::string line;
  while (std::getline(std::cin, line)) {
    // A line that is not UTF-8 is a failed read: like the end of input.
    if (!is_valid_utf8(line)) break;
    const InputLine input = read_command(line);
    if (const auto* ignored = std::get_if<Unparseable>(&input)) {
      diagnose("ignoring unparseable stdin line: " + ignored->trimmed);
      continue;
    }
    const auto* command = std::get_if<Command>(&input);
    if (!command) continue;
    if (*command == Command::Start) start(session);
    if (*command == Command::Stop) stop(session);
    if (*command == Command::Quit) {
      stop(session);
      return 0;
    }
  }
  stop(session);
  return 0;
}

}  // namespace qv::whisper
