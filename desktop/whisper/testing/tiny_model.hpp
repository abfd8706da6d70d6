#pragma once
// A whisper.cpp model file small enough to write at test time: real file format and tensor set, a
// random encoder and a decoder wired so that every pass over audio of a second or more says `text`
// and ends (a timestamp, then the one word, then the end token).

#include <filesystem>
#include <string>

namespace qv::test {

// Writes the model to `path` (about 1.8 MB). `text` is the one word the model knows; give it a
// leading space, as whisper.cpp's tokens have.
void write_tiny_speech_model(const std::filesystem::path& path, const std::string& text);

}  // namespace qv::test
