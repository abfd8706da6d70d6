// Where the model file lives and its verified download, against a loopback server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "desktop/whisper/model_cache.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::speech {
namespace model_cache_test {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::ScopedEnv;

// Sets environment variables, calls the path, address, digest and ensure_model functions, and
// compares their results and error text exactly. Each test builds a Home, which moves HOME to a
// temporary folder and clears the model settings, and then layers further ScopedEnv values on top
// for a single scope. Downloads go to a FakeHttpServer on loopback, whose request log shows
// whether the network was used at all. The callback given to ensure_model counts how often a
// download is announced.
std::string model_bytes(size_t n) {
  std::string s(n, '\0');
  // The cast keeps the low byte, so byte 1 is 131 and byte 2 is 6 (262 - 256). The product alone
  // would repeat every 256 bytes; the shifted term changes every 128, so blocks swapped nearby
  // would change the digest.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return s;
}

// Everything in the models folder, to show that no partial file stays behind.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload a folder that cannot be opened gives an empty list instead of an
  // exception, so an empty result alone does not prove that the folder exists.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// The member order matters: env is initialised from dir.path(), so dir must be declared first.
// Destruction runs in reverse, so env goes before the folder does.
struct Home {
  test::TempDir dir;
  ScopedEnv env{{"HOME", dir.path().string()},
                {"QUORVESSAN_WHISPER_MODEL", std::nullopt},
                {"QUORVESSAN_WHISPER_MODEL_URL", std::nullopt},
                {"QUORVESSAN_WHISPER_MODEL_SHA256", std::nullopt}};
  fs::path models() const { return dir.path() / ".quorvessan-world" / "models"; }
};

TEST(ModelCache, PathFileNameAndAddressFollowTheSettings) {
  Home home;
  EXPECT_EQ(model_filename(), "ggml-base.en.bin");
  EXPECT_EQ(*model_path(), home.models() / "ggml-base.en.bin");
  EXPECT_EQ(model_url(), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin");

  ScopedEnv small("QUORVESSAN_WHISPER_MODEL", "ggml-small.en.bin");
  EXPECT_EQ(*model_path(), home.models() / "ggml-small.en.bin");
  EXPECT_EQ(model_url(), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin");
  {
    // A full address replaces the derived one outright: the model name is still ggml-small.en.bin
    // here and does not appear in the result.
    ScopedEnv url("QUORVESSAN_WHISPER_MODEL_URL", "http://mirror.example/any/where");
    EXPECT_EQ(model_url(), "http://mirror.example/any/where");
  }
  // An absolute setting is the path itself and is not placed under the models folder.
  ScopedEnv absolute("QUORVESSAN_WHISPER_MODEL", "/opt/models/m.bin");
  EXPECT_EQ(*model_path(), fs::path("/opt/models/m.bin"));
  // Not valid UTF-8 counts as unset.
  ScopedEnv odd("QUORVESSAN_WHISPER_MODEL", "bad\xff.bin");
  // The fallback is the built-in default, not the value set just before by an outer ScopedEnv.
  EXPECT_EQ(model_filename(), "ggml-base.en.bin");
}

TEST(ModelCache, TheDigestComesFromTheSettingOrThePublishedList) {
  Home home;
  // The result has two layers: the outer one fails on an invalid setting, the inner one is empty
  // when no digest is known. Both must be checked before the digest is read.
  auto builtin = expected_digest();
  ASSERT_TRUE(builtin && *builtin);
  EXPECT_EQ((*builtin)->algorithm, "sha1");
  EXPECT_EQ((*builtin)->hex, "137c40403d78fd54d454da0f9bd998f78703390c");
  {
    // A name outside the list is no error at this level; ensure_model is what turns the missing
    // digest into a refusal.
    ScopedEnv custom("QUORVESSAN_WHISPER_MODEL", "mine.bin");
    auto none = expected_digest();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  // Surrounding spaces are dropped and the hex is lowered, so 64 times 'A' comes back as 64 times
  // 'a'.
  ScopedEnv set("QUORVESSAN_WHISPER_MODEL_SHA256", " " + std::string(64, 'A') + " ");
  auto from_setting = expected_digest();
  ASSERT_TRUE(from_setting && *from_setting);
  EXPECT_EQ((*from_setting)->algorithm, "sha256");
  EXPECT_EQ((*from_setting)->hex, std::string(64, 'a'));
  // One digit short, the right length with a non-hex letter, and set but empty: each is an error
  // and does not fall back to the published list.
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    ScopedEnv wrong("QUORVESSAN_WHISPER_MODEL_SHA256", bad);
    auto r = expected_digest();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid QUORVESSAN_WHISPER_MODEL_SHA256");
  }
}

TEST(ModelCache, ACachedFileIsUsedWithoutAskingTheNetwork) {
  Home home;
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{500, "text/plain", "no"}; });
  ScopedEnv url("QUORVESSAN_WHISPER_MODEL_URL", server.base_url() + "/m");
  fs::create_directories(home.models());
  // The temporary stream closes at the end of this statement, so the bytes are on file before
  // ensure_model looks. Six bytes that match no digest are accepted: the size and checksum tests
  // apply to downloads, not to a file already present.
  std::ofstream(home.models() / "ggml-base.en.bin") << "cached";
  int announced = 0;
  auto path = ensure_model([&] { ++announced; });
  ASSERT_TRUE(path) << path.error().joined();
  EXPECT_EQ(*path, home.models() / "ggml-base.en.bin");
  EXPECT_EQ(announced, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelCache, DownloadsFollowRedirectsAndLandOnlyWhenTheDigestMatches) {
  Home home;
  const std::string body = model_bytes(1'200'000);
  FakeHttpServer server([&](const FakeRequest& r) {
    if (r.target == "/start") {
      FakeResponse moved;
      // Location holds a path without a host, so the client has to resolve it against the address
      // it asked first.
      moved.raw =
          "HTTP/1.1 302 Found\r\nLocation: /files/model\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      return moved;
    }
    return FakeResponse{200, "application/octet-stream", body};
  });
  ScopedEnv env{{"QUORVESSAN_WHISPER_MODEL_URL", server.base_url() + "/start"},
                {"QUORVESSAN_WHISPER_MODEL_SHA256", sha256_hex(body)}};
  // An empty file is not a model: it is downloaded again, into a folder that already exists.
  fs::create_directories(home.models());
  // Opening the stream creates the file and nothing is written, which leaves it at zero length.
  std::ofstream(home.models() / "ggml-base.en.bin").flush();
  int announced = 0;
  auto path = ensure_model([&] { ++announced; });
  ASSERT_TRUE(path) << path.error().joined();
  // One announcement covers the whole download, although the redirect makes it two requests.
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(read_file(*path).value_or(""), body);
  EXPECT_EQ(listing(home.models()), std::vector<std::string>{"ggml-base.en.bin"});
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/files/model");
  EXPECT_EQ(server.requests()[1].method, "GET");
}

// The models folder is inside the gateway's data folder: made first by this program, it is made
// private as the gateway would make it, whatever the umask leaves to others.
TEST(ModelCache, AFirstDownloadMakesTheDataFolderPrivate) {
  Home home;
  const std::string body = model_bytes(1'100'000);
  FakeHttpServer server([&](const FakeRequest&) {
    return FakeResponse{200, "application/octet-stream", body};
  });
  ScopedEnv env{{"QUORVESSAN_WHISPER_MODEL_URL", server.base_url() + "/m"},
                {"QUORVESSAN_WHISPER_MODEL_SHA256", sha256_hex(body)}};
  // Under umask 022 a plain mkdir with mode 0777 would give 0755, so finding 0700 shows the mode
  // is set on purpose. The umask belongs to the whole process and is put back before the first
  // assertion can leave the test.
  const mode_t before = ::umask(022);
  // An empty callback is allowed; the download runs without an announcement.
  auto path = ensure_model({});
  ::umask(before);
  ASSERT_TRUE(path) << path.error().joined();
  for (const fs::path& dir : {home.models().parent_path(), home.models()}) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of either folder would fail the
    // directory check.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(ModelCache, AFailedDownloadLeavesNothingBehind) {
  struct Case {
    int status;
    std::string body;
    std::string digest;  // of what the server sends when empty
    std::string expected;
  };
  const std::string good = model_bytes(1'000'000);
  // The status is judged before the size: "missing" is only 7 bytes, yet the error names the 404.
  // The 23-byte page is sent with its own correct digest, so size alone rejects it. The last row
  // is large enough and fails on the digest.
  const Case cases[] = {
      {404, "missing", "", "model download failed: HTTP 404 Not Found from {url}"},
      {200, "<html>error page</html>", "",
       "downloaded model is implausibly small (23 bytes) \u2014 wrong URL?"},
      {200, good, std::string(64, '0'), "downloaded model does not match its checksum"},
  };
  for (const auto& c : cases) {
    // A new home for each row keeps one row's files out of the next row's listing.
    Home home;
    FakeHttpServer server([&](const FakeRequest&) { return FakeResponse{c.status, "text/plain", c.body}; });
    const std::string url = server.base_url() + "/m.bin";
    ScopedEnv env{{"QUORVESSAN_WHISPER_MODEL", "tiny-test.bin"},
                  {"QUORVESSAN_WHISPER_MODEL_URL", url},
                  {"QUORVESSAN_WHISPER_MODEL_SHA256", c.digest.empty() ? sha256_hex(c.body) : c.digest}};
    auto path = ensure_model([] {});
    ASSERT_FALSE(path) << c.expected;
    std::string expected = c.expected;
    // The server's address is known only at run time, so the 5 characters of the placeholder are
    // swapped for it here; rows without it stay as they are.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(path.error().message(), expected);
    // The models folder was made for the download, and nothing stayed in it.
    EXPECT_TRUE(fs::is_directory(home.models()));
    EXPECT_TRUE(listing(home.models()).empty()) << c.expected;
  }
}

TEST(ModelCache, NothingIsFetchedThatCannotBeChecked) {
  Home home;
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "text/plain", "x"}; });
  // This name has no published digest and none is set, so ensure_model must refuse before it
  // announces or requests anything.
  ScopedEnv env{{"QUORVESSAN_WHISPER_MODEL", "custom.bin"},
                {"QUORVESSAN_WHISPER_MODEL_URL", server.base_url() + "/custom.bin"}};
  int announced = 0;
  auto path = ensure_model([&] { ++announced; });
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "no checksum known for custom.bin; set QUORVESSAN_WHISPER_MODEL_SHA256");
  EXPECT_EQ(announced, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelCache, AnUnreachableServerNamesTheAddress) {
  Home home;
  std::string url;
  {
    // The server is destroyed at the end of this block, which leaves an address that was real but
    // no longer answers.
    FakeHttpServer gone([](const FakeRequest&) { return FakeResponse{}; });
    url = gone.base_url() + "/m.bin";
  }
  ScopedEnv env{{"QUORVESSAN_WHISPER_MODEL_URL", url},
                {"QUORVESSAN_WHISPER_MODEL_SHA256", std::string(64, 'a')}};
  auto path = ensure_model([] {});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "request model from " + url);
}

}  // namespace
}  // namespace model_cache_test
}  // namespace qv::speech
