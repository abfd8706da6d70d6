#include "desktop/whisper/testing/tiny_model.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace qv::test {

namespace {

constexpr int32_t kVocab = 51864;  // English-only: no language tokens
constexpr int32_t kEndToken = 50256;
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kState = 16;  // big enough for the smallest download the cache accepts
constexpr int32_t kMels = 80;
constexpr int32_t kFft = 201;

// IEEE half precision, rounded to nearest; the values written here are small normal numbers or
// zero, so neither infinities nor subnormals need care.
uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const int32_t exponent = static_cast<int32_t>((x >> 23) & 0xffu) - 127 + 15;
  uint32_t mantissa = x & 0x7fffffu;
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  uint32_t h = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000u) ++h;
  return static_cast<uint16_t>(h);
}

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }
  void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void u32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void floats(const std::vector<float>& v) {
    out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  // One tensor, dimensions innermost first as ggml counts them. Matrices and convolution kernels
  // are half precision in a half-precision model (whisper.cpp's convolution takes no other); the
  // rest stays F32.
  void tensor(const std::string& name, std::vector<int32_t> ne, const std::vector<float>& data,
              bool half = false) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(half ? 1 : 0);
    for (int32_t n : ne) i32(n);
    bytes(name);
    if (!half) {
      floats(data);
      return;
    }
    std::vector<uint16_t> halves(data.size());
    for (size_t i = 0; i < data.size(); ++i) halves[i] = to_half(data[i]);
    out_.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
  }

 private:
  std::ofstream out_;
};

// Deterministic small values, so a run of the suite is repeatable.
class Noise {
 public:
  float next(float scale) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return scale * (static_cast<float>(state_ >> 40) / static_cast<float>(1ULL << 24) * 2.0f - 1.0f);
  }
  std::vector<float> many(size_t n, float scale) {
    std::vector<float> v(n);
    for (auto& x : v) x = next(scale);
    return v;
  }

 private:
  uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

std::vector<float> zeros(size_t n) {
  return std::vector<float>(n, 0.0f);
}
std::vector<float> ones(size_t n) {
  return std::vector<float>(n, 1.0f);
}

void layer(Writer& w, Noise& noise, const std::string& prefix, bool random) {
  const size_t s = kState;
  auto values = [&](size_t n) { return random ? noise.many(n, 0.1f) : zeros(n); };
  w.tensor(prefix + "mlp_ln.weight", {kState}, random ? ones(s) : zeros(s));
  w.tensor(prefix + "mlp_ln.bias", {kState}, zeros(s));
  w.tensor(prefix + "mlp.0.weight", {kState, 4 * kState}, values(4 * s * s), true);
  w.tensor(prefix + "mlp.0.bias", {4 * kState}, zeros(4 * s));
  w.tensor(prefix + "mlp.2.weight", {4 * kState, kState}, values(4 * s * s), true);
  w.tensor(prefix + "mlp.2.bias", {kState}, zeros(s));
  w.tensor(prefix + "attn_ln.weight", {kState}, random ? ones(s) : zeros(s));
  w.tensor(prefix + "attn_ln.bias", {kState}, zeros(s));
  w.tensor(prefix + "attn.query.weight", {kState, kState}, values(s * s), true);
  w.tensor(prefix + "attn.query.bias", {kState}, zeros(s));
  w.tensor(prefix + "attn.key.weight", {kState, kState}, values(s * s), true);
  w.tensor(prefix + "attn.value.weight", {kState, kState}, values(s * s), true);
  w.tensor(prefix + "attn.value.bias", {kState}, zeros(s));
  w.tensor(prefix + "attn.out.weight", {kState, kState}, values(s * s), true);
  w.tensor(prefix + "attn.out.bias", {kState}, zeros(s));
}

}  // namespace

void write_tiny_speech_model(const std::filesystem::path& path, const std::string& text) {
  Writer w(path);
  Noise noise;
  w.u32(0x67676d6c);                                                                               // "ggml"
  for (int32_t v : {kVocab, kAudioCtx, kState, 1, 1, kTextCtx, kState, 1, 1, kMels, 1}) w.i32(v);  // 1: F16

  w.i32(kMels);
  w.i32(kFft);
  std::vector<float> filters = noise.many(static_cast<size_t>(kMels) * kFft, 0.01f);
  for (auto& f : filters) f = f < 0 ? -f : f;
  w.floats(filters);

  // Token 0 is the word, token 1 the blank that whisper.cpp suppresses at the start; the loader
  // names the rest itself.
  w.i32(2);
  for (const std::string& token : {text, std::string(" ")}) {
    w.u32(static_cast<uint32_t>(token.size()));
    w.bytes(token);
  }

  const size_t s = kState;
  w.tensor("encoder.positional_embedding", {kState, kAudioCtx}, noise.many(s * kAudioCtx, 0.1f));
  w.tensor("encoder.conv1.weight", {3, kMels, kState}, noise.many(3 * kMels * s, 0.1f), true);
  w.tensor("encoder.conv1.bias", {1, kState}, zeros(s));
  w.tensor("encoder.conv2.weight", {3, kState, kState}, noise.many(3 * s * s, 0.1f), true);
  w.tensor("encoder.conv2.bias", {1, kState}, zeros(s));
  w.tensor("encoder.ln_post.weight", {kState}, ones(s));
  w.tensor("encoder.ln_post.bias", {kState}, zeros(s));
  layer(w, noise, "encoder.blocks.0.", true);

  // The decoder's blocks are all zeros, so they leave the residual stream alone; its output is the
  // final layer norm of the current token's embedding, and the logits are that dotted with the same
  // (tied) embeddings. Three zero-mean directions make a two-step program: from any ordinary token
  // (a timestamp) the word scores highest, from the word the end token does.
  auto direction = [&](int k, float scale) {
    std::vector<float> v(s, 0.0f);
    v[2 * k] = scale;
    v[2 * k + 1] = -scale;
    return v;
  };
  std::vector<float> embedding(s * kVocab);
  const std::vector<float> ordinary = direction(0, 10.0f);
  std::vector<float> word = direction(0, 30.0f);
  const std::vector<float> second = direction(1, 10.0f);
  for (size_t i = 0; i < s; ++i) word[i] += second[i];
  const std::vector<float> end = direction(1, 200.0f);
  for (int32_t t = 0; t < kVocab; ++t) {
    const auto& v = t == 0 ? word : t == kEndToken ? end : ordinary;
    std::copy(v.begin(), v.end(), embedding.begin() + static_cast<std::ptrdiff_t>(t * s));
  }
  w.tensor("decoder.positional_embedding", {kState, kTextCtx}, zeros(s * kTextCtx));
  w.tensor("decoder.token_embedding.weight", {kState, kVocab}, embedding, true);
  w.tensor("decoder.ln.weight", {kState}, ones(s));
  w.tensor("decoder.ln.bias", {kState}, zeros(s));
  const std::string d = "decoder.blocks.0.";
  layer(w, noise, d, false);
  w.tensor(d + "cross_attn_ln.weight", {kState}, zeros(s));
  w.tensor(d + "cross_attn_ln.bias", {kState}, zeros(s));
  w.tensor(d + "cross_attn.query.weight", {kState, kState}, zeros(s * s), true);
  w.tensor(d + "cross_attn.query.bias", {kState}, zeros(s));
  w.tensor(d + "cross_attn.key.weight", {kState, kState}, zeros(s * s), true);
  w.tensor(d + "cross_attn.value.weight", {kState, kState}, zeros(s * s), true);
  w.tensor(d + "cross_attn.value.bias", {kState}, zeros(s));
  w.tensor(d + "cross_attn.out.weight", {kState, kState}, zeros(s * s), true);
  w.tensor(d + "cross_attn.out.bias", {kState}, zeros(s));
}

}  // namespace qv::test
