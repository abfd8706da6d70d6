// `quorvessan-world credentials`: the real binary against a real Secret Service (a private D-Bus
// session with gnome-keyring) and without any.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh HOME for one test, removed afterwards.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "qv-credentials-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs one step of a shell script whose commands write <name>.out, <name>.err and <name>.rc.
Outcome outcome(const fs::path& dir, const std::string& name) {
  return {std::stoi(read_file(dir / (name + ".rc"))), read_file(dir / (name + ".out")),
          read_file(dir / (name + ".err"))};
}

// `input`, when given, is a shell command whose output becomes the command's standard input.
std::string step(const std::string& name, const std::string& args, const std::string& input = "") {
  return (input.empty() ? "" : input + " | ") + "\"$BIN\" credentials " + args + " >\"$HOME/" + name +
         ".out\" 2>\"$HOME/" + name + ".err\"; echo $? >\"$HOME/" + name + ".rc\"\n";
}

int run_script(const TempHome& home, const std::string& body, const std::string& launcher) {
  const fs::path script = home.path() / "steps.sh";
  std::ofstream(script) << "set -u\n" << body;
  const std::string command =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR HOME='" +
      home.path().string() + "' BIN='" + test::world_binary() + "' timeout 60 " + launcher + " sh '" +
      script.string() + "' >/dev/null 2>&1";
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Starts gnome-keyring in the script's D-Bus session and waits until it serves an unlocked keyring.
// The daemon takes its bus name a moment after it was started: a client that asks first has the bus
// start a second, locked daemon. Wait (10 s at most) for the name without asking the service itself,
// then for the login collection to be unlocked.
std::string keyring_prelude() {
  return "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
         "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
         "| "
         "grep -q 'boolean true'; do sleep 0.1; i=$((i+1)); done\n"
         "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.secrets "
         "/org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get "
         "string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q 'boolean false'; do "
         "sleep 0.1; i=$((i+1)); done\n";
}

void write_backend(const TempHome& home, const std::string& backend) {
  fs::create_directories(home.path() / ".quorvessan-world");
  std::ofstream(home.path() / ".quorvessan-world" / "quorvessan_world.toml")
      << "[credentials]\nbackend = \"" << backend << "\"\n";
}

std::string tree_text(const fs::path& root) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) all += read_file(entry.path());
  }
  return all;
}

TEST(CredentialsCommand, SetThenGetThroughARealKeyring) {
  TempHome home;
  const std::string body = keyring_prelude() + step("set", "set k v") + step("get", "get k") +
                           step("replace", "set k 'second value'") + step("again", "get k") +
                           step("missing", "get never-set") + step("list", "list");
  ASSERT_EQ(run_script(home, body, "dbus-run-session --"), 0);

  const auto set = outcome(home.path(), "set");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "OK\n");
  const auto get = outcome(home.path(), "get");
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "v\n");
  EXPECT_EQ(outcome(home.path(), "again").out, "second value\n");

  const auto missing = outcome(home.path(), "missing");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Error: "), std::string::npos) << missing.err;

  // The keys the keychain holds for this service, never a value.
  const auto list = outcome(home.path(), "list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "k\n");
  EXPECT_EQ(list.err, "");

  // The command reads no configuration and creates none.
  EXPECT_FALSE(fs::exists(home.path() / ".quorvessan-world"));
}

// No session bus: the default backend keeps secrets in the encrypted file store of the data folder;
// a configuration that names the keyring gets the reason and what to do instead.
TEST(CredentialsCommand, WithoutASecretServiceTheFileStoreKeepsThemAndTheKeyringSaysWhy) {
  TempHome home;
  ASSERT_EQ(run_script(home,
                       step("empty", "list") + step("set", "set k 'file-kept-value'") + step("get", "get k") +
                           // From standard input: one line end dropped, the rest kept as sent.
                           step("piped", "set llm.api_key.OPENAI_API_KEY -", "printf 'sk piped\\r\\n\\n'") +
                           step("pget", "get llm.api_key.OPENAI_API_KEY") +
                           step("nothing", "set k -", "printf '\\n'") + step("still", "get k") +
                           step("list", "list"),
                       ""),
            0);
  const auto empty = outcome(home.path(), "empty");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "the file store holds no secrets\n");
  const auto set = outcome(home.path(), "set");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "OK\n");
  EXPECT_EQ(outcome(home.path(), "get").out, "file-kept-value\n");
  const auto piped = outcome(home.path(), "piped");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "OK\n");
  EXPECT_EQ(piped.err, "");  // no prompt when nobody types
  EXPECT_EQ(outcome(home.path(), "pget").out, "sk piped\r\n\n");
  const auto nothing = outcome(home.path(), "nothing");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("no secret was given on standard input; nothing is stored"), std::string::npos)
      << nothing.err;
  EXPECT_EQ(outcome(home.path(), "still").out, "file-kept-value\n");
  const auto list = outcome(home.path(), "list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "k\nllm.api_key.OPENAI_API_KEY\n");
  const fs::path folder = home.path() / ".quorvessan-world" / "secrets";
  EXPECT_EQ(fs::status(folder / "store.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tree_text(home.path() / ".quorvessan-world").find("file-kept-value"), std::string::npos);

  write_backend(home, "keyring");
  ASSERT_EQ(run_script(home, step("kset", "set k2 v") + step("kget", "get k"), ""), 0);
  for (const char* name : {"kset", "kget"}) {
    const auto o = outcome(home.path(), name);
    EXPECT_EQ(o.status, 1) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_TRUE(o.err.starts_with("Error: no usable Secret Service keyring")) << o.err;
    EXPECT_NE(o.err.find("`backend = \"file\"`"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("`backend = \"vault\"`"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Caused by:"), std::string::npos) << o.err;
  }
  write_backend(home, "plaintext");
  ASSERT_EQ(run_script(home, step("bad", "get k"), ""), 0);
  EXPECT_EQ(outcome(home.path(), "bad").status, 1);
  EXPECT_NE(
      outcome(home.path(), "bad").err.find("it must be one of \"auto\", \"keyring\", \"file\" or \"vault\""),
      std::string::npos)
      << outcome(home.path(), "bad").err;
}

// keyring -> file -> keyring: every entry arrives whole, the source keeps its copy, the values are
// never printed, and a running gateway (its lock held) stops the move.
TEST(CredentialsCommand, MigrateCopiesEverySecretBetweenStoresAndLosesNothing) {
  TempHome home;
  write_backend(home, "keyring");
  const std::string body = keyring_prelude() + step("a", "set entity.connection.c1 'conn secret one'") +
                           step("b", "set llm.api_key.OPENAI_API_KEY sk-migrated-1") +
                           step("tofile", "migrate --from keyring --to file") +
                           "sed -i 's/keyring/file/' \"$HOME/.quorvessan-world/quorvessan_world.toml\"\n" +
                           step("fromfile", "get entity.connection.c1") +
                           step("replace", "set llm.api_key.OPENAI_API_KEY sk-migrated-2") +
                           step("back", "migrate --from file --to keyring") +
                           "sed -i 's/file/keyring/' \"$HOME/.quorvessan-world/quorvessan_world.toml\"\n" +
                           step("inkeyring", "get llm.api_key.OPENAI_API_KEY") +
                           step("same", "migrate --from file --to file");
  ASSERT_EQ(run_script(home, body, "dbus-run-session --"), 0);
  const auto tofile = outcome(home.path(), "tofile");
  EXPECT_EQ(tofile.status, 0) << tofile.err;
  EXPECT_NE(tofile.out.find("copied entity.connection.c1\ncopied llm.api_key.OPENAI_API_KEY\n"),
            std::string::npos)
      << tofile.out;
  EXPECT_NE(tofile.out.find("2 secrets copied from the keyring store to the file store"), std::string::npos);
  EXPECT_EQ(tofile.out.find("sk-migrated"), std::string::npos);
  EXPECT_EQ(outcome(home.path(), "fromfile").out, "conn secret one\n");
  EXPECT_EQ(outcome(home.path(), "back").status, 0) << outcome(home.path(), "back").err;
  EXPECT_EQ(outcome(home.path(), "inkeyring").out, "sk-migrated-2\n");
  EXPECT_EQ(outcome(home.path(), "same").status, 1);
  EXPECT_NE(outcome(home.path(), "same").err.find("--from and --to name the same store (file)"),
            std::string::npos);

  // The gateway holds the home's lock while it runs; a move meanwhile would miss its writes.
  {
    fs::create_directories(home.path() / "gw");
    auto gw =
        test::GatewayProcess::start({.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}}, .home = home.path() / "gw"});
    const std::string command = "env HOME='" + (home.path() / "gw").string() + "' '" + test::world_binary() +
                                "' credentials migrate --from file --to keyring >/dev/null 2>\"" +
                                (home.path() / "locked.err").string() + "\"";
    const int raw = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    EXPECT_NE(read_file(home.path() / "locked.err").find("stop the gateway before moving its secrets"),
              std::string::npos)
        << read_file(home.path() / "locked.err");
    EXPECT_EQ(gw.stop(), 0);
  }
}

// Typed at a terminal, the secret is read with echo off: the terminal shows the prompt and a line
// end, never what was typed.
TEST(CredentialsCommand, ASecretTypedAtATerminalIsNotEchoed) {
  TempHome home;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  const std::string home_var = "HOME=" + home.path().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (slave < 0 || devnull < 0) ::_exit(126);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::execl("/usr/bin/env", "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "XDG_RUNTIME_DIR",
            home_var.c_str(), test::world_binary(), "credentials", "set", "typed.key", "-",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // What the terminal shows, up to `until` (or the end, when the program has closed it).
  std::string shown;
  auto read_until = [&](const std::string& until) {
    char buf[256];
    while (until.empty() || shown.find(until) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(qv::test::patience().count())) <= 0) break;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program has closed its end
      shown.append(buf, static_cast<size_t>(n));
    }
  };
  read_until("(not shown): ");
  ASSERT_NE(shown.find("Secret for typed.key (not shown): "), std::string::npos) << shown;
  const std::string typed = "typed-secret-value\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  read_until("");
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_EQ(shown.find("typed-secret"), std::string::npos) << shown;

  ASSERT_EQ(run_script(home, step("get", "get typed.key"), ""), 0);
  EXPECT_EQ(outcome(home.path(), "get").out, "typed-secret-value\n");
}

TEST(CredentialsCommand, UsageErrorsEndWithStatusTwo) {
  TempHome home;
  ASSERT_EQ(run_script(home, step("noargs", "set onlykey") + step("nosub", ""), ""), 0);
  EXPECT_EQ(outcome(home.path(), "noargs").status, 2);
  EXPECT_EQ(outcome(home.path(), "nosub").status, 2);
}

}  // namespace
}  // namespace qv::gateway
