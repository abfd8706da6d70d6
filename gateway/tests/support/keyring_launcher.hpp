#pragma once
// Running the real gateway with a real keychain: a launcher script that starts the binary inside a
// D-Bus session of its own with an unlocked gnome-keyring, for end-to-end tests of secrets kept in
// the key-value credential store. The daemon stays in the launcher's process group, so killing the
// gateway's group ends it too.
//
//   if (!keyring_tools_present()) GTEST_SKIP() << "no D-Bus session tools or gnome-keyring";
//   GatewayProcess::start({.program = write_keyring_launcher(dir.path())});

#include <filesystem>

namespace qv::gateway::test {

// Whether dbus-run-session and gnome-keyring-daemon are installed (scripts/install-deps.sh installs
// them).
bool keyring_tools_present();

// Writes the launcher into `dir` and answers its path; it runs this build's binary with the
// arguments it is given.
std::filesystem::path write_keyring_launcher(const std::filesystem::path& dir);

}  // namespace qv::gateway::test
