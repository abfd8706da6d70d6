#include "desktop/whisper/testing/wav_file.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>

namespace qv::test {

namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

void write_wav(const std::filesystem::path& path, uint32_t sample_rate, uint16_t channels,
               const std::vector<int16_t>& samples) {
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string s = "RIFF";
  put32(s, 36 + data_bytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, channels);
  put32(s, sample_rate);
  put32(s, sample_rate * channels * 2);
  put16(s, static_cast<uint16_t>(channels * 2));
  put16(s, 16);
  s += "data";
  put32(s, data_bytes);
  for (int16_t v : samples) put16(s, static_cast<uint16_t>(v));
  std::ofstream(path, std::ios::binary) << s;
}

std::vector<int16_t> tone_then_silence(uint32_t sample_rate, double seconds, double silence, double level) {
  std::vector<int16_t> v;
  const auto tone = static_cast<size_t>(seconds * sample_rate);
  for (size_t i = 0; i < tone; ++i) {
    v.push_back(
        static_cast<int16_t>(level * 32767.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / sample_rate)));
  }
  v.resize(tone + static_cast<size_t>(silence * sample_rate), 0);
  return v;
}

}  // namespace qv::test
