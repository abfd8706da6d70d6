/*
 * Checks for the keychain tools and writes a shell script that starts the gateway inside a private
 * D-Bus session once the keyring answers.
 */
#include "gateway/tests/support/keyring_launcher.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gateway/tests/support/gateway_process.hpp"

namespace qv::gateway::test {

namespace {

bool have_program(const char* name) {
  // `command -v` is built into the shell, hence std::system; the name goes in unquoted, so pass
  // plain program names only.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool keyring_tools_present() { return have_program("dbus-run-session") && have_program("gnome-keyring-daemon"); }

std::filesystem::path write_keyring_launcher(const std::filesystem::path& dir) {
  const std::filesystem::path script = dir / "with-keyring.sh";
  // The inner shell gets the binary's path as $0 and the launcher's arguments as $@, and exec then
  // replaces that shell with the gateway. Two loops come first, because the service can own its
  // bus name before the login collection is unlocked. Each tries up to 100 times with 0.1 s
  // pauses, about 10 s, and then goes on regardless.
  std::ofstream(script) << "#!/bin/sh\n"
                           "exec dbus-run-session -- sh -c '\n"
                           "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
                           "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                           "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
                           "grep -q \"boolean true\"; do sleep 0.1; i=$((i+1)); done\n"
                           "i=0; while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                           "/org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get "
                           "string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q \"boolean false\"; do "
                           "sleep 0.1; i=$((i+1)); done\n"
                           "exec \"$0\" \"$@\"' '"
                        << world_binary() << "' \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace qv::gateway::test
