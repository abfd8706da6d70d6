#pragma once
// WAV files written by tests: 16-bit PCM, interleaved.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qv::test {

void write_wav(const std::filesystem::path& path, uint32_t sample_rate, uint16_t channels,
               const std::vector<int16_t>& samples);

// `seconds` of a 440 Hz tone at amplitude `level` (0..1), then `silence` seconds of nothing, mono.
std::vector<int16_t> tone_then_silence(uint32_t sample_rate, double seconds, double silence,
                                       double level = 0.3);

}  // namespace qv::test
