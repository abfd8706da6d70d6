#pragma once
// The speech framework on the whisper engine: one transcriber locale ("en-US" is what the model
// speaks), the model file as its only asset, and an analyzer that cuts the 16 kHz input into
// utterances and transcribes them on a thread of its own.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/dictation/speech_framework.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qv::dictation {

std::shared_ptr<SpeechFramework> make_whisper_speech(boost::asio::any_io_executor main,
                                                     boost::asio::thread_pool& blocking);

}  // namespace qv::dictation
