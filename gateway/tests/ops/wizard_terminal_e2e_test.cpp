// The onboarding wizard of the real binary on a pseudo-terminal: keys as a person types them (Enter,
// arrows, a lone Escape, backspace, letters), the configuration it then writes, and its mode.

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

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

  // Reads what the program wrote until `text` shows up (true) or it falls silent for as long as a
  // wait may last.
  bool wait_for(const std::string& text) {
    while (screen_.find(text, seen_) == std::string::npos) {
      if (!read_screen(static_cast<int>(qv::test::patience().count()))) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }

  // Types `keys` once the program waits for a key, as a person types after seeing the last one taken:
  // separate key presses arrive apart, and a lone Escape is never followed by the next key within the
  // moment the program gives an escape sequence to arrive in.
  void type(const std::string& keys) {
    ASSERT_TRUE(qv::test::eventually([&] {
      read_screen(0);  // a program blocked on a full screen never comes back for its keys
      return waits_for_key();
    })) << screen_;
    const long before = bytes_read();
    ASSERT_EQ(::write(main_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    taken_ = before + static_cast<long>(keys.size());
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
  // Whether this machine shows what the program waits on and has read (some forbid reading another
  // process's system call and counts).
  bool shows_its_waits() const { return !syscall_line().empty() && bytes_read() >= 0; }

 private:
  std::string syscall_line() const {
    return qv::read_file("/proc/" + std::to_string(pid_) + "/syscall").value_or(std::string());
  }

  // Adds what the program has written within `timeout_ms`; false when nothing came or it has ended.
  bool read_screen(int timeout_ms) {
    pollfd p{main_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::read(main_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // What the program has read so far, in bytes (its /proc/<pid>/io): between two questions it reads
  // nothing but its terminal.
  long bytes_read() const {
    std::istringstream io(qv::read_file("/proc/" + std::to_string(pid_) + "/io").value_or(std::string()));
    std::string field;
    long count = -1;
    while (io >> field >> count) {
      if (field == "rchar:") return count;
    }
    return -1;
  }

  // Whether the program is blocked reading its terminal: every key typed so far taken (it has read
  // as many bytes as were typed; the terminal may hand them over later than they were written) and
  // the next one awaited (the system call it sleeps in, and its first argument, the descriptor; a
  // program at work shows "running").
  bool waits_for_key() const {
    if (bytes_read() < taken_) return false;
    std::istringstream call(syscall_line());
    long number = -1;
    std::string descriptor;
    call >> number >> descriptor;
    return number == SYS_read && descriptor == "0x0";
  }

  int main_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
  std::size_t seen_ = 0;
  long taken_ = 0;  // what the program has read once it has taken every key typed
};

TEST(WizardOnATerminal, KeysAsTypedMakeTheConfiguration) {
  qv::test::TempDir home;
  qv::test::TempDir bin;  // no model program, no editor: nothing of this machine takes part
  const std::string config = (home.path() / "conf" / "q.toml").string();
  OnTerminal wizard({test::world_binary(), "--config", config, "--onboard"},
                    {"HOME=" + home.path().string(), "PATH=" + bin.path().string(), "TERM=xterm"});
  ASSERT_TRUE(wizard.wait_for("Continue? (Y/n)")) << wizard.screen();
  if (!wizard.shows_its_waits()) GTEST_SKIP() << "this machine hides what a process waits on and has read";
  wizard.type("q");  // means nothing here
  wizard.type("\r");
  ASSERT_TRUE(wizard.wait_for("Other (OpenAI-compatible API)")) << wizard.screen();
  wizard.type("\x1b");  // a lone Escape does not leave the question
  wizard.type("\x1b[B");
  wizard.type("\x1b[B");
  wizard.type("\r");  // the third item: Ollama
  ASSERT_TRUE(wizard.wait_for("? Ollama base URL: http://localhost:11434")) << wizard.screen();
  // Typed without clearing the address shown, which the answer starts out holding: asked again.
  wizard.type("http://127.0.0.1:9\r");
  ASSERT_TRUE(wizard.wait_for("\"http://localhost:11434http://127.0.0.1:9\" is not one address"))
      << wizard.screen();
  ASSERT_TRUE(wizard.wait_for("? Ollama base URL: http://localhost:11434")) << wizard.screen();
  wizard.type(
      "\x7f\x7f\x7f\x7f\x7f"
      "1\r");  // a port nothing listens on
  ASSERT_TRUE(wizard.wait_for("(Ollama not reachable or no models; enter model name)")) << wizard.screen();
  ASSERT_TRUE(wizard.wait_for("? Default agent model: llama3.2")) << wizard.screen();
  wizard.type("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\r");  // emptied: no answer, asked again
  wizard.type("phi3\r");
  ASSERT_TRUE(wizard.wait_for("(otherwise the first start makes one) (Y/n)")) << wizard.screen();
  wizard.type("n");
  ASSERT_TRUE(wizard.wait_for("(y/N)")) << wizard.screen();
  wizard.type("\r");  // the default: no vault
  ASSERT_TRUE(wizard.wait_for("edit it now? (y/N)")) << wizard.screen();
  wizard.type("N");
  EXPECT_EQ(wizard.wait_exit(), 0) << wizard.screen();
  EXPECT_NE(wizard.screen().find("Setup complete. Start the gateway:"), std::string::npos) << wizard.screen();

  const std::string written = qv::test::read_text_file(config);
  EXPECT_NE(written.find("model = \"phi3\"\n"), std::string::npos) << written;
  EXPECT_NE(
      written.find(
          "provider = \"ollama\"\nbase_url = \"http://localhost:1\"\napi_key_env = \"OLLAMA_API_KEY\"\n"),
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
  if (!wizard.shows_its_waits()) GTEST_SKIP() << "this machine hides what a process waits on and has read";
  wizard.type("\x03");
  EXPECT_EQ(wizard.wait_exit(), 1) << wizard.screen();
  EXPECT_NE(wizard.screen().find("Onboarding interrupted."), std::string::npos) << wizard.screen();
  EXPECT_FALSE(std::filesystem::exists(config));
}

}  // namespace
}  // namespace wizard_terminal_e2e_test
}  // namespace qv::gateway
