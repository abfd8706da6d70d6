#include "tools/host_process.hpp"

#include <system_error>

#include "common/unicode.hpp"

namespace qv::tools {

namespace fs = std::filesystem;

tl::expected<fs::path, std::string> canonical_directory(std::string_view requested) {
  fs::path path{std::string(requested)};
  std::error_code ec;
  if (path.is_relative()) {
    const fs::path here = fs::current_path(ec);
    if (ec) return tl::unexpected(ec.message());
    path = here / path;
  }
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return tl::unexpected(ec.message());
  return resolved;
}

bool path_within(const fs::path& dir, const fs::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A root written with a trailing separator ends in an empty component; it constrains nothing.
    if (r->empty()) continue;
    if (d == dir.end() || *d != *r) return false;
    ++d;
  }
  return true;
}

std::string combined_output(std::string_view out, std::string_view err) {
  std::string text(out);
  if (!err.empty()) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text.append(err);
  }
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  text.resize(static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
  return text;
}

}  // namespace qv::tools
