#pragma once
// The audio input on Linux: the capture of quorvessan-whisper (the default input device through
// PortAudio, or the WAV file or tone that QUORVESSAN_WHISPER_AUDIO names), regrouped into the
// tap's fixed-size buffers on a thread of its own. The source is opened when its format is first
// asked for and closed by `stop`; a source that ends (a WAV file) hands its last, shorter buffer
// to the tap and then delivers nothing more.

#include <memory>

#include "desktop/dictation/audio_engine.hpp"

namespace qv::dictation {

std::shared_ptr<AudioEngine> make_capture_input();

}  // namespace qv::dictation
