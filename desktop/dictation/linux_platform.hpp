#pragma once
// The program's backends on Linux: speech through the whisper engine and model cache that
// quorvessan-whisper uses, audio through PortAudio (or a recording, see audio_sources.hpp).
// The model file stands for the platform's speech assets: a missing model is an installation
// request, and installing it is the verified download. Linux asks no microphone permission of a
// program; a refused device shows as a failed capture start instead.

#include <boost/asio/any_io_executor.hpp>

#include "desktop/dictation/dictation_engine.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qv::dictation {

Platform make_linux_platform(boost::asio::any_io_executor main, boost::asio::thread_pool& blocking);

}  // namespace qv::dictation
