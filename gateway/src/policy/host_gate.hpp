#pragma once
// The one gate between a workspace and this machine's folders. It answers two questions, always
// the same way wherever they are asked:
//   - may work for this workspace touch the host at all: the host rule of
//     gateway/src/config/host_access.hpp (the operator, and the workspaces of `[host] allowed_workspaces`);
//   - may this folder be a run folder of this workspace: the folder an agent works in, that the
//     gateway makes or runs `git init` in, or that an entity stores as `localPath`, `setup.repoPath` or
//     workspace root.
//
// A run folder is an absolute path (a leading "~/" is the home folder), normalised lexically and
// then resolved through symbolic links as far as it exists, and the answer is that resolved folder:
// callers work in it, never in the text they were given, so a link changed afterwards does not move
// them. It is refused for everyone, the operator included, when it is "/", a system folder (/etc,
// /usr, /bin, /root, /var, /proc, …), the home folder itself or one of its hidden folders (~/.ssh,
// ~/.config, …), or the gateway's data folder (~/.quorvessan-world: its token, configuration and
// database) or anything in it. Two folders inside the data folder belong to the workspace itself and
// are always its own: its project folders (<data>/projects/<workspace>/) and its notes in the mirror.
// Besides those, the operator may use any other folder; another workspace only folders under one of
// the operator's `[host] run_roots`.
//
// The host rule is asked first: a workspace the host is closed to is refused before its path is
// looked at, so it learns nothing about the folders of this machine. A refusal says which of the
// questions said no and why, in the person's words; what a caller answers for each kind is the
// caller's business (the API maps kinds to statuses in one place).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/files.hpp"
#include "gateway/src/config/app_config.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway::policy {

enum class HostRefusalKind {
  HostClosed,     // the workspace may not use the host at all
  FolderRefused,  // the folder is not one this workspace's runs may use
  Unexaminable,   // the folder could not be examined (the check itself failed)
};

struct HostRefusal {
  HostRefusalKind kind = HostRefusalKind::FolderRefused;
  std::string reason;
};

// The places of this machine the gate protects or hands out.
struct HostPlaces {
  std::optional<std::filesystem::path> home;  // the gateway user's home folder, when one is known
  std::filesystem::path data;                 // the gateway's data folder
  std::filesystem::path notes;                // the mirror's root (every workspace's notes)
};

// The places as this process sees them now: the home folder of config::home_folder, the data folder
// ~/.quorvessan-world (/tmp/.quorvessan-world without a home, as the data it holds is found), and
// mirror::vault_root.
HostPlaces host_places();

// Whether a repository path names a remote repository rather than a folder of this machine: a URL
// ("scheme://…") or the scp-like "user@host:path". The gate has no say over those.
bool is_remote_repository(std::string_view text);

// The workspace's own project folder for `name`, where an entity's work lives until a folder is
// chosen for it: <data>/projects/<workspace folder>/<name as a safe segment> (the mirror's naming:
// lower-case letters, digits, "-" and "_", never "." or ".."; the workspace's folder as in the
// mirror), absolute whatever the working folder. Creates nothing.
std::filesystem::path project_folder(const HostPlaces& places, std::string_view workspace_id,
                                     std::string_view name);
inline std::filesystem::path project_folder(std::string_view workspace_id, std::string_view name) {
  return project_folder(host_places(), workspace_id, name);
}

class HostGate {
 public:
  explicit HostGate(config::HostSettings host, HostPlaces places = host_places());

  bool may_use_host(std::string_view workspace_id) const;
  // None when the workspace may use the host, else HostClosed with kHostUseRefused.
  std::optional<HostRefusal> refuse_host(std::string_view workspace_id) const;

  // The run folder `text` names for `workspace_id`, resolved, or why not (the rules above). Reads
  // file metadata (the links on the way): blocking.
  tl::expected<std::filesystem::path, HostRefusal> run_folder(std::string_view workspace_id,
                                                              std::string_view text) const;
  // `run_folder` on `pool` (on this thread without one), for a coroutine; the gate must outlive the
  // call. A check that could not run is Unexaminable.
  boost::asio::awaitable<tl::expected<std::filesystem::path, HostRefusal>> run_folder_on(
      boost::asio::thread_pool* pool, std::string workspace_id, std::string text) const;

  // `run_folder`, and the folder it approved opened without following a link on the way: the
  // descriptor is what work starts from (made in, a program started in), so a link swapped in
  // after the judgement leads nowhere. A folder that changed while being opened is refused.
  tl::expected<OpenedFolder, HostRefusal> open_run_folder(std::string_view workspace_id,
                                                          std::string_view text) const;
  boost::asio::awaitable<tl::expected<OpenedFolder, HostRefusal>> open_run_folder_on(
      boost::asio::thread_pool* pool, std::string workspace_id, std::string text) const;

  // The workspace's own project folder for `name` (below), in this gate's data folder.
  std::filesystem::path project_folder(std::string_view workspace_id, std::string_view name) const;

 private:
  config::HostSettings host_;
  HostPlaces places_;
};

}  // namespace qv::gateway::policy
