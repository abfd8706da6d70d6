#pragma once
// Running the real binary against a real keychain: gnome-keyring in a private D-Bus session that
// lives and dies with the gateway.

#include <filesystem>
#include <optional>
#include <string>

namespace qv::gateway::test {

// Whether dbus-run-session and gnome-keyring-daemon are on PATH; tests skip without them.
bool keyring_tools_available();

// Writes `dir`/with-keyring.sh, a GatewayOptions::program that starts the binary inside its own
// D-Bus session once the session's keychain is unlocked. The daemon stays in the launcher's process
// group, so the test's kill ends it with the gateway. The session's bus address is left in
// $HOME/dbus-address for `keyring_entry`.
std::filesystem::path write_keyring_launcher(const std::filesystem::path& dir);

// The entry `key` of the keychain of the gateway whose HOME is `home`, as `quorvessan-world
// credentials get` reads it; none when it is missing or the keychain cannot be reached.
std::optional<std::string> keyring_entry(const std::filesystem::path& home, const std::string& key);

}  // namespace qv::gateway::test
