#pragma once
// Test helpers for the remote-access report: environment variables set for one scope, and a fake
// `tailscale` command alone on PATH whose answers a test chooses.

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::test {

using qv::test::ScopedEnv;

// `tailscale status --json` of a signed-in machine, in the shape the real program prints (trimmed
// of the members nothing reads).
inline const std::string kRunningStatusJson = R"({
  "Version": "1.80.0-t1234abcd",
  "TUN": true,
  "BackendState": "Running",
  "AuthURL": "",
  "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1"],
  "Self": {
    "ID": "n1234CNTRL",
    "PublicKey": "nodekey:0123",
    "HostName": "box",
    "DNSName": "box.tail1.ts.net.",
    "OS": "linux",
    "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::1"],
    "Online": true
  },
  "MagicDNSSuffix": "tail1.ts.net",
  "CurrentTailnet": {"Name": "someone@example.com", "MagicDNSSuffix": "tail1.ts.net", "MagicDNSEnabled": true},
  "Peer": {}
})";

// How the fake answers each subcommand. A fake that is not `installed` is not written at all.
struct FakeTailscale {
  bool installed = true;
  int version_exit = 0;
  std::string status_json = kRunningStatusJson;
  int status_exit = 0;
  bool status_hangs = false;
  // `serve status` prints this while the port is served (`serving`, or after a `serve --bg` that
  // succeeded), else "No serve config".
  std::string serve_status = "https://box.tail1.ts.net (tailnet only)\n|-- / proxy http://127.0.0.1:18800\n";
  int serve_exit = 0;
  bool serving = true;
  // `serve --bg <port>` and the older `serve --bg https / http://127.0.0.1:<port>`.
  int bg_exit = 0;
  int legacy_exit = 0;
  std::string legacy_stderr = "";
};

// Single-quoted for the shell.
inline std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A folder holding the fake as `tailscale`, made the whole PATH while it lives (the script uses only
// shell built-ins, so nothing else needs to be found). Its `version` answer also records the
// environment it was given in `env_file()`.
class FakeTailscaleOnPath {
 public:
  explicit FakeTailscaleOnPath(const FakeTailscale& fake) : path_env_{{"PATH", dir_.path().string()}} {
    if (!fake.installed) return;
    std::string script = "#!/bin/sh\ncase \"$1\" in\n";
    script += "  version) export -p > " + sh_quote(env_file().string()) + "; echo 1.80.0; exit " +
              std::to_string(fake.version_exit) + " ;;\n";
    script += fake.status_hangs ? "  status) /bin/sleep 60 ;;\n"
                                : "  status) printf '%s' " + sh_quote(fake.status_json) + "; exit " +
                                      std::to_string(fake.status_exit) + " ;;\n";
    const std::string served = sh_quote((dir_.path() / "served").string());
    script += "  serve)\n    echo \"$*\" >> " + sh_quote(calls_file().string()) + "\n";
    script += "    case \"$2\" in\n";
    script += "      status) if [ " + std::string(fake.serving ? "1" : "0") + " = 1 ] || [ -f " + served +
              " ]; then printf '%s' " + sh_quote(fake.serve_status) +
              "; else echo 'No serve config'; fi; exit " + std::to_string(fake.serve_exit) + " ;;\n";
    script += "      --bg) if [ \"$3\" = https ]; then printf '%s' " + sh_quote(fake.legacy_stderr) +
              " >&2; code=" + std::to_string(fake.legacy_exit) +
              "; else code=" + std::to_string(fake.bg_exit) + "; fi\n";
    script += "        if [ $code = 0 ]; then : > " + served +
              "; echo 'Serve started and running in the background.'; fi; exit $code ;;\n";
    script += "    esac ;;\n";
    script += "esac\nexit 2\n";
    const auto file = dir_.write("tailscale", script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  std::filesystem::path env_file() const { return dir_.path() / "child-env.txt"; }
  // One line per `serve` invocation: its arguments.
  std::filesystem::path calls_file() const { return dir_.path() / "serve-calls.txt"; }
  // The folder that is the whole PATH while the fake lives.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  qv::test::TempDir dir_;
  ScopedEnv path_env_;
};

}  // namespace qv::gateway::test
