#pragma once
// The program entry of quorvessan-whisper: the ready event, the command loop over standard input,
// listening sessions on a worker thread, and the file test mode (`--file x.wav`).

#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::whisper {

// Runs the program with its arguments (the program path first); answers the exit status.
int run_program(const std::vector<std::string>& args);

// Transcribes one WAV file to standard output: 0 text written, 1 no speech, 2 any failure.
int run_file_test(const std::string& path);

// The file's samples as 16 kHz mono (resampled unless the file already is 16 kHz; a last incomplete
// 10 ms block is not output). Errors "open wav", "build resampler", "resample wav".
Result<std::vector<float>> load_wav_16k_mono(const std::string& path);

}  // namespace qv::whisper
