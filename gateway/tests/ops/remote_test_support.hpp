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

#include "testing/temp_dir.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway::test {

using qv::test::ScopedEnv;

// How the fake answers each subcommand. A fake that is not `installed` is not written at all.
struct FakeTailscale {
  bool installed = true;
  int version_exit = 0;
  std::string status_json = R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net."}})";
  int status_exit = 0;
  bool status_hangs = false;
  std::string serve_status = "https://box.tail1.ts.net (tailnet only)\n|-- / proxy http://127.0.0.1:18800\n";
  int serve_exit = 0;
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
    script += "  serve) printf '%s' " + sh_quote(fake.serve_status) + "; exit " + std::to_string(fake.serve_exit) +
              " ;;\n";
    script += "esac\nexit 2\n";
    const auto file = dir_.write("tailscale", script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  std::filesystem::path env_file() const { return dir_.path() / "child-env.txt"; }

 private:
  qv::test::TempDir dir_;
  ScopedEnv path_env_;
};

}  // namespace qv::gateway::test
