// `quorvessan-world credentials`: the real binary against a real Secret Service (a private D-Bus
// session with gnome-keyring) and without any.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"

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
  return {std::stoi(read_file(dir / (name + ".rc"))), read_file(dir / (name + ".out")), read_file(dir / (name + ".err"))};
}

std::string step(const std::string& name, const std::string& args) {
  return "\"$BIN\" credentials " + args + " >\"$HOME/" + name + ".out\" 2>\"$HOME/" + name + ".err\"; echo $? >\"$HOME/" +
         name + ".rc\"\n";
}

int run_script(const TempHome& home, const std::string& body, const std::string& launcher) {
  const fs::path script = home.path() / "steps.sh";
  std::ofstream(script) << "set -u\n" << body;
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR HOME='" +
                              home.path().string() + "' BIN='" + test::world_binary() + "' timeout 60 " + launcher + " sh '" +
                              script.string() + "' >/dev/null 2>&1";
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(CredentialsCommand, SetThenGetThroughARealKeyring) {
  TempHome home;
  // The daemon takes its bus name a moment after it was started: a client that asks first has the
  // bus start a second, locked daemon. Wait (10 s at most) for the name without asking the service
  // itself, then for the login collection to be unlocked.
  const std::string body =
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
      "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
      "grep -q 'boolean true'; do sleep 0.1; i=$((i+1)); done\n"
      "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.secrets "
      "/org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get "
      "string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q 'boolean false'; do "
      "sleep 0.1; i=$((i+1)); done\n" +
      step("set", "set k v") +
      step("get", "get k") + step("replace", "set k 'second value'") + step("again", "get k") +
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

  const auto list = outcome(home.path(), "list");
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "Keyring backend does not support listing keys; use 'get <key>' for known keys.\n");

  // The command reads no configuration and creates none.
  EXPECT_FALSE(fs::exists(home.path() / ".quorvessan-world"));
}

TEST(CredentialsCommand, WithoutASecretServiceFailsClearly) {
  TempHome home;
  ASSERT_EQ(run_script(home, step("set", "set k v") + step("get", "get k"), ""), 0);
  for (const char* name : {"set", "get"}) {
    const auto o = outcome(home.path(), name);
    EXPECT_EQ(o.status, 1) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_TRUE(o.err.starts_with("Error: no usable Secret Service keyring")) << o.err;
    EXPECT_NE(o.err.find("`backend = \"vault\"`"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("environment variable"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Caused by:"), std::string::npos) << o.err;
  }
  // Nothing was written in place of the keyring: the home holds only the script's own files.
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (entry.is_regular_file()) {
      EXPECT_TRUE(entry.path().filename() == "steps.sh" || entry.path().extension() == ".out" ||
                  entry.path().extension() == ".err" || entry.path().extension() == ".rc")
          << entry.path();
    }
  }
}

TEST(CredentialsCommand, UsageErrorsEndWithStatusTwo) {
  TempHome home;
  ASSERT_EQ(run_script(home, step("noargs", "set onlykey") + step("nosub", ""), ""), 0);
  EXPECT_EQ(outcome(home.path(), "noargs").status, 2);
  EXPECT_EQ(outcome(home.path(), "nosub").status, 2);
}

}  // namespace
}  // namespace qv::gateway
