// quorvessan-whisper run as its host runs it: commands on standard input, events on standard output,
// the model downloaded from a loopback server, audio from a WAV file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "desktop/whisper/capture.hpp"
#include "desktop/whisper/testing/child_process.hpp"
#include "desktop/whisper/testing/tiny_model.hpp"
#include "desktop/whisper/testing/wav_file.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace qv::whisper {
namespace program_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

// A home folder, a model served by a loopback server and a WAV file of speech followed by a pause.
struct Served {
  test::TempDir home;
  std::string model;
  std::unique_ptr<FakeHttpServer> server;
  // Set by the test while the server's thread may be reading it.
  std::atomic<int> status = 200;
  fs::path wav;

  explicit Served(const std::string& word = " hello") {
    test::write_tiny_speech_model(home / "served.bin", word);
    model = read_file(home / "served.bin").value_or("");
    server = std::make_unique<FakeHttpServer>([this](const FakeRequest&) {
      const int answer = status;
      return FakeResponse{answer, "application/octet-stream", answer == 200 ? model : "gone"};
    });
    wav = home / "speech.wav";
    test::write_wav(wav, 16'000, 1, test::tone_then_silence(16'000, 1.5, 1.0));
  }
  fs::path models() const { return home.path() / ".quorvessan-world" / "models"; }
  std::string url() const { return server->base_url() + "/ggml-base.en.bin"; }

  std::vector<std::string> env(const std::string& audio) const {
    std::vector<std::string> e{"HOME=" + home.path().string(), "QUORVESSAN_WHISPER_MODEL_URL=" + url(),
                               "QUORVESSAN_WHISPER_MODEL_SHA256=" + sha256_hex(model)};
    if (!audio.empty()) e.push_back("QUORVESSAN_WHISPER_AUDIO=" + audio);
    return e;
  }
  std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args, const std::string& audio) const {
    return std::make_unique<ChildProcess>(QV_WHISPER_BINARY, args, env(audio));
  }
};

const std::string kReady = R"({"type":"ready"})";
const std::string kDownloading = R"({"status":"downloading","type":"model"})";
const std::string kModelReady = R"({"status":"ready","type":"model"})";
const std::string kListening = R"({"type":"state","value":"listening"})";
const std::string kStopped = R"({"type":"state","value":"stopped"})";

// Lines up to and including the stopped state; volatile lines are kept apart, since how many
// interim passes fit depends on how fast the machine transcribes.
struct Session {
  std::vector<std::string> lines;
  std::vector<std::string> volatiles;
};
Session read_session(ChildProcess& child) {
  Session s;
  // NOLINTBEGIN(bugprone-unchecked-optional-access): clang 16 misses the while's own check.
  while (auto line = child.next_line()) {
    if (line->find(R"("type":"volatile")") != std::string::npos) {
      s.volatiles.push_back(*line);
      continue;
    }
    s.lines.push_back(*line);
    if (*line == kStopped || line->find("model unavailable") != std::string::npos) break;
    // NOLINTEND(bugprone-unchecked-optional-access)
  }
  return s;
}

TEST(WhisperProgram, ReadyThenIgnoredLinesThenAQuietExit) {
  Served setup;
  auto child = setup.run({}, "");
  EXPECT_EQ(child->next_line(), kReady);
  for (const char* line : {R"({"cmd":"START"})", R"({"cmd":" start"})", R"(["start"])", R"({"cmd":1})",
                           R"({"cmd":"start"} more)", "   ", "", R"({"cmd":"stop"})"}) {
    child->write_line(line);
  }
  child->close_stdin();
  EXPECT_EQ(child->rest(), std::vector<std::string>{});
  EXPECT_EQ(child->wait_exit(), 0);
  const std::string err = child->stderr_text();
  EXPECT_NE(err.find("[whisper] ignoring unparseable stdin line: {\"cmd\":\"START\"}\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[whisper] ignoring unparseable stdin line: {\"cmd\":\"start\"} more\n"),
            std::string::npos);
  EXPECT_EQ(err.find("ignoring unparseable stdin line: \n"), std::string::npos);
  EXPECT_TRUE(setup.server->requests().empty());
}

TEST(WhisperProgram, ALineThatIsNotUtf8EndsTheInputLikeQuit) {
  Served setup;
  auto child = setup.run({}, "");
  EXPECT_EQ(child->next_line(), kReady);
  // Standard input stays open: the program ends by itself, and the start after the bad line is
  // never read.
  child->write_raw("{\"cmd\":\"stop\"}\n\xff\xfe\n{\"cmd\":\"start\"}\n");
  EXPECT_EQ(child->wait_exit(), 0);
  EXPECT_EQ(child->rest(), std::vector<std::string>{});
  EXPECT_TRUE(setup.server->requests().empty());
}

TEST(WhisperProgram, FirstStartDownloadsListensAndStopsAfterTheLastFinal) {
  // The word has a quotation mark, a line feed and a solidus: the event stays on one line.
  Served setup(" say \"hi\"\nback/forth");
  const std::string final_line = R"({"text":"say \"hi\"\nback/forth","type":"final"})";
  auto child = setup.run({}, "wav:" + setup.wav.string());
  EXPECT_EQ(child->next_line(), kReady);
  child->write_line(R"({"cmd":"start","lang":"de"})");
  auto first = read_session(*child);
  EXPECT_EQ(first.lines,
            (std::vector<std::string>{kDownloading, kModelReady, kListening, final_line, kStopped}))
      << child->stderr_text();
  for (const auto& v : first.volatiles)
    EXPECT_EQ(v, R"({"text":"say \"hi\"\nback/forth","type":"volatile"})");
  EXPECT_EQ(setup.server->requests().size(), 1u);
  EXPECT_EQ(read_file(setup.models() / "ggml-base.en.bin").value_or(""), setup.model);

  // The session is held after its audio ended: another start writes nothing until a stop.
  child->write_line(R"({"cmd":"start"})");
  child->write_line(R"({"cmd":"stop"})");
  child->write_line(R"({"cmd":"start"})");
  auto second = read_session(*child);
  EXPECT_EQ(second.lines, (std::vector<std::string>{kModelReady, kListening, final_line, kStopped}));
  EXPECT_EQ(setup.server->requests().size(), 1u);
  child->write_line(R"({"cmd":"quit"})");
  EXPECT_EQ(child->rest(), std::vector<std::string>{});
  EXPECT_EQ(child->wait_exit(), 0);
}

TEST(WhisperProgram, AFailedModelStepIsOneErrorAndNoSession) {
  Served setup;
  setup.status = 404;
  auto child = setup.run({"--once"}, "wav:" + setup.wav.string());
  EXPECT_EQ(child->next_line(), kReady);
  EXPECT_EQ(child->next_line(), kDownloading);
  EXPECT_EQ(child->next_line(),
            R"({"message":"model unavailable: model download failed: HTTP 404 Not Found from )" +
                setup.url() + R"(","type":"error"})");
  child->write_line(R"({"cmd":"stop"})");
  child->close_stdin();
  EXPECT_EQ(child->rest(), std::vector<std::string>{});
  EXPECT_EQ(child->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(setup.models() / "ggml-base.en.bin"));
}

TEST(WhisperProgram, AClosedStandardOutputLosesEventsButNotTheProgram) {
  Served setup;
  setup.status = 404;
  auto child = setup.run({}, "");
  EXPECT_EQ(child->next_line(), kReady);
  child->close_stdout();
  child->write_line(R"({"cmd":"start"})");  // its events go nowhere
  child->write_line(R"({"cmd":"quit"})");
  EXPECT_EQ(child->wait_exit(), 0);
  EXPECT_EQ(setup.server->requests().size(), 1u);
}

TEST(WhisperProgram, QuitWhileListeningFinishesTheUtteranceAndExits) {
  Served setup;
  auto child = setup.run({"--once"}, "tone");
  EXPECT_EQ(child->next_line(), kReady);
  EXPECT_EQ(child->next_line(), kDownloading);
  EXPECT_EQ(child->next_line(), kModelReady);
  EXPECT_EQ(child->next_line(), kListening);
  // The tone is speech to the energy rule: wait for the first interim text, then end the input.
  EXPECT_EQ(child->next_line(), R"({"text":"hello","type":"volatile"})");
  child->close_stdin();
  auto rest = child->rest();
  ASSERT_GE(rest.size(), 1u);
  EXPECT_EQ(rest.back(), kStopped);
  EXPECT_EQ(child->wait_exit(), 0);
}

TEST(WhisperProgram, WithoutASoundCardTheSessionFailsAndIsHeldUntilStop) {
  {
    auto probe = start_default_input_threaded(16);
    if (probe) GTEST_SKIP() << "this machine has an input device";
  }
  Served setup;
  auto child = setup.run({}, "");
  EXPECT_EQ(child->next_line(), kReady);
  child->write_line(R"({"cmd":"start"})");
  auto session = read_session(*child);
  EXPECT_EQ(session.lines,
            (std::vector<std::string>{kDownloading, kModelReady,
                                      R"({"message":"dictation failed: open microphone","type":"error"})",
                                      kStopped}));
  child->write_line(R"({"cmd":"start"})");
  child->write_line(R"({"cmd":"quit"})");
  EXPECT_EQ(child->rest(), std::vector<std::string>{});
  EXPECT_EQ(child->wait_exit(), 0);
}

TEST(WhisperProgram, FileModeExitStatuses) {
  Served setup;
  // Cache the models first: the marker model says only "[BLANK_AUDIO]".
  fs::create_directories(setup.models());
  fs::copy_file(setup.home / "served.bin", setup.models() / "ggml-base.en.bin");
  test::write_tiny_speech_model(setup.models() / "marker.bin", " [BLANK_AUDIO]");
  test::write_wav(setup.home / "empty.wav", 16'000, 1, {});
  test::write_wav(setup.home / "stereo48k.wav", 48'000, 2, test::tone_then_silence(48'000, 1.0, 0.0));
  const std::string not_wav = setup.home.write("notes.wav", "plain text, not audio");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    int status;
    std::string out;
    std::string err;  // a line standard error must hold
  };
  const std::string wav = setup.wav.string();
  const Case cases[] = {
      {{"--file", wav}, {}, 0, "hello\n", ""},
      {{"--once", "--file", (setup.home / "stereo48k.wav").string()}, {}, 0, "hello\n", ""},
      {{"--file", wav}, {"QUORVESSAN_WHISPER_MODEL=marker.bin"}, 1, "", "[whisper] (no speech detected)\n"},
      {{"--file", (setup.home / "empty.wav").string()},
       {},
       2,
       "",
       "[whisper] transcription failed: whisper full\n"},
      {{"--file", not_wav}, {}, 2, "", "[whisper] could not read " + not_wav + ": open wav\n"},
      {{"--file"}, {}, 2, "", "[whisper] --file needs a path\n"},
      {{"--file", ""}, {}, 2, "", "[whisper] --file needs a path\n"},
      {{"--file", wav},
       {"QUORVESSAN_WHISPER_MODEL=other.bin"},
       2,
       "",
       "[whisper] model unavailable: no checksum known for other.bin; set QUORVESSAN_WHISPER_MODEL_SHA256\n"},
  };
  for (const auto& c : cases) {
    auto env = setup.env("");
    // The served model's digest would apply to any name; these cases mean the built-in list.
    if (!c.extra_env.empty()) env.erase(env.begin() + 2);
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    ChildProcess child(QV_WHISPER_BINARY, c.args, env);
    child.close_stdin();
    std::string out;
    for (const auto& line : child.rest()) out += line + "\n";
    EXPECT_EQ(child.wait_exit(), c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.args);
    if (!c.err.empty()) {
      EXPECT_NE(child.stderr_text().find(c.err), std::string::npos) << testing::PrintToString(c.args) << "\n"
                                                                    << child.stderr_text();
    }
  }
  // Nothing was downloaded: the readable cases found the cached model, the others stopped before.
  EXPECT_TRUE(setup.server->requests().empty());
}

}  // namespace
}  // namespace program_test
}  // namespace qv::whisper
