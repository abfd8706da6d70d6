// The whisper companion's model file: a damaged, cut-off or hostile file in the models folder must
// be refused by the loader ("load whisper model"), never fault it. The file is read from memory
// through a path of its own, as the companion reads it.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "desktop/whisper/speech_model.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

const std::string& model_path() {
  static const std::string path = [] {
    const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(shm) + "/qv-fuzz-whisper-" + std::to_string(::getpid()) + ".bin";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(model_path().c_str(), "wb");
  if (f == nullptr) qv::fuzz::broken("cannot write the model file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) qv::fuzz::broken("cannot write the model file");
  std::fclose(f);
  (void)qv::speech::SpeechModel::load(model_path());
  return 0;
}
