/*
 * Turns the remote-access report into terminal output: the report itself as JSON, the outcome of a
 * setup, or a QR code for pairing. Pairing takes the report's recommended address, wraps it in a
 * compact JSON payload and hands that to the encoder, which draws it as text. Results go to `out`
 * and explanations of failure to `err`, with the exit status returned; a failed encoding travels
 * back as an error instead.
 */
#include "gateway/src/ops/remote_commands.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace qv::gateway::ops {
namespace {

constexpr int kQuietZone = 4;

// Bytes that are not valid UTF-8 come out as the replacement character; the library's default
// handler would throw. An indent of -1 gives one compact line.
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

int remote_status_command(std::uint16_t port, const RemoteProbeOptions& options, std::FILE* out) {
  const Json report = Json::parse(json::to_json(remote_status(port, options)));
  std::fprintf(out, "%s\n", dump(report, 2).c_str());
  return 0;
}

int remote_setup_command(std::uint16_t port, const RemoteProbeOptions& options, std::FILE* out,
                         std::FILE* err) {
  auto status = run_setup(port, options);
  if (!status) {
    std::fprintf(err, "Remote setup did not finish: %s\n", status.error().message().c_str());
    return 1;
  }
  std::fputs("Remote access is on.\n", out);
  if (status->serveUrl) {
    std::fprintf(
        out,
        "  From anywhere (your tailnet): %s\n  Run `quorvessan-world pair` and scan the QR from the mobile "
        "app.\n",
        status->serveUrl->c_str());
  } else if (status->recommendedUrl) {
    std::fprintf(out, "  Same network only: %s\n", status->recommendedUrl->c_str());
  }
  return 0;
}

Result<std::string> qr_code_text(std::string_view text) {
  // The encoder reads up to a NUL, which a string_view does not promise, so the text is copied
  // first.
  const std::string owned(text);
  // Cleared so that a value read after a failure comes from the encoder and not from an earlier
  // call.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    const int e = errno;
    if (e == ERANGE) return fail("the pairing payload is too long for a QR code ({} bytes)", owned.size());
    return fail("could not encode the QR code: {}", e != 0 ? std::strerror(e) : "unknown error");
  }
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  auto dark = [&](int row, int column) {
    const int r = row - kQuietZone;
    const int c = column - kQuietZone;
    if (r < 0 || c < 0 || r >= width || c >= width) return false;
    return (code->data[r * width + c] & 1) != 0;
  };
  std::string drawn;
  // Each pass draws two module rows as one line. A 21-module symbol gives a size of 29: fifteen
  // lines of 29 characters, and on the last one row 28 has no partner, so its lower half counts as
  // light.
  for (int row = 0; row < size; row += 2) {
    if (row > 0) drawn += '\n';
    for (int column = 0; column < size; ++column) {
      const bool upper = dark(row, column);
      const bool lower = row + 1 < size && dark(row + 1, column);
      drawn += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
  }
  return drawn;
}

Result<int> pair_command(std::uint16_t port, const RemoteProbeOptions& options, std::FILE* out,
                         std::FILE* err) {
  const RemoteStatus status = remote_status(port, options);
  if (!status.recommendedUrl) {
    std::fputs(
        "No reachable address found: the gateway answers on no address a phone can reach. Run "
        "`quorvessan-world "
        "remote setup` first (tailscale serve), or set a relay.\n",
        err);
    return 1;
  }
  const std::string payload = dump(pair_payload(*status.recommendedUrl, "default"), -1);
  auto drawn = qr_code_text(payload);
  if (!drawn) return fail(std::move(drawn.error()));
  std::fprintf(out, "%s\n\n", drawn->c_str());
  std::fputs("Scan from the Quorvessan app: Settings \u2192 Scan to connect.\n", out);
  std::fprintf(out, "Address: %s\n", status.recommendedUrl->c_str());
  if (!status.serveUrl) {
    std::fputs(
        "(Same-network address only \u2014 run `quorvessan-world remote setup` for an anywhere URL via "
        "Tailscale.)\n",
        out);
  }
  return 0;
}

}  // namespace qv::gateway::ops
