/*
 * Judges whether a workspace may use the host and which folder its run may take. The text of a
 * folder passes the host permission, the expansion of "~", the resolving of links, the workspace's
 * own places, the protected places and the approved roots, in that order; the first refusal ends
 * the walk. What comes out is the resolved path, and the opening variant opens that path, not the
 * caller's text. The coroutine variants run the same checks through run_blocking_or_inline. The
 * settings and places are set at construction and only read by the methods here.
 */
#include "gateway/src/policy/host_gate.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "tools/host_process.hpp"

namespace qv::gateway::policy {

namespace fs = std::filesystem;

namespace {

using config::kSystemFolders;

// A place in both spellings: as written (normalised, no trailing separator) and resolved through its
// links as far as it exists. A link that leads out of a protected place, or into one, is judged by
// where it leads as well as by where it stands.
struct Place {
  fs::path lexical;
  fs::path resolved;
};

// "/a/b/" normalises to a path with an empty last element, which would make it differ from "/a/b";
// taking the parent drops that element. The root has no relative part and stays "/".
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

// For the places a folder is compared with. If the links cannot be followed, the written spelling
// stands in for the resolved one, so the comparison still happens; the folder under judgement goes
// through resolve_folder instead, which refuses on the same error.
Place place_of(const fs::path& p) {
  Place out{normal(p), {}};
  std::error_code ec;
  out.resolved = fs::weakly_canonical(out.lexical, ec);
  if (ec) out.resolved = out.lexical;
  return out;
}

bool inside(const fs::path& p, const Place& root) {
  return tools::path_within(p, root.lexical) || tools::path_within(p, root.resolved);
}

// Tries all four pairings of spellings, so one match is enough. That suits refusals; the places
// that grant something compare more strictly.
bool either_inside(const Place& p, const Place& root) {
  return inside(p.lexical, root) || inside(p.resolved, root);
}

bool either_is(const Place& p, const Place& root) {
  return p.lexical == root.lexical || p.lexical == root.resolved || p.resolved == root.lexical ||
         p.resolved == root.resolved;
}

// Whether `p` lies in a folder of `root` whose name starts with "." (the first step below it).
bool hidden_below(const fs::path& p, const fs::path& root) {
  if (!tools::path_within(p, root)) return false;
  auto step = p.begin();
  // Walks `p` past as many steps as `root` has, skipping the empty element a trailing separator
  // leaves. With root "/home/ann" the three steps "/", "home" and "ann" are passed, so
  // "/home/ann/.ssh/keys" stops at ".ssh" and counts as hidden, while "/home/ann/work/.cache"
  // stops at "work" and does not.
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (!r->empty()) ++step;
  }
  // `step` is at the end when `p` is the root itself, and must not be dereferenced then.
  return step != p.end() && step->native().starts_with('.');
}

bool hidden_in(const Place& p, const Place& root) {
  for (const fs::path* candidate : {&p.lexical, &p.resolved}) {
    if (hidden_below(*candidate, root.lexical) || hidden_below(*candidate, root.resolved)) return true;
  }
  return false;
}

// Names the folder as written, not where its links lead. The path is passed through lossy_utf8
// because file names need not be valid UTF-8.
HostRefusal refused_folder(const Place& folder, std::string_view what) {
  return HostRefusal{HostRefusalKind::FolderRefused, fmt::format("The folder '{}' is refused: it is {}.",
                                                                 lossy_utf8(folder.lexical.string()), what)};
}

HostRefusal refused(std::string reason) {
  return HostRefusal{HostRefusalKind::FolderRefused, std::move(reason)};
}

// "~" and "~/…" name the home folder; anything else must already be absolute.
tl::expected<fs::path, HostRefusal> expand_folder(const HostPlaces& places, const std::string& trimmed) {
  if (trimmed.empty()) return tl::unexpected(refused("No folder was given."));
  fs::path expanded(trimmed);
  if (places.home && (trimmed == "~" || trimmed.starts_with("~/"))) {
    // The min keeps substr in range for a lone "~": its size is 1, so the rest is empty and the
    // home folder remains. "~/work" leaves "work".
    expanded = *places.home / trimmed.substr(std::min<size_t>(trimmed.size(), 2));
  }
  // Without a known home, "~/work" is not expanded and is refused here as relative.
  if (!expanded.is_absolute()) {
    return tl::unexpected(
        refused(fmt::format("'{}' is a relative path. Give an absolute path or one starting with ~/ so it is "
                            "unambiguous which folder you mean.",
                            trimmed)));
  }
  return expanded;
}

// A folder whose links cannot be followed (a loop, a step it may not read) cannot be judged.
tl::expected<Place, HostRefusal> resolve_folder(const fs::path& expanded) {
  Place folder{normal(expanded), {}};
  std::error_code ec;
  folder.resolved = fs::weakly_canonical(folder.lexical, ec);
  if (ec) return tl::unexpected(refused_folder(folder, "one whose links cannot be followed"));
  return folder;
}

// The workspace's own places, which lie inside the data folder that the next step refuses.
bool in_own_places(const HostPlaces& places, std::string_view workspace_id, const Place& folder) {
  // The operator's folder name is compared below with the name derived for this id, so the
  // operator itself has to be let through first.
  const bool operator_workspace = workspace_id == config::kOperatorWorkspace;
  const std::string own_name = mirror::workspace_folder_name(workspace_id);
  // A workspace whose folder name is the operator's (an id differing only in case or blanks) would
  // share the operator's folders: it gets none of its own.
  if (!operator_workspace && own_name == mirror::workspace_folder_name(config::kOperatorWorkspace))
    return false;
  for (const fs::path& own : {places.data / "projects" / own_name, places.notes / "workspaces" / own_name}) {
    // Only the resolved spelling counts, because a match here skips the protected and approved
    // checks. A link in the workspace's project folder that leads to /etc resolves outside and
    // goes on to those checks.
    if (tools::path_within(folder.resolved, place_of(own).resolved)) return true;
  }
  return false;
}

// The places refused to everyone, the operator included.
std::optional<HostRefusal> refuse_protected(const HostPlaces& places, const Place& folder) {
  // Either spelling suffices, so a link that leads to "/" is refused as well.
  if (folder.lexical == folder.lexical.root_path() || folder.resolved == folder.resolved.root_path()) {
    return refused_folder(folder, "the root folder");
  }
  if (either_inside(folder, place_of(places.data)))
    return refused_folder(folder, "in the gateway's own data folder");
  std::optional<Place> home;
  if (places.home) home = place_of(*places.home);
  if (home) {
    // Only the home folder itself is refused here; its ordinary subfolders pass on to the next
    // checks.
    if (either_is(folder, *home)) return refused_folder(folder, "the home folder itself");
    if (hidden_in(folder, *home)) return refused_folder(folder, "a hidden folder of the home folder");
  }
  // A home in a system folder (/root for root, /var/lib/<name> for a service user) keeps its own
  // folders usable; a home that is a system folder itself, or "/", opens nothing.
  const auto home_exempts = [&](const Place& p) {
    if (!home || home->lexical == home->lexical.root_path()) return false;
    // "/root" is left out of the comparison because it is both a system folder and root's home;
    // counting it would take away the exemption for that user's folders.
    const bool home_is_system = std::any_of(
        kSystemFolders.begin(), kSystemFolders.end(),
        [&](std::string_view s) { return s != "/root" && either_is(*home, place_of(fs::path(s))); });
    // Both spellings must lie in the home. A link in the home that leads to a system folder
    // elsewhere has its resolved path outside and stays refused.
    return !home_is_system && tools::path_within(p.resolved, home->resolved) &&
           tools::path_within(p.lexical, home->lexical);
  };
  for (std::string_view system : kSystemFolders) {
    if (either_inside(folder, place_of(fs::path(system))) && !home_exempts(folder)) {
      return refused_folder(folder, "a system folder");
    }
  }
  return std::nullopt;
}

// The operator may use any folder left; another workspace only those under a `[host] run_roots`.
std::optional<HostRefusal> refuse_unapproved(const config::HostSettings& host, const HostPlaces& places,
                                             std::string_view workspace_id, const Place& folder) {
  // The protected places have been ruled out before this call in run_folder, so nothing further
  // limits the operator.
  if (workspace_id == config::kOperatorWorkspace) return std::nullopt;
  for (const std::string& root_text : host.run_roots) {
    std::string root(trim_unicode(root_text));
    if (places.home && (root == "~" || root.starts_with("~/"))) {
      // Roots take the same "~" form as the requested folder.
      root = (*places.home / root.substr(std::min<size_t>(root.size(), 2))).string();
    }
    // A relative root approves nothing, and neither does "~/work" when no home is known. Such an
    // entry still makes the list non-empty, so the refusal is then the last one below.
    if (!fs::path(root).is_absolute()) continue;
    // Judged by where the folder leads: a link under an approved root that points outside it is
    // not approved.
    if (tools::path_within(folder.resolved, place_of(root).resolved)) return std::nullopt;
  }
  if (host.run_roots.empty()) {
    return refused(
        "The operator has approved no folders for this workspace's runs; a folder of its own choosing needs "
        "one under `[host] run_roots`.");
  }
  return refused_folder(
      folder, "not under a folder the operator approved for this workspace's runs (`[host] run_roots`)");
}

HostRefusal unexaminable() {
  return HostRefusal{HostRefusalKind::Unexaminable, "The folder could not be examined."};
}

}  // namespace

// Text holding "://" is remote, and so is the scp form: in "git@host:team/repo" the "@" is at 3,
// the colon at 8 and the slash at 13.
bool is_remote_repository(std::string_view text) {
  text = trim_unicode(text);
  if (text.find("://") != std::string_view::npos) return true;
  if (text.empty() || text.front() == '/' || text.front() == '~') return false;
  const size_t at = text.find('@');
  const size_t colon = text.find(':');
  const size_t slash = text.find('/');
  // With no slash, `slash` is npos, the largest value, so "git@host:repo" still passes. "./a@b:c"
  // has its slash before the colon and counts as local.
  return at != std::string_view::npos && colon != std::string_view::npos && at < colon && colon < slash;
}

HostPlaces host_places() {
  HostPlaces places;
  if (auto home = config::home_folder()) places.home = fs::path(*home);
  // Without a home the data folder falls under /tmp, but `home` stays unset, so "~" is not
  // expanded to it.
  places.data = fs::path(places.home ? places.home->string() : std::string("/tmp")) / ".quorvessan-world";
  places.notes = mirror::vault_root();
  return places;
}

HostGate::HostGate(config::HostSettings host, HostPlaces places)
    : host_(std::move(host)), places_(std::move(places)) {}

bool HostGate::may_use_host(std::string_view workspace_id) const {
  return config::may_use_host(host_, workspace_id);
}

std::optional<HostRefusal> HostGate::refuse_host(std::string_view workspace_id) const {
  if (may_use_host(workspace_id)) return std::nullopt;
  return HostRefusal{HostRefusalKind::HostClosed, config::host_use_refusal(host_, workspace_id)};
}

fs::path project_folder(const HostPlaces& places, std::string_view workspace_id, std::string_view name) {
  // in_own_places accepts folders under the same "projects" path and workspace name; a change to
  // one layout must be made in the other, or a workspace's own projects would be refused as part
  // of the data folder.
  return places.data / "projects" / mirror::workspace_folder_name(workspace_id) / mirror::safe_segment(name);
}

fs::path HostGate::project_folder(std::string_view workspace_id, std::string_view name) const {
  return policy::project_folder(places_, workspace_id, name);
}

tl::expected<fs::path, HostRefusal> HostGate::run_folder(std::string_view workspace_id,
                                                         std::string_view text) const {
  if (auto refused = refuse_host(workspace_id)) return tl::unexpected(std::move(*refused));
  auto expanded = expand_folder(places_, std::string(trim_unicode(text)));
  if (!expanded) return tl::unexpected(std::move(expanded.error()));
  auto folder = resolve_folder(*expanded);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  // Must come before refuse_protected, which would refuse these places as part of the data folder.
  if (in_own_places(places_, workspace_id, *folder)) return folder->resolved;
  if (auto refusal = refuse_protected(places_, *folder)) return tl::unexpected(std::move(*refusal));
  if (auto refusal = refuse_unapproved(host_, places_, workspace_id, *folder))
    return tl::unexpected(std::move(*refusal));
  return folder->resolved;
}

boost::asio::awaitable<tl::expected<fs::path, HostRefusal>> HostGate::run_folder_on(
    boost::asio::thread_pool* pool, std::string workspace_id, std::string text) const {
  // The strings are moved into the closure, so it does not depend on the caller's buffers. It
  // holds `this`, however, so the gate must outlive the await.
  auto check = [this, workspace_id = std::move(workspace_id),
                text = std::move(text)]() -> Result<tl::expected<fs::path, HostRefusal>> {
    return run_folder(workspace_id, text);
  };
  auto checked = co_await run_blocking_or_inline(pool, std::move(check));
  // Two layers: the outer error means the check could not be carried out and becomes Unexaminable;
  // the inner one is the refusal run_folder gave and is returned unchanged.
  if (!checked) co_return tl::unexpected(unexaminable());
  co_return std::move(*checked);
}

tl::expected<OpenedFolder, HostRefusal> HostGate::open_run_folder(std::string_view workspace_id,
                                                                  std::string_view text) const {
  auto judged = run_folder(workspace_id, text);
  if (!judged) return tl::unexpected(std::move(judged.error()));
  // Opens the path that was judged; resolving the text a second time could lead elsewhere if a
  // link had changed in between.
  auto opened = open_folder_exactly(*judged);
  if (!opened) {
    return tl::unexpected(
        refused(fmt::format("The folder {} cannot be used: {}", judged->string(), opened.error().joined())));
  }
  return OpenedFolder{std::move(*opened), std::move(*judged)};
}

boost::asio::awaitable<tl::expected<OpenedFolder, HostRefusal>> HostGate::open_run_folder_on(
    boost::asio::thread_pool* pool, std::string workspace_id, std::string text) const {
  // As in run_folder_on, the gate must outlive the await. Judging and opening share one closure,
  // so both happen in the same call off the coroutine's own steps.
  auto open = [this, workspace_id = std::move(workspace_id),
               text = std::move(text)]() -> Result<tl::expected<OpenedFolder, HostRefusal>> {
    return open_run_folder(workspace_id, text);
  };
  auto opened = co_await run_blocking_or_inline(pool, std::move(open));
  if (!opened) co_return tl::unexpected(unexaminable());
  co_return std::move(*opened);
}

}  // namespace qv::gateway::policy
