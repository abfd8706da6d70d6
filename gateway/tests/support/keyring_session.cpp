/*
 * Starts the gateway in a D-Bus session with an unlocked keyring and reads stored credentials back
 * from outside it. The two halves meet in a file in the gateway's HOME: the script saves the
 * session's bus address there, and the lookup uses it to join the same session.
 */
#include "gateway/tests/support/keyring_session.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gateway/tests/support/gateway_process.hpp"

namespace qv::gateway::test {

namespace fs = std::filesystem;

namespace {

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool keyring_tools_available() {
  return have_program("dbus-run-session") && have_program("gnome-keyring-daemon");
}

fs::path write_keyring_launcher(const fs::path& dir) {
  const fs::path script = dir / "with-keyring.sh";
  // The address is written after both waits and just before exec, so it is on disk by the time the
  // gateway runs. $HOME here is the one the gateway was started with.
  std::ofstream(script)
      << "#!/bin/sh\n"
         "exec dbus-run-session -- sh -c '\n"
         "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
         "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
         "| "
         "grep -q \"boolean true\"; do sleep 0.1; i=$((i+1)); done\n"
         "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.secrets "
         "/org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get "
         "string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q \"boolean false\"; do "
         "sleep 0.1; i=$((i+1)); done\n"
         "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$HOME/dbus-address\"\n"
         "exec \"$0\" \"$@\"' '"
      << world_binary() << "' \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

std::optional<std::string> keyring_entry(const fs::path& home, const std::string& key) {
  // Call this while the gateway from the launcher is running, with that gateway's home: the
  // address is only useful as long as its session lives.
  std::ifstream in(home / "dbus-address");
  std::stringstream address;
  address << in.rdbuf();
  // Runs the binary a second time as `credentials get`, with the same HOME and bus as the gateway.
  // The values are wrapped in single quotes, so a key must not contain one.
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + address.str() + "' HOME='" + home.string() +
                              "' '" + world_binary() + "' credentials get '" + key + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  // An exit code other than 0, or an end by signal, answers none; a successful run that prints
  // nothing answers an empty string instead.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Drops one newline only, so "v\n" reads as "v" and "v\n\n" keeps its first newline.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace qv::gateway::test
