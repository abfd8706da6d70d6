// The real quorvessan-dictate through its pipes: the whisper engine with a generated model served
// by a loopback server, and a WAV recording in place of the microphone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/process.hpp"
#include "desktop/whisper/testing/child_process.hpp"
#include "desktop/whisper/testing/tiny_model.hpp"
#include "desktop/whisper/testing/wav_file.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace dictate_e2e_test {
namespace {

namespace fs = std::filesystem;

const std::string kReady = R"({"type":"ready"})";
const std::string kDownloading = R"({"status":"downloading","type":"model"})";
const std::string kModelReady = R"({"status":"ready","type":"model"})";
const std::string kListening = R"({"type":"state","value":"listening"})";
const std::string kStopped = R"({"type":"state","value":"stopped"})";
const std::string kFinal = R"({"text":"text","type":"final"})";
const std::string kVolatile = R"({"text":"text","type":"volatile"})";

struct Home {
  qv::test::TempDir dir;
  std::string model_bytes;

  Home() {
    // A download under a million bytes is refused as an error page, and the generated model is a
    // little smaller: its one word carries trailing spaces (which the transcript's clean-up trims)
    // to make it large enough.
    qv::test::write_tiny_speech_model(dir / "source-model.bin", " text" + std::string(64 * 1024, ' '));
    model_bytes = qv::test::read_text_file(dir / "source-model.bin");
  }
  fs::path cached_model() const { return dir.path() / ".quorvessan-world" / "models" / "tiny.bin"; }
  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(),
                                 "QUORVESSAN_WHISPER_MODEL=tiny.bin",
                                 "QUORVESSAN_WHISPER_MODEL_SHA256=" + qv::sha256_hex(model_bytes)};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
};

// The next line that is not an interim text.
std::string next_settled(qv::test::ChildProcess& child) {
  for (;;) {
    auto line = child.next_line();
    if (!line) return "(end of output)";
    if (*line != kVolatile) return *line;
  }
}

TEST(DictateProgram, DownloadsTheModelOnceThenTranscribesARecordingAtEachStart) {
  Home home;
  qv::test::FakeHttpServer server([&home](const qv::test::FakeRequest& r) {
    if (r.target == "/models/tiny.bin")
      return qv::test::FakeResponse{200, "application/octet-stream", home.model_bytes};
    return qv::test::FakeResponse{404, "text/plain", "no such model"};
  });
  // 44.1 kHz, so the audio goes through the resampler: 1.2 s of tone, then 1.5 s of silence, which
  // ends the utterance with a final text while the session still runs (0.7 s of it ends an
  // utterance; the chunk where the tone stops counts as speech, and the converters' last samples
  // never come out, as the recording just ends).
  const fs::path wav = home.dir / "speech.wav";
  qv::test::write_wav(wav, 44100, 1, qv::test::tone_then_silence(44100, 1.2, 1.5));
  qv::test::ChildProcess child(
      QV_DICTATE_PROGRAM, {},
      home.env({"QUORVESSAN_WHISPER_MODEL_URL=" + server.base_url() + "/models/tiny.bin",
                "QUORVESSAN_WHISPER_AUDIO=wav:" + wav.string()}));
  EXPECT_EQ(child.next_line(), kReady);
  child.write_line(R"({"cmd":"start"})");
  EXPECT_EQ(child.next_line(), kDownloading);
  EXPECT_EQ(child.next_line(), kModelReady);
  EXPECT_EQ(child.next_line(), kListening);
  EXPECT_EQ(next_settled(child), kFinal);
  child.write_line(R"({"cmd":"stop"})");
  EXPECT_EQ(next_settled(child), kStopped);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(qv::test::read_text_file(home.cached_model()) == home.model_bytes)
      << "the cached model is not the served one";

  // The second start finds the model: only "ready", and the recording plays again.
  child.write_line(R"({"cmd":"start"})");
  EXPECT_EQ(child.next_line(), kModelReady);
  EXPECT_EQ(child.next_line(), kListening);
  EXPECT_EQ(next_settled(child), kFinal);
  child.close_stdin();
  EXPECT_EQ(next_settled(child), kStopped);
  EXPECT_EQ(child.rest(), std::vector<std::string>{});
  EXPECT_EQ(child.wait_exit(), 0) << child.stderr_text();
  EXPECT_EQ(server.requests().size(), 1u);
}

qv::ProcessResult run(const Home& home, const std::string& input, const std::vector<std::string>& extra_env) {
  qv::ProcessOptions options;
  options.program = QV_DICTATE_PROGRAM;
  options.env = home.env(extra_env);
  options.stdin_bytes = input;
  options.timeout = std::chrono::seconds(120);
  auto result = qv::run_process_blocking(options);
  EXPECT_TRUE(result);
  if (!result) return {};
  EXPECT_TRUE(result->success()) << result->status_text() << "\n" << result->err;
  return *result;
}

TEST(DictateProgram, StartFailuresEndInTheStoppedState) {
  Home home;
  qv::test::FakeHttpServer server([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{404, "text/plain", "gone"};
  });
  const std::string start = "{\"cmd\":\"start\"}\n";
  const std::string ready = kReady + "\n";
  const std::string stopped = kStopped + "\n";
  const std::string model_ready = kModelReady + "\n";

  // The download is refused: the error names the address (each solidus escaped), nothing is cached.
  auto refused = run(home, start,
                     {"QUORVESSAN_WHISPER_MODEL_URL=" + server.base_url() + "/models/tiny.bin",
                      "QUORVESSAN_WHISPER_AUDIO=tone"});
  EXPECT_EQ(refused.out, ready + kDownloading + "\n" +
                             "{\"message\":\"start failed: model download failed: HTTP 404 Not Found from "
                             "http:\\/\\/127.0.0.1:" +
                             std::to_string(server.port()) + "\\/models\\/tiny.bin\",\"type\":\"error\"}\n" +
                             stopped);
  EXPECT_FALSE(fs::exists(home.cached_model()));

  // A damaged model in the cache fails when it is loaded.
  fs::create_directories(home.cached_model().parent_path());
  home.dir.write(".quorvessan-world/models/tiny.bin", std::string(4096, 'x'));
  auto damaged = run(home, start, {"QUORVESSAN_WHISPER_AUDIO=tone"});
  EXPECT_EQ(damaged.out, ready + model_ready +
                             "{\"message\":\"start failed: load whisper model\",\"type\":\"error\"}\n" +
                             stopped);

  // An audio setting that names no source.
  qv::test::write_tiny_speech_model(home.cached_model(), " text");
  auto unknown = run(home, start, {"QUORVESSAN_WHISPER_AUDIO=microphone"});
  EXPECT_EQ(unknown.out, ready + model_ready +
                             "{\"message\":\"start failed: unknown QUORVESSAN_WHISPER_AUDIO value: "
                             "microphone\",\"type\":\"error\"}\n" +
                             stopped);

  // The microphone: this machine has no sound card (a machine with one would start listening).
  auto device = run(home, start, {});
  if (device.out.find("listening") != std::string::npos)
    GTEST_SKIP() << "this machine has a default input device";
  EXPECT_EQ(device.out,
            ready + model_ready +
                "{\"message\":\"start failed: no default input device available\",\"type\":\"error\"}\n" +
                stopped);
}

}  // namespace
}  // namespace dictate_e2e_test
