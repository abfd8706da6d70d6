/*
 * Loads up to three markdown files and joins the ones with content into one prompt text. Loading
 * turns each failure into an absent field, so composing only has to tell absent or blank from
 * filled.
 */
#include "agents/persona.hpp"

#include <cstdint>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/text.hpp"

namespace qv::agents {
namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The `error_code` overload reports a bad path as false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Persona Persona::load_from_workspace(const std::filesystem::path& folder) {
  Persona p;
  p.soul = read_text_file(folder / "SOUL.md");
  p.user = read_text_file(folder / "USER.md");
  p.agents = read_text_file(folder / "AGENTS.md");
  return p;
}

std::string Persona::system_prompt() const {
  std::string out;
  const std::pair<const char*, const std::optional<std::string>*> sections[] = {
      {"## SOUL\n\n", &soul}, {"## USER\n\n", &user}, {"## AGENTS\n\n", &agents}};
  for (const auto& [heading, field] : sections) {
    if (!*field) continue;
    const auto body = trim_ascii(**field);
    if (body.empty()) continue;
    out += heading;
    out += body;
    out += "\n\n";
  }
  // With no sections `find_last_not_of` gives `npos`, and `npos + 1` wraps to 0, so erasing from 0
  // leaves the empty string valid.
  out.erase(out.find_last_not_of(" \t\n\r\f\v") + 1);
  return out;
}

}  // namespace qv::agents
