#pragma once
// An agent's system prompt composed from three optional markdown files of its workspace.

#include <filesystem>
#include <optional>
#include <string>

namespace qv::agents {

struct Persona {
  std::optional<std::string> soul;    // SOUL.md
  std::optional<std::string> user;    // USER.md
  std::optional<std::string> agents;  // AGENTS.md

  // Reads the three files from `folder`. A file that is missing, not a regular file, unreadable or
  // not valid UTF-8 leaves its field absent; nothing is reported.
  static Persona load_from_workspace(const std::filesystem::path& folder);

  // "## SOUL\n\n<trimmed soul>\n\n## USER\n\n…" for each present, non-blank field in that order,
  // with trailing white space removed from the whole; empty when every field is absent or blank.
  std::string system_prompt() const;
};

}  // namespace qv::agents
