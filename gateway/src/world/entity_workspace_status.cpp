/*
 * Decides where an entity's work happens by sorting its folder settings into those outside and
 * those inside the gateway's own data. The settings are read in order of precedence, those that
 * name nothing on disk drop out, and the rest are compared with the vault roots by canonical path.
 * A folder outside the roots wins, then one inside them, then a recorded notes-only choice, and at
 * last the unset status. The record tables at the end give both result types their JSON form.
 */
#include "gateway/src/world/entity_workspace_status.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/state/entity_workspace.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;

namespace {

// Links are resolved so that a link from outside into a vault root still counts as inside.
// `fs::canonical` fails on a path that does not exist, such as a root not created yet; the path is
// then compared as written.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// `path` equals `root` or lies below it, compared component by component.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // Whole components are compared, so /data/vault-old is not inside /data/vault although its
    // text begins the same. The end check comes first because `*p` may not be read there.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string path_text(const fs::path& p) {
  return lossy_utf8(p.string());
}

// A `.git` file counts as well as a directory, since linked worktrees and submodules have one. An
// error reads as no entry.
bool has_git_entry(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / ".git", ec));
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> existing_local_path(const std::optional<std::string>& text) {
  auto t = trimmed_or_none(text);
  if (!t || t->starts_with("http://") || t->starts_with("https://")) return std::nullopt;
  fs::path p = config::expand_tilde(*t);
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  return p;
}

std::vector<fs::path> workspace_vault_roots() {
  std::vector<fs::path> roots = {mirror::vault_root(), fs::path(config::expand_tilde("~/.quorvessan-world"))};
  // `std::unique` drops only neighbouring repeats, hence the sort first.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

std::string workspace_question(const Entity& entity) {
  return fmt::format(
      "Does {} have a repo? If not \u2014 should I just keep it in your local notes, start a new project "
      "folder (I can "
      "`git init` it), or do you want to connect GitHub?",
      trim_unicode(entity.name));
}

// The values fill the struct by position, so swapped texts would still compile. `vault_only` must
// match the text compared in `workspace_status_with`.
std::vector<WorkspaceOption> workspace_options(const std::string& entity_id) {
  return {
      {"local_folder", "Point at a folder I already have",
       "An existing repo checkout or project directory. I'll work there and nowhere else.", true,
       std::nullopt},
      {"new_project", "Start a new project folder",
       "I'll create the directory, and run `git init` in it if you want a repo.", true, std::nullopt},
      {"vault_only", "Keep it in notes only",
       "No code. This entity lives in its vault folder and agents won't build in it.", false, std::nullopt},
      {"github", "Connect GitHub", "Authorize GitHub first, then tell me which local checkout to work in.",
       false, fmt::format("/api/entities/{}/connections/sessions", entity_id)},
  };
}

WorkspaceStatus workspace_status_with(const Entity& entity, const std::vector<fs::path>& vault_roots) {
  WorkspaceStatus s;
  s.entity_id = entity.id;
  s.options = workspace_options(entity.id);
  s.asked_at = trimmed_or_none(entity.setup.workspace_asked_at);
  if (auto c = trimmed_or_none(entity.setup.workspace_choice)) s.choice = ascii_lower(*c);
  const bool chose_vault = s.choice == "vault_only";

  struct Kept {
    fs::path path;
    bool from_repo_path;
  };
  // The order is the precedence. Pointers are kept so that the repo setting is recognised by
  // address, even when two settings hold the same text.
  const std::optional<std::string>* written[] = {&entity.setup.repo_path, &entity.local_path,
                                                 &entity.default_workspace_root};
  std::optional<std::string> first_written;
  std::vector<Kept> kept;
  for (const auto* w : written) {
    // Remembers the first non-blank setting even if it is a web address or a missing folder, so an
    // unset status can still show what was entered.
    if (!first_written) first_written = trimmed_or_none(*w);
    if (auto p = existing_local_path(*w)) kept.push_back({*p, w == &entity.setup.repo_path});
  }
  std::vector<fs::path> roots;
  for (const auto& r : vault_roots) roots.push_back(canonical_or_self(r));

  auto finish = [&]() {
    if (s.needs_decision) s.question = workspace_question(entity);
    return s;
  };
  for (const auto& k : kept) {
    // The canonical path decides, but the path as configured is reported. A folder outside the
    // roots wins even over a recorded `vault_only`.
    const fs::path c = canonical_or_self(k.path);
    if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& r) { return inside(c, r); })) {
      // The repo setting makes a repo without a look for `.git`; the others need that entry in the
      // folder itself, so a subfolder of a checkout is a local folder.
      s.kind = k.from_repo_path || has_git_entry(k.path) ? WorkspaceKind::Repo : WorkspaceKind::LocalFolder;
      s.path = path_text(k.path);
      s.exists = true;
      return finish();
    }
  }
  if (!kept.empty()) {
    s.kind = WorkspaceKind::VaultOnly;
    s.path = path_text(kept.front().path);
    s.exists = is_folder(kept.front().path);
    s.is_vault_fallback = true;
    s.needs_decision = !chose_vault;
    return finish();
  }
  if (chose_vault) {
    s.kind = WorkspaceKind::VaultOnly;
    const fs::path dir = mirror::entity_dir(entity_workspace(entity), entity);
    if (!dir.empty()) {
      s.path = path_text(dir);
      s.exists = is_folder(dir);
    }
    s.is_vault_fallback = true;
    return finish();
  }
  // A recorded choice such as `new_project` also ends here, and a decision stays needed until some
  // setting names an existing path.
  s.kind = WorkspaceKind::Unset;
  s.needs_decision = true;
  s.path = first_written;
  return finish();
}

WorkspaceStatus workspace_status(const Entity& entity) {
  return workspace_status_with(entity, workspace_vault_roots());
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::WorkspaceOption> {
  using T = qv::gateway::WorkspaceOption;
  static constexpr std::string_view name = "WorkspaceOption";
  static constexpr auto fields = std::make_tuple(
      required("choice", &T::choice), required("label", &T::label), required("detail", &T::detail),
      required("needsPath", &T::needs_path), optional("via", &T::via));
};

QV_JSON_RECORD_CODEC(qv::gateway::WorkspaceOption)

template <>
struct qv::json::RecordFields<qv::gateway::WorkspaceStatus> {
  using T = qv::gateway::WorkspaceStatus;
  static constexpr std::string_view name = "WorkspaceStatus";
  static constexpr auto fields = std::make_tuple(
      required("entityId", &T::entity_id), required("kind", &T::kind), optional("path", &T::path),
      required("exists", &T::exists), required("isVaultFallback", &T::is_vault_fallback),
      required("needsDecision", &T::needs_decision), optional("choice", &T::choice),
      optional("askedAt", &T::asked_at), optional("question", &T::question),
      required("options", &T::options));
};

QV_JSON_RECORD_CODEC(qv::gateway::WorkspaceStatus)
