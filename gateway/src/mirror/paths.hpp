#pragma once
// Where the workspace mirror lives and how texts become names in it, plus the few file primitives
// every mirror write shares. The mirror is plain markdown under the mirror root; the database stays
// the source of truth.
//
// All functions here are blocking; async callers run them on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv::gateway::mirror {

namespace fs = std::filesystem;

// `QUORVESSAN_WORLD_VAULT_ROOT` trimmed, else "~/.quorvessan-world/vault"; a leading "~/" becomes
// $HOME. Read on every call; nothing is created.
fs::path vault_root();

// vault_root()/workspaces/<workspace_folder_name(id)>. Creates nothing.
fs::path workspace_root(std::string_view workspace_id);

// The folder of a workspace: safe_segment of the id trimmed (blank -> "default"). When that had to
// be cut at 80 characters, the first 71 of them (no trailing "-"), "-" and the first 8 hex digits of
// the trimmed id's SHA-256 instead, so that ids alike up to the cut still get folders of their own.
std::string workspace_folder_name(std::string_view workspace_id);

// The place `recorded` names in `data_folder` (the one rule for paths that records keep of files in
// the data folder): a relative path below it; an absolute one, as older records kept them, from below
// the ".quorvessan-world" folder it passes through (whichever home that was) to the same place in this
// one. None for a path that would lead out of the data folder: one with "..", an absolute one through
// no data folder, or one naming the folder itself. Touches no file.
std::optional<fs::path> path_in_data_folder(const fs::path& data_folder, std::string_view recorded);

// A path segment of 1 to 80 characters from [a-z0-9_-], never starting or ending with "-":
// ASCII letters lower-cased, digits, "-" and "_" kept, white space and , . / : \ folded into one
// "-", everything else dropped; "untitled" when nothing is left.
std::string safe_segment(std::string_view text);

// The first 10 characters when they are all digits or "-", else "undated".
std::string safe_date_prefix(std::string_view timestamp);

// folder/name when free, else folder/<stem>-N.md for the first free N in 2..999, else
// folder/<stem>-<unix millis>.md (stem: name without its trailing ".md"s). Only probes: two callers
// can be given the same path; use `create_new_file` to write a new file.
fs::path unique_path(const fs::path& folder, std::string_view name);

// How a write reaches the disk: synced before it returns (the file and, for a new one, its
// folder), or with the mirror's next mark (note_repair.hpp), which syncs the mirror's file system
// before it moves and after which start-up writes again what a cut lost: for what is written again
// from a table (task notes, feed notes, chat transcripts), so that an answer waits on no flush of
// its copy beside the commit of its record.
enum class AppendSync { Now, WithTheMark };

// Writes `text` to a file that did not exist before, choosing names in the order of `unique_path`
// and creating each candidate exclusively, so concurrent writers of one name never replace each
// other: each gets its own file. Synced as `sync` says. Returns the path written.
Result<fs::path> create_new_file(const fs::path& folder, std::string_view name, std::string_view text,
                                 AppendSync sync = AppendSync::Now);

// Makes `text` the whole content of `path`, creating it when missing: one plain write over the old
// content, which is then cut where the new one ends. Not synced: what is written this way (capture
// and run notes, entity briefs) is written again from its record by the next pass over it.
Status write_file(const fs::path& path, std::string_view text);

// As `write_file`, but a file that already holds exactly `text` is left untouched: a pass that
// rewrites every note after a restart reads thousands of small files instead of rewriting them.
Status write_file_if_changed(const fs::path& path, std::string_view text);

// Appends `entry` to `path` under an exclusive lock of the file, writing `header` first when the
// file was empty or missing, so concurrent appends of one file never interleave.
Status append_file(const fs::path& path, std::string_view header, std::string_view entry,
                   AppendSync sync = AppendSync::Now);

// Creates `dir` and its missing parents with mode 0700, each synced into its parent; folders that
// already exist are left as they are. The error text is the operating system's message.
Status make_dirs(const fs::path& dir);
// The same for several folders made in one step: every folder missing is made first, then each
// folder that got one is synced once, however many it got.
Status make_dirs(const std::vector<fs::path>& dirs);

// `value` as a double-quoted word that a POSIX shell reads back literally: backslash, double quote,
// dollar and backquote are escaped with a backslash, and line breaks become blanks so that no value
// can start a new line of the file.
std::string shell_escape(std::string_view value);

// `value` as a JSON string literal (quotes included), for front-matter values.
std::string yaml_escape(std::string_view value);

// A URL with the password of its user information replaced by "***"
// ("postgres://u:secret@h/db" -> "postgres://u:***@h/db"), and the values of password-like query parameters
// replaced by "redacted"; anything else unchanged.
std::string redact_url_password(std::string_view url);

}  // namespace qv::gateway::mirror
