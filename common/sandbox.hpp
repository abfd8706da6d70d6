#pragma once
// The sandbox every contained child of process.hpp runs in: bubblewrap (`bwrap`) gives it a PID
// namespace of its own whose first process is bwrap's, so that the run ends as one, whatever the
// program does (a `kill -9` of its parents reaches nothing it can see; a program in a session of its
// own, with its environment cleared and forked twice, is still inside) and whatever ends the gateway
// (bwrap dies with its parent, SIGKILL included, and the kernel ends the whole namespace with it).
//
// A sealed child sees besides: the whole system read-only; the gateway's data folder, this user's
// runtime folder (its keyring's socket) and every other account's home not at all; its working folder
// (bound in by the descriptor it was opened as, wherever it lies, the data folder included), the
// folders and files its caller names, its program's own configuration (~/.claude, ~/.codex, …) and the
// system's temporary folders writable. Its network is the gateway's: the programs reach their model
// APIs as before.
//
// For process.cpp, and for the gateway, which names the folders to hide once at start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sandbox {

// The folders no sealed child sees (the gateway's data folder), set once before children start.
void hide_folders(std::vector<std::filesystem::path> folders);

// Why no sandbox can be made on this machine (bubblewrap missing, user namespaces refused), named so
// that an operator knows what to install or allow; none when it can. Looked at once (bwrap is started
// one time), then remembered.
std::optional<std::string> missing();

// For tests of what happens where no sandbox can be made: `missing` answers `reason` from now on
// (none: the truth again).
void pretend_missing(std::optional<std::string> reason);

// What a sealed child may write besides its working folder.
struct Writable {
  std::vector<std::filesystem::path> paths;  // folders or files; those that do not exist are left out
};

// The folder a child starts in: the descriptor bwrap finds it at, where it shows inside, and its
// identity ("<device>:<inode>", as stat(1) prints them).
struct Workdir {
  int fd = -1;
  std::filesystem::path path;
  std::string identity;
};

// What bwrap is started with for a child: bwrap's own path, then the arguments up to and including
// "--" and what runs the program (its path and arguments come after). Started in `workdir`, the
// program runs only once it is seen to be in that very folder: the folder is bound in by its
// descriptor, but the path bwrap then changes into could have been swapped for a link meanwhile.
// `sealed` none: only the PID namespace, the file system as it is.
struct Invocation {
  std::string bwrap;
  std::vector<std::string> args;
};
Invocation invocation(const std::optional<Writable>& sealed, const std::optional<Workdir>& workdir,
                      const std::string& argv0, const std::vector<std::string>& env);

// What bwrap, or the check of the folder, says on standard error when the sandbox could not be made
// and the program never ran: each such line starts with it.
inline constexpr std::string_view kRefusalPrefix = "bwrap: ";

// The configuration a coding-agent program keeps in its user's home and writes as it runs, for the
// program `program` names (its last path part: claude, codex, opencode, cursor-agent), as `env` places it.
std::vector<std::filesystem::path> program_configuration(std::string_view program,
                                                         const std::vector<std::string>& env);

}  // namespace qv::sandbox
