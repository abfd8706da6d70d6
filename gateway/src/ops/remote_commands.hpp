#pragma once
// The terminal commands `remote status`, `remote setup` and `pair`: the remote-access report of
// ops/remote_access.hpp, printed for a person. Each returns the program's exit status.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gateway/src/ops/remote_access.hpp"

namespace qv::gateway::ops {

// Prints the report pretty-printed (two-space indentation) and a line feed on `out`. Always 0.
int remote_status_command(std::uint16_t port, const RemoteProbeOptions& options, std::FILE* out);

// Turns on Tailscale serve and prints where the gateway can now be reached: 0. A failed setup is
// explained on `err`: 1.
int remote_setup_command(std::uint16_t port, const RemoteProbeOptions& options, std::FILE* out,
                         std::FILE* err);

// Prints the pairing payload of the recommended address (workspace "default") as a QR code with the
// address under it: 0. Without any reachable address it says so on `err`: 1. A payload that no QR
// symbol can hold is an error.
Result<int> pair_command(std::uint16_t port, const RemoteProbeOptions& options, std::FILE* out,
                         std::FILE* err);

// `text` as a QR code (level M, the smallest version that holds it) drawn with block characters, two
// module rows per line, inside a light quiet zone four modules wide; lines joined by "\n" with no
// line feed after the last.
Result<std::string> qr_code_text(std::string_view text);

}  // namespace qv::gateway::ops
