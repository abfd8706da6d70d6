#include "desktop/whisper/speech_model.hpp"

#include <sched.h>

#include <cstdint>
#include <fstream>
#include <thread>

#include <ggml.h>
#include <whisper.h>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::speech {

struct SpeechModel::Handles {
  whisper_context* context = nullptr;
  whisper_state* state = nullptr;
  ~Handles() {
    if (state) whisper_free_state(state);
    if (context) whisper_free(context);
  }
};

SpeechModel::SpeechModel(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
SpeechModel::~SpeechModel() = default;

namespace {

// whisper.cpp trusts the counts in a model file: it sizes every tensor from the header's dimensions
// and allocates the mel filters, each token and each tensor name at the length the file states,
// before reading them (and writes a tensor's dimensions past its array of four when the file says
// more), and aborts on heads that do not divide the state. A damaged or hostile file asks it for
// terabytes, writes outside the stack or ends the program. So the file's
// layout is walked first, and loaded only when every count fits the bytes that follow it and the
// tensors it holds are at least as many elements as the header's dimensions imply.
// Reads the file through a stream, without holding it: a large model is gigabytes.
class ModelBytes {
 public:
  ModelBytes(std::ifstream& in, uint64_t size) : in_(in), size_(size) {}
  bool i32(int64_t& out) {
    unsigned char b[4];
    if (size_ - at_ < 4 || !in_.read(reinterpret_cast<char*>(b), 4)) return false;
    at_ += 4;
    out = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                               uint32_t{b[3]} << 24);
    return true;
  }
  bool skip(uint64_t n) {
    if (n > size_ - at_) return false;
    at_ += n;
    return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(at_)));
  }
  bool at_end() const { return at_ == size_; }
  uint64_t size() const { return size_; }

 private:
  std::ifstream& in_;
  uint64_t size_;
  uint64_t at_ = 0;
};

bool plausible_model_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return true;  // whisper.cpp reports the missing file itself
  const auto end = in.tellg();
  if (end < 0 || !in.seekg(0)) return false;
  ModelBytes f(in, static_cast<uint64_t>(end));
  int64_t magic = 0;
  if (!f.i32(magic) || static_cast<uint32_t>(magic) != GGML_FILE_MAGIC) return false;
  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
  // n_text_head, n_text_layer, n_mels, ftype; the published models stay far inside these bounds.
  int64_t h[11];
  const int64_t most[11] = {1 << 17, 1 << 13, 1 << 13, 1 << 8,  1 << 8, 1 << 13,
                            1 << 13, 1 << 8,  1 << 8,  1 << 10, 1 << 16};
  for (int i = 0; i < 11; ++i) {
    if (!f.i32(h[i]) || h[i] < (i == 10 ? 0 : 1) || h[i] > most[i]) return false;
  }
  const int64_t vocab = h[0], audio_ctx = h[1], state = h[2], audio_layers = h[4], text_ctx = h[5],
                text_state = h[6], text_layers = h[8], mels = h[9];
  // The attention splits the state evenly between the heads; whisper.cpp aborts when it cannot.
  if (text_state != state || state % h[3] != 0 || state % h[7] != 0) return false;
  int64_t n_mel = 0, n_fft = 0, tokens = 0;
  if (!f.i32(n_mel) || !f.i32(n_fft) || n_mel < 0 || n_fft < 0 ||
      !f.skip(uint64_t(n_mel) * uint64_t(n_fft) * 4)) {
    return false;
  }
  if (!f.i32(tokens) || tokens < 0 || tokens > most[0]) return false;
  for (int64_t i = 0; i < tokens; ++i) {
    int64_t len = 0;
    if (!f.i32(len) || !f.skip(static_cast<uint32_t>(len))) return false;
  }
  uint64_t elements = 0;
  while (!f.at_end()) {
    int64_t dims = 0, name = 0, type = 0;
    if (!f.i32(dims) || !f.i32(name) || !f.i32(type)) return false;
    if (dims < 1 || dims > 4 || name < 1 || name > 256 || type < 0 || type >= GGML_TYPE_COUNT) return false;
    const size_t type_size = ggml_type_size(static_cast<ggml_type>(type));
    const int64_t block = ggml_blck_size(static_cast<ggml_type>(type));
    if (type_size == 0 || block <= 0) return false;
    uint64_t count = 1;
    for (int64_t d = 0; d < dims; ++d) {
      int64_t ne = 0;
      if (!f.i32(ne) || ne < 1 || ne > (int64_t{1} << 30)) return false;
      count *= static_cast<uint64_t>(ne);
      if (count > f.size() * 8) return false;  // no type packs an element in under a bit
    }
    if (count % block != 0 || !f.skip(static_cast<uint64_t>(name)) || !f.skip(count / block * type_size))
      return false;
    elements += count;
  }
  // Elements of the weights every whisper model has, as the header sizes them: the convolutions,
  // positional embeddings and token embedding, 12 state^2 per encoder and 16 per decoder layer.
  const uint64_t implied = uint64_t(mels * 3 * state + 3 * state * state + audio_ctx * state) +
                           uint64_t(audio_layers) * 12 * uint64_t(state * state) + uint64_t(vocab * state) +
                           uint64_t(text_ctx * state) + uint64_t(text_layers) * 16 * uint64_t(state * state);
  return implied <= elements;
}

}  // namespace

Result<std::unique_ptr<SpeechModel>> SpeechModel::load(const std::string& path) {
  if (!plausible_model_file(path)) return fail("load whisper model");
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  auto handles = std::make_unique<Handles>();
  handles->context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (!handles->context) return fail("load whisper model");
  handles->state = whisper_init_state(handles->context);
  if (!handles->state) return fail("create whisper state");
  return std::unique_ptr<SpeechModel>(new SpeechModel(std::move(handles)));
}

Result<std::vector<std::string>> SpeechModel::transcribe(std::span<const float> samples, int threads) {
  // An empty buffer is a failed pass, decided before whisper.cpp sees it.
  if (samples.empty()) return fail("whisper full");
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "en";
  params.n_threads = threads;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  if (whisper_full_with_state(handles_->context, handles_->state, params, samples.data(),
                              static_cast<int>(samples.size())) != 0) {
    return fail("whisper full");
  }
  std::vector<std::string> texts;
  const int n = whisper_full_n_segments_from_state(handles_->state);
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(handles_->state, i);
    std::string_view view = text ? text : "";
    if (!is_valid_utf8(view)) return fail("segment text");
    texts.emplace_back(view);
  }
  return texts;
}

int transcription_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 4;
}

std::optional<std::string> clean_transcript(const std::vector<std::string>& segments) {
  std::string joined;
  for (const auto& s : segments) joined += s;
  const std::string_view text = trim_unicode(joined);
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  const char last = text.back();
  if ((first == '(' && last == ')') || (first == '[' && last == ']')) return std::nullopt;
  return std::string(text);
}

}  // namespace qv::speech
