// The dictation program through its pipes, over scripted speech and audio backends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "testing/temp_dir.hpp"

namespace protocol_pipe_test {
namespace {

using nlohmann::json;

// What one run of the program left behind. The exit code starts at -1, so a run that could not be
// started also fails a comparison with 0.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program once with the script saved in a temporary directory and the input given as its
// whole standard input. The call blocks until the run is over, so the directory outlives the
// process that reads the script from it.
Outcome run_scripted(const json& script, const std::string& input, std::vector<std::string> args = {}) {
  qv::test::TempDir dir;
  const auto script_path = dir.write("script.json", script.dump());
  qv::ProcessOptions options;
  options.program = QV_DICTATE_SCRIPTED;
  options.args = std::move(args);
  options.env = qv::scrubbed_environment();
  // Added to the scrubbed environment, so the child finds the script path whatever the test's own
  // environment holds.
  options.env->push_back("QV_DICTATE_SCRIPT=" + script_path);
  options.stdin_bytes = input;
  // Bounds a run that would otherwise wait for ever, for instance one that does not end at quit or
  // at the end of its input.
  options.timeout = std::chrono::seconds(60);
  auto result = qv::run_process_blocking(options);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns an
  // Outcome. The return after it keeps the code below from using a missing result.
  EXPECT_TRUE(result) << (result ? "" : result.error().joined());
  if (!result) return {};
  EXPECT_EQ(result->end, qv::ProcessEnd::Exited) << result->status_text();
  return Outcome{result->exit_code, result->out, result->err};
}

// Whole lines with their newline and with keys in ascending order, so a case can join them into
// the exact bytes it expects.
const std::string kReady = "{\"type\":\"ready\"}\n";
const std::string kDownloading = "{\"status\":\"downloading\",\"type\":\"model\"}\n";
const std::string kModelReady = "{\"status\":\"ready\",\"type\":\"model\"}\n";
const std::string kListening = "{\"type\":\"state\",\"value\":\"listening\"}\n";
const std::string kStopped = "{\"type\":\"state\",\"value\":\"stopped\"}\n";
// The message goes in as it is, without escaping. A caller has to pass it in its JSON form, as the
// case with "lost \\/dev\\/x" does.
std::string error_line(const std::string& message) {
  return "{\"message\":\"" + message + "\",\"type\":\"error\"}\n";
}

// One run: the script and input that go in, and the complete output and diagnostics that must come
// out. An extra, missing or reordered line fails the case. The arguments default to none, so only
// the case that needs them gives them.
struct Case {
  const char* name;
  json script;
  std::string input;
  std::string out;
  std::string err;
  std::vector<std::string> args = {};
};

// Each case is a fresh process, so nothing carries over between cases. What does carry over
// between sessions, such as installed assets or a spent audio failure, is tested by several starts
// within one input.
TEST(DictatePipes, EventsAndDiagnosticsFollowTheCommands) {
  const std::string start = "{\"cmd\":\"start\"}\n";
  const std::string stop = "{\"cmd\":\"stop\"}\n";
  const std::string quit = "{\"cmd\":\"quit\"}\n";
  // The model lines show how far a failed start got: a failed asset request or reservation comes
  // before "ready", a failed download follows "downloading", and a missing format, device or
  // analyzer follows "ready". These failures end with "stopped"; a refused permission does not. In
  // the captured audio case, 48000 Hz to 16000 Hz keeps every third frame: 4096 frames give 1366
  // and 4800 give 1600, together 2966 in 2 buffers. The unconvertible buffer between them adds
  // only the diagnostic.
  const Case cases[] = {
      {"idle quit", json::object(), quit + start, kReady, ""},
      {"idle end of input", json::object(), "", kReady, ""},
      {"blank lines and a stop while idle", json::object(), "\n   \n\t\r\n" + stop, kReady, ""},
      {"lines that are no command", json::object(),
       "{\"cmd\":5}\n{\"command\":\"start\"}\n[1,2]\nhello\n{\"cmd\":\"start\"} x\n  {\"cmd\":\"START\"}  \n",
       kReady,
       "[dictate] ignoring unparseable stdin line: {\"cmd\":5}\n"
       "[dictate] ignoring unparseable stdin line: {\"command\":\"start\"}\n"
       "[dictate] ignoring unparseable stdin line: [1,2]\n"
       "[dictate] ignoring unparseable stdin line: hello\n"
       "[dictate] ignoring unparseable stdin line: {\"cmd\":\"start\"} x\n"
       "[dictate] unknown cmd: START\n"},
      {"a session with its results, a second start ignored, a stop with the last final",
       {{"reserved", {"en-US"}},
        {"results",
         {{{"text", "hel"}},
          {{"text", "hel"}},
          {{"text", ""}},
          {{"text", " hello \"there\"/x\n"}, {"final", true}}}},
        {"finalize_results", {{{"text", " "}}, {{"text", "bye"}, {"final", true}}}}},
       "  {\"cmd\":\"start\",\"extra\":1}  \r\n" + start + stop + stop,
       kReady + kModelReady + kListening + "{\"text\":\"hel\",\"type\":\"volatile\"}\n" +
           "{\"text\":\"hel\",\"type\":\"volatile\"}\n" +
           "{\"text\":\" hello \\\"there\\\"\\/x\\n\",\"type\":\"final\"}\n" +
           "{\"text\":\" \",\"type\":\"volatile\"}\n{\"text\":\"bye\",\"type\":\"final\"}\n" + kStopped,
       ""},
      {"assets downloaded once, the locale reserved once, model events at every start",
       {{"assets", "missing"}, {"reserved", {"en-us"}}},
       start + stop + start + quit,
       kReady + kDownloading + kModelReady + kListening + kStopped + kModelReady + kListening + kStopped,
       ""},
      {"quit while listening stops first", json::object(), start + quit + start,
       kReady + kModelReady + kListening + kStopped, ""},
      {"end of input while listening stops",
       {{"finalize_results", {{{"text", "last"}, {"final", true}}}}},
       start,
       kReady + kModelReady + kListening + "{\"text\":\"last\",\"type\":\"final\"}\n" + kStopped,
       ""},
      {"--once starts before reading",
       json::object(),
       "",
       kReady + kModelReady + kListening + kStopped,
       "",
       {"--once"}},
      {"permission refused: no state event",
       {{"microphone", "denied"}},
       start + stop,
       kReady + error_line("microphone or speech permission denied"),
       "[dictate] microphone access not granted\n"},
      {"no compatible audio format", json{{"no_format", true}}, start + stop,
       kReady + kModelReady + error_line("start failed: no compatible audio format") + kStopped, ""},
      {"no input device", json{{"no_input_device", true}}, start,
       kReady + kModelReady + error_line("start failed: no default input device available") + kStopped, ""},
      {"the asset request fails", json{{"request_fails", true}}, start,
       kReady + error_line("start failed: asset inventory unavailable") + kStopped, ""},
      {"the asset download fails", json{{"assets", "missing"}, {"download_fails", true}}, start,
       kReady + kDownloading + error_line("start failed: asset download failed") + kStopped, ""},
      {"the reservation fails", json{{"reserve_fails", true}}, start,
       kReady + error_line("start failed: locale reservation refused") + kStopped, ""},
      {"the analyzer does not start", json{{"analyzer_start_fails", true}}, start,
       kReady + kModelReady + error_line("start failed: analyzer refused to start") + kStopped, ""},
      // The failed start must not leave its tap behind, or the next start could not install its own.
      {"a failed audio start, then a good one", json{{"audio_start_failures", 1}}, start + start + stop,
       kReady + kModelReady + error_line("start failed: audio input could not start") + kStopped +
           kModelReady + kListening + kStopped,
       ""},
      {"the result sequence fails: one error, the session runs on until stopped",
       {{"results", {{{"text", "a"}}}},
        {"stream_error", "lost /dev/x"},
        {"finalize_results", {{{"text", "late"}, {"final", true}}}}},
       start + start + stop,
       kReady + kModelReady + kListening + "{\"text\":\"a\",\"type\":\"volatile\"}\n" +
           error_line("recognition stream error: lost \\/dev\\/x") + kStopped,
       ""},
      {"a failed finalisation still stops", json{{"finalize_fails", true}}, start + stop,
       kReady + kModelReady + kListening + kStopped, ""},
      {"captured audio reaches the analyzer converted; an unconvertible buffer is dropped",
       {{"report_input", true},
        {"hardware", {{"rate", 48000}, {"channels", 2}}},
        {"capture", {{{"frames", 4096}}, {{"frames", 4096}, {"unconvertible", true}}, {{"frames", 4800}}}}},
       start + stop,
       kReady + kModelReady + kListening +
           "{\"text\":\"2 buffers, 2966 frames at 16000 Hz\",\"type\":\"final\"}\n" + kStopped,
       "[dictate] buffer convert failed: The operation could not be completed. (qv::dictation::ConvertError "
       "error 0.)\n"},
      {"audio already in the analyzer's format passes through",
       {{"report_input", true},
        {"hardware", {{"rate", 16000}, {"channels", 1}}},
        {"capture", {{{"frames", 4096}}}}},
       start,
       kReady + kModelReady + kListening +
           "{\"text\":\"1 buffers, 4096 frames at 16000 Hz\",\"type\":\"final\"}\n" + kStopped,
       ""},
  };
  for (const auto& c : cases) {
    // Puts the case's name into failure messages, as all cases share the checks below.
    SCOPED_TRACE(c.name);
    const Outcome run = run_scripted(c.script, c.input, c.args);
    // Holds for the failing starts too: a session that cannot start is reported as an event and
    // does not change the exit code.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// Covers a read error, as distinct from the end of input. With --once the session starts before
// the first read, so the output holds a complete session although no command arrived, and the
// error appears only among the diagnostics.
TEST(DictatePipes, AnUnreadableInputIsReportedThenTheSessionStops) {
  qv::test::TempDir dir;
  qv::ProcessOptions options;
  // The shell is there to open the directory as standard input, which stdin_bytes cannot do. The
  // arguments after the command text become $0 and $1, so the paths need no quoting of their own.
  // With exec the program replaces the shell, and the status checked below is the program's.
  options.program = "/bin/sh";
  // Standard input is a directory: the first read fails.
  options.args = {"-c", "exec \"$0\" --once < \"$1\"", QV_DICTATE_SCRIPTED, dir.path().string()};
  options.timeout = std::chrono::seconds(60);
  auto result = qv::run_process_blocking(options);
  // The lines below dereference the result, so a run that could not be started has to end the test
  // here.
  ASSERT_TRUE(result);
  // The failed read still counts as an orderly end: the session is stopped and the program reports
  // success.
  EXPECT_TRUE(result->success()) << result->status_text();
  EXPECT_EQ(result->out, kReady + kModelReady + kListening + kStopped);
  EXPECT_EQ(result->err, "[dictate] stdin loop error: Is a directory\n");
}

}  // namespace
}  // namespace protocol_pipe_test
