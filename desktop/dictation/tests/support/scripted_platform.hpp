#pragma once
// A speech framework and audio system that do what a JSON script says, for tests of the engine and
// of the program over its pipes. Script keys (all optional):
//   "microphone": "granted" | "denied"
//   "assets": "installed" | "missing"      missing: the first start downloads them
//   "request_fails", "download_fails", "reserve_fails", "analyzer_start_fails", "finalize_fails": bool
//   "reserved": ["en-US", …]               locales reserved before the first start
//   "no_format": bool                      no audio format compatible with the transcriber
//   "results": [{"text": …, "final": bool}] delivered when the analyzer starts
//   "stream_error": text                   the result sequence fails after those results
//   "finalize_results": [...]              delivered while the stop finalises
//   "report_input": bool                   the finalisation also delivers the final text
//                                          "<n> buffers, <frames> frames at <rate> Hz" of what it was fed
//   "hardware": {"rate": 48000, "channels": 2}
//   "no_input_device": bool
//   "audio_start_failures": n              the first n starts of the audio system fail
//   "capture": [{"frames": 4096, "unconvertible": bool}, …]  buffers the tap gets at each start

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/dictation/dictation_engine.hpp"

namespace qv::dictation::test {

struct ScriptedAudioLog {
  int taps_installed = 0;
  int taps_removed = 0;
};

struct ScriptedPlatform {
  Platform platform;
  std::shared_ptr<ScriptedAudioLog> audio_log;
  std::shared_ptr<AudioEngine> audio;
};

ScriptedPlatform make_scripted_platform(boost::asio::any_io_executor main, const nlohmann::json& script);

}  // namespace qv::dictation::test
