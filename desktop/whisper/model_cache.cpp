/*
 * Finds the speech model on disk or downloads it. The way in is ensure_model, which returns early
 * for a file already present, settles the expected digest before any network traffic, then runs
 * the fetch coroutine to its end on an io_context of its own. Caller and coroutine share one
 * Download: the caller fills in address, algorithm and descriptor, and reads error, byte count and
 * digest after the run. The bytes land in a temporary file that is renamed onto the model path
 * only after size and digest have passed.
 */
#include "desktop/whisper/model_cache.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"

namespace qv::speech {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultFile = "ggml-base.en.bin";
constexpr std::string_view kDefaultBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
// Serves as the deadline for the whole fetch and also as the connect and idle limits, so neither
// of those ends a slow transfer before the deadline does.
constexpr std::chrono::seconds kTotalTimeout{600};
// Tested before the digest, so a short error page served with status 200 is reported as a likely
// wrong address and not as a checksum mismatch.
constexpr size_t kSmallestModel = 1'000'000;

// The published model files and the SHA-1 digests the whisper.cpp sources list for them.
struct KnownModel {
  std::string_view file;
  std::string_view sha1;
};
// The digests are compared as text with the lower-case output of Hasher, so entries must be lower
// case too.
constexpr std::array<KnownModel, 16> kKnownModels{{
    {"ggml-tiny.bin", "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
    {"ggml-tiny.en.bin", "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
    {"ggml-base.bin", "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
    {"ggml-base.en.bin", "137c40403d78fd54d454da0f9bd998f78703390c"},
    {"ggml-small.bin", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
    {"ggml-small.en.bin", "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022"},
    {"ggml-small.en-tdrz.bin", "b6c6e7e89af1a35c08e6de56b66ca6a02a2fdfa1"},
    {"ggml-medium.bin", "fd9727b6e1217c2f614f9b698455c4ffd82463b4"},
    {"ggml-medium.en.bin", "8c30f0e44ce9560643ebd10bbe50cd20eafd3723"},
    {"ggml-large-v1.bin", "b1caaf735c4cc1429223d5a74f0f4d0b9b59a299"},
    {"ggml-large-v2.bin", "0f4c8e34f21cf1a914c59d8b3ce882345ad349d6"},
    {"ggml-large-v2-q5_0.bin", "00e39f2196344e901b3a2bd5814807a769bd1630"},
    {"ggml-large-v3.bin", "ad82bf6a9043ceed055076d0fd39f5f186ff8062"},
    {"ggml-large-v3-q5_0.bin", "e6e2ed78495d403bef4b7cff42ef4aaadcfea8de"},
    {"ggml-large-v3-turbo.bin", "4af2b29d7ec73d781377bfd1758ca957a807e941"},
    {"ggml-large-v3-turbo-q5_0.bin", "e050f7970618a659205450ad97eb95a18d69c9ee"},
}};

// A variable that is set but empty comes back as an empty string, not as nullopt, which is why
// home_dir tests for emptiness itself.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_dir() {
  if (auto home = setting("HOME"); home && !home->empty()) return fs::path(*home);
  // getpwuid_r puts the strings of the entry in this buffer, so it has to live until pw_dir has
  // been copied into the path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also gives 0, with found left null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// True for an empty string; expected_digest checks the length first.
bool is_hex(std::string_view s) {
  for (char c : s) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

// A digest over the bytes as they stream past.
class Hasher {
 public:
  // Any name but "sha1" selects SHA-256; expected_digest produces only these two names.
  explicit Hasher(const std::string& algorithm) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), algorithm == "sha1" ? EVP_sha1() : EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finishes the digest, so call it once, after the last update.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return hex_lower(out, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The temporary file a download streams into; removed unless it was moved into place.
struct TempFile {
  fs::path path;
  FileDescriptor fd;
  bool kept = false;
  // Runs on every early return of ensure_model. The path stays empty until the file exists, so a
  // failed creation unlinks nothing.
  ~TempFile() {
    fd.reset();
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

struct Download {
  std::string url;
  std::string algorithm;
  // Borrowed from the TempFile, which must stay open until the coroutine has finished.
  int fd = -1;
  // Results, read once the coroutine has finished.
  std::optional<Error> error;
  size_t bytes = 0;
  std::string digest_hex;
};

// Both references must outlive the coroutine. It is spawned detached, so failures are stored in
// the Download instead of being returned.
asio::awaitable<void> fetch(HttpClient& client, Download& d) {
  // Taken before the request is opened, so connecting and redirects count as well: if they use 100
  // s, the timer below leaves 500 s for the body.
  const auto deadline = std::chrono::steady_clock::now() + kTotalTimeout;
  HttpLimits limits;
  limits.connect_timeout = kTotalTimeout;
  limits.idle_timeout = kTotalTimeout;
  limits.max_redirects = 10;
  limits.max_body_bytes = size_t{1} << 40;
  HttpRequest request{"GET", d.url, {}, ""};
  auto opened = co_await client.open_stream(std::move(request), limits);
  if (!opened) {
    d.error = Error(std::move(opened.error())).context("request model from " + d.url);
    co_return;
  }
  auto& stream = **opened;
  if (stream.status() < 200 || stream.status() > 299) {
    d.error = Error(
        fmt::format("model download failed: HTTP {} from {}", http_status_text(stream.status()), d.url));
    co_return;
  }
  // Streams have no total time-out of their own: the rest of the 600 s stops the transfer.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // Cancelling the timer also runs this handler, with an error code set; only a real expiry may
  // stop the stream.
  timer.async_wait([stop = stream.stopper()](const boost::system::error_code& ec) {
    if (!ec) stop();
  });
  Hasher hasher(d.algorithm);
  for (;;) {
    auto piece = co_await stream.read();
    if (!piece) {
      d.error = Error(std::move(piece.error())).context("read model body");
      break;
    }
    // An empty optional inside a successful result marks the end of the body.
    if (!*piece) break;
    // Hashing while streaming avoids reading a large file back afterwards.
    hasher.update(**piece);
    d.bytes += (*piece)->size();
    if (const int err = write_all(d.fd, **piece); err != 0) {
      d.error = Error(std::string(std::strerror(err))).context("write model bytes");
      break;
    }
  }
  // A wait still pending would keep io.run() going until the deadline.
  timer.cancel();
  if (!d.error) d.digest_hex = hasher.hex();
}

}  // namespace

std::string model_filename() {
  return setting("QUORVESSAN_WHISPER_MODEL").value_or(std::string(kDefaultFile));
}

Result<fs::path> model_path() {
  auto home = home_dir();
  if (!home) return fail("cannot resolve home directory");
  return *home / ".quorvessan-world" / "models" / model_filename();
}

std::string model_url() {
  if (auto url = setting("QUORVESSAN_WHISPER_MODEL_URL")) return *url;
  return std::string(kDefaultBase) + "/" + model_filename();
}

Result<std::optional<ModelDigest>> expected_digest() {
  // The setting is looked at first, so it also replaces the built-in SHA-1 of a published file
  // name.
  if (auto value = setting("QUORVESSAN_WHISPER_MODEL_SHA256")) {
    std::string hex = ascii_lower(trim_ascii(*value));
    if (hex.size() != 64 || !is_hex(hex)) return fail("invalid QUORVESSAN_WHISPER_MODEL_SHA256");
    ModelDigest digest;
    digest.algorithm = "sha256";
    digest.hex = std::move(hex);
    return std::optional<ModelDigest>(std::move(digest));
  }
  const std::string file = model_filename();
  for (const auto& known : kKnownModels) {
    if (known.file == file) return ModelDigest{"sha1", std::string(known.sha1)};
  }
  return std::optional<ModelDigest>();
}

Result<fs::path> ensure_model(const std::function<void()>& announce) {
  auto path = model_path();
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  // On failure file_size returns the largest value, which passes the "> 0" test, so ec has to be
  // checked after it.
  if (fs::is_regular_file(*path, ec) && fs::file_size(*path, ec) > 0 && !ec) return *path;

  // A download is only worth starting when its result can be checked.
  auto digest = expected_digest();
  if (!digest) return fail(std::move(digest.error()));
  // The outer result carries a malformed setting, the inner optional an unknown file name.
  if (!*digest) {
    return fail("no checksum known for {}; set QUORVESSAN_WHISPER_MODEL_SHA256", model_filename());
  }
  if (announce) announce();

  const fs::path dir = path->parent_path();
  // Made private as the gateway makes its data folder, which this one is: a first start of this
  // program before the gateway's must not leave the gateway's secrets a folder others can read.
  if (!dir.empty()) {
    if (auto made = make_private_folders(dir.string()); !made) {
      return fail(std::move(made.error()).context("create model cache dir"));
    }
  }

  TempFile temp;
  {
    // The 5 below is the length of ".part", which mkstemps leaves alone while it fills in the X's:
    // "ggml-base.en.bin" gives "ggml-base.en.XXXXXX.part". Being in the model's own folder keeps
    // the later rename within one file system, and a unique name keeps two simultaneous starts
    // apart.
    std::string pattern = (dir / (path->stem().string() + ".XXXXXX.part")).string();
    const int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0) return fail(Error(std::strerror(errno)).context("create temp model file"));
    temp.path = pattern;
    temp.fd.reset(fd);
  }

  Download download;
  download.url = model_url();
  download.algorithm = (*digest)->algorithm;
  download.fd = temp.fd.get();
  {
    // Declared before io, so it is destroyed after it.
    HttpClient client;
    asio::io_context io;
    asio::co_spawn(io, fetch(client, download), asio::detached);
    io.run();
  }
  if (download.error) return fail(std::move(*download.error));
  if (download.bytes < kSmallestModel) {
    return fail("downloaded model is implausibly small ({} bytes) \u2014 wrong URL?", download.bytes);
  }
  if (download.digest_hex != (*digest)->hex) {
    return fail(Error(fmt::format("expected {} {}, got {}", (*digest)->algorithm, (*digest)->hex,
                                  download.digest_hex))
                    .context("downloaded model does not match its checksum"));
  }
  // mkstemps creates the file with mode 0600, hence the chmod. The sync comes before the rename so
  // that a crash cannot leave the final name on data that never reached the disk.
  if (::fchmod(temp.fd.get(), 0644) != 0 || ::fsync(temp.fd.get()) != 0) {
    return fail(Error(std::strerror(errno)).context("write model bytes"));
  }
  // Closed by hand because a late write error can surface here, and the destructor could not
  // report it.
  if (const int err = temp.fd.close(); err != 0)
    return fail(Error(std::strerror(err)).context("write model bytes"));
  if (::rename(temp.path.c_str(), path->c_str()) != 0) {
    return fail(Error(std::strerror(errno)).context("move model into place"));
  }
  // The temporary name is gone after the rename, so the destructor must not unlink it.
  temp.kept = true;
  if (!dir.empty()) {
    // Syncing the folder makes the rename itself durable. Failure is ignored, as the model is
    // already in place.
    FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  }
  return *path;
}

}  // namespace qv::speech
