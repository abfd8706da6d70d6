#include "desktop/whisper/speech_model.hpp"

#include <sched.h>

#include <thread>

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

Result<std::unique_ptr<SpeechModel>> SpeechModel::load(const std::string& path) {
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
