#pragma once
// The speech model file: where it lives in the per-user cache and how it gets there. The file is not
// shipped; the first start downloads it, checks its digest and only then moves it into place, so the
// model path only ever holds a complete file that matched a known digest.
//
// Settings, read from the environment at every call (unset or not valid UTF-8 counts as unset):
//   QUORVESSAN_WHISPER_MODEL         file name in the models folder (default "ggml-base.en.bin")
//   QUORVESSAN_WHISPER_MODEL_URL     complete download address (default: the public model
//                                    repository's address for the file name)
//   QUORVESSAN_WHISPER_MODEL_SHA256  expected SHA-256 of the download, 64 hex digits; needed for
//                                    a model whose digest is not built in

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qv::speech {

// The file name setting, or "ggml-base.en.bin".
std::string model_filename();
// `~/.quorvessan-world/models` joined with the file name (an absolute name replaces the folder), or
// the error "cannot resolve home directory" (no HOME and no entry in the user database).
Result<std::filesystem::path> model_path();
// The address setting used verbatim, or the default base + "/" + the file name.
std::string model_url();

// A digest the download must match: "sha256" or "sha1" and the lower-case hex value.
struct ModelDigest {
  std::string algorithm;
  std::string hex;
};
// The SHA-256 setting when set, else the built-in digest of a published model file name, else none.
// A setting that is not 64 hex digits is an error.
Result<std::optional<ModelDigest>> expected_digest();

// The model path when it holds a non-empty file; otherwise calls `announce` and downloads the model
// (GET, redirects followed, TLS verified, system proxy, 600 s in all) into a temporary file of its
// own beside the model, checks status, size (at least 1,000,000 bytes) and digest, and renames it
// onto the model path. Nothing is left behind on failure. The outermost messages of the errors:
//   "cannot resolve home directory", "create model cache dir",
//   "no checksum known for <file>; set QUORVESSAN_WHISPER_MODEL_SHA256", "invalid
//   QUORVESSAN_WHISPER_MODEL_SHA256", "request model from <address>", "model download failed: HTTP <status>
//   from <address>", "read model body", "downloaded model is implausibly small (<n> bytes) — wrong URL?",
//   "downloaded model does not match its checksum", "create temp model file", "write model bytes",
//   "move model into place".
// Blocks the calling thread for the whole download.
Result<std::filesystem::path> ensure_model(const std::function<void()>& announce);

}  // namespace qv::speech
