// The onboarding wizard of the real binary on a pseudo-terminal: keys as a person types them (Enter,
// arrows, a lone Escape, backspace, letters), the configuration it then writes, and its mode.

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace wizard_terminal_e2e_test {
namespace {

// The program on the subordinate side of a pseudo-terminal; the test types on the main side.
class OnTerminal {
 public:
  OnTerminal(std::vector<std::string> args, std::vector<std::string> env) {
    pid_ = ::forkpty(&main_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (main_ >= 0) ::close(main_);
  }

  // Reads what the program wrote until `text` shows up (true) or it falls silent for 10 s.
  bool wait_for(const std::string& text) {
    while (screen_.find(text, seen_) == std::string::npos) {
      pollfd p{main_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return false;
      char buffer[4096];
      const ssize_t n = ::read(main_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }

  void type(const std::string& keys) {
    // Separate key presses arrive apart, as from a person.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(main_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  int wait_exit() {
    while (wait_for("\x01never\x01")) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& screen() const { return screen_; }

 private:
  int main_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
  std::size_t seen_ = 0;
};

TEST(WizardOnATerminal, KeysAsTypedMakeTheConfiguration) {
  qv::test::TempDir home;
  qv::test::TempDir bin;  // no model program, no editor: nothing of this machine takes part
  const std::string config = (home.path() / "conf" / "q.toml").string();
  OnTerminal wizard({test::world_binary(), "--config", config, "--onboard"},
                    {"HOME=" + home.path().string(), "PATH=" + bin.path().string(), "TERM=xterm"});
  ASSERT_TRUE(wizard.wait_for("Continue? (Y/n)")) << wizard.screen();
  wizard.type("q");  // means nothing here
  wizard.type("\r");
  ASSERT_TRUE(wizard.wait_for("Other (OpenAI-compatible API)")) << wizard.screen();
  wizard.type("\x1b");  // a lone Escape does not leave the question
  wizard.type("\x1b[B");
  wizard.type("\x1b[B");
  wizard.type("\r");  // the third item: Ollama
  ASSERT_TRUE(wizard.wait_for("? Ollama base URL: http://localhost:11434")) << wizard.screen();
  wizard.type("\x7f\x7f\x7f\x7f\x7f" "1\r");  // a port nothing listens on
  ASSERT_TRUE(wizard.wait_for("(Ollama not reachable or no models; enter model name)")) << wizard.screen();
  ASSERT_TRUE(wizard.wait_for("? Default agent model: llama3.2")) << wizard.screen();
  wizard.type("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\r");  // emptied: no answer, asked again
  wizard.type("phi3\r");
  ASSERT_TRUE(wizard.wait_for("(recommended if exposed) (Y/n)")) << wizard.screen();
  wizard.type("n");
  ASSERT_TRUE(wizard.wait_for("(y/N)")) << wizard.screen();
  wizard.type("\r");  // the default: no vault
  ASSERT_TRUE(wizard.wait_for("edit it now? (y/N)")) << wizard.screen();
  wizard.type("N");
  EXPECT_EQ(wizard.wait_exit(), 0) << wizard.screen();
  EXPECT_NE(wizard.screen().find("Setup complete. Start the gateway:"), std::string::npos) << wizard.screen();

  const std::string written = qv::test::read_text_file(config);
  EXPECT_NE(written.find("model = \"phi3\"\n"), std::string::npos) << written;
  EXPECT_NE(written.find("provider = \"ollama\"\nbase_url = \"http://localhost:1\"\napi_key_env = \"OLLAMA_API_KEY\"\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("backend = \"auto\"\n"), std::string::npos) << written;
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WizardOnATerminal, InterruptEndsItWithoutWriting) {
  qv::test::TempDir home;
  const std::string config = (home.path() / "q.toml").string();
  OnTerminal wizard({test::world_binary(), "--config", config, "--onboard"},
                    {"HOME=" + home.path().string(), "PATH=/nonexistent", "TERM=xterm"});
  ASSERT_TRUE(wizard.wait_for("Continue? (Y/n)")) << wizard.screen();
  wizard.type("\x03");
  EXPECT_EQ(wizard.wait_exit(), 1) << wizard.screen();
  EXPECT_NE(wizard.screen().find("Onboarding interrupted."), std::string::npos) << wizard.screen();
  EXPECT_FALSE(std::filesystem::exists(config));
}

}  // namespace
}  // namespace wizard_terminal_e2e_test
}  // namespace qv::gateway
