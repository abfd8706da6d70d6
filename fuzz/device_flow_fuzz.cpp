// GitHub's device-flow answers, as the gateway reads them: the device-code answer, the token poll's
// answer and the user look-up, served by a loopback fake of GitHub (the answer records are private
// to the flow, so it runs whole). The input holds the three bodies separated by NUL bytes. Whatever
// they hold, the flow ends with a code, a grant or a status, never a fault; a grant carries what
// the bodies said.

#include <memory>
#include <mutex>
#include <string>

#include "common/http_client.hpp"
#include "credentials/keyring.hpp"
#include "fuzz/fuzz_support.hpp"
#include "gateway/src/entity/github_device_flow.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace {

using qv::fuzz::require;
using namespace qv::gateway;

std::mutex answers_mutex;
std::string device_answer, token_answer, user_answer;

qv::test::FakeHttpServer& github() {
  static qv::test::FakeHttpServer fake([](const qv::test::FakeRequest& r) {
    std::lock_guard lock(answers_mutex);
    if (r.target == "/login/device/code")
      return qv::test::FakeResponse{200, "application/json", device_answer};
    if (r.target == "/login/oauth/access_token")
      return qv::test::FakeResponse{200, "application/json", token_answer};
    if (r.target == "/api/user") return qv::test::FakeResponse{200, "application/json", user_answer};
    return qv::test::FakeResponse{404, "text/plain", "no"};
  });
  return fake;
}

constexpr const char* kSession = "5f0c1d2e-0000-4000-8000-000000000001";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv(std::string(kGithubClientIdVariable).c_str(), "Iv1.fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::bytes(data, size);
  const size_t a = input.find('\0');
  const size_t b = a == std::string_view::npos ? a : input.find('\0', a + 1);
  {
    std::lock_guard lock(answers_mutex);
    device_answer.assign(input.substr(0, a));
    token_answer.assign(a == std::string_view::npos ? std::string_view{} : input.substr(a + 1, b - a - 1));
    user_answer.assign(b == std::string_view::npos ? std::string_view{} : input.substr(b + 1));
  }
  static auto keychain = std::make_shared<qv::credentials::MemoryKeyringBackend>();
  GithubDeviceFlow flow;
  static auto http = std::make_shared<qv::HttpClient>();
  flow.http = http;
  flow.keyring = std::make_shared<qv::credentials::MemoryKeyringStore>(keychain);
  flow.endpoints.web_base = github().base_url();
  flow.endpoints.api_base = github().base_url() + "/api";

  auto started = qv::test::run_coro(start_github_device_authorization(flow, kSession, {}));
  if (const auto* code = std::get_if<GithubDeviceStarted>(&started)) {
    (void)github_authorization_url(code->code.verification_uri, code->code.user_code);
  }
  auto grant = qv::test::run_coro(complete_github_device_authorization(flow, kSession));
  if (grant) {
    require(
        !grant->account_id.empty() && grant->account_id.find_first_not_of("0123456789") == std::string::npos,
        "a grant's account id is not a decimal number", grant->account_id);
  }
  return 0;
}
