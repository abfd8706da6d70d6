#include "gateway/src/policy/repository_git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace qv::gateway::policy {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kSettingsTimeout{20};
// A HEAD names a reference or an object: a few dozen bytes. Anything longer is no HEAD.
constexpr size_t kHeadBytes = 4096;
// Deeper than any folder a repository is searched upwards from.
constexpr int kDeepestSearch = 256;

// The settings carried over from the repository's configuration: how to read it (its format and
// object hash) and how its files are compared with the index. None of them names a program, and
// each value is a plain word (checked below), so the configuration written from them says nothing
// else.
constexpr std::string_view kCarriedSettings =
    "^(core\\.(repositoryformatversion|filemode|symlinks|ignorecase|precomposeunicode|autocrlf|eol|safecrlf|"
    "checkstat|trustctime|quotepath)|extensions\\.objectformat)$";

struct Repository {
  std::shared_ptr<const FileDescriptor> top;      // the work tree's top folder
  std::shared_ptr<const FileDescriptor> git_dir;  // its git folder (a linked work tree's own)
  std::shared_ptr<const FileDescriptor> common;   // objects, references and configuration
};

std::shared_ptr<const FileDescriptor> open_folder_at(int dir, const std::string& path) {
  // A link is followed, as git follows it: the repository's owner says where its parts are.
  auto fd = std::make_shared<FileDescriptor>(::openat(dir, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd->get() < 0) return nullptr;
  return fd;
}

std::string first_line(std::string_view text) {
  const size_t end = text.find_first_of("\r\n");
  return std::string(trim_ascii(text.substr(0, end)));
}

// The repository whose top folder is `top`, when it holds one.
std::optional<Repository> repository_in(const std::shared_ptr<const FileDescriptor>& top) {
  struct stat st {};
  if (::fstatat(top->get(), ".git", &st, 0) != 0) return std::nullopt;
  std::shared_ptr<const FileDescriptor> git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = open_folder_at(top->get(), ".git");
  } else if (S_ISREG(st.st_mode)) {
    // "gitdir: <path>", relative to the folder the file is in.
    auto text = read_file_at(top->get(), ".git");
    if (!text) return std::nullopt;
    const std::string line = first_line(*text);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    const std::string path(trim_ascii(std::string_view(line).substr(kPrefix.size())));
    if (path.empty()) return std::nullopt;
    git_dir = open_folder_at(top->get(), path);
  }
  if (!git_dir) return std::nullopt;
  std::shared_ptr<const FileDescriptor> common = git_dir;
  // A linked work tree's git folder names the repository's own, relative to itself.
  if (auto named = read_file_at(git_dir->get(), "commondir")) {
    const std::string path = first_line(*named);
    if (path.empty()) return std::nullopt;
    common = open_folder_at(git_dir->get(), path);
    if (!common) return std::nullopt;
  }
  if (::fstatat(common->get(), "objects", &st, 0) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Repository{top, std::move(git_dir), std::move(common)};
}

std::optional<Repository> find_repository(std::shared_ptr<const FileDescriptor> folder, bool upwards) {
  auto here = open_folder_at(folder->get(), ".");
  struct stat at {};
  if (!here || ::fstat(here->get(), &at) != 0) return std::nullopt;
  for (int depth = 0; depth < kDeepestSearch; ++depth) {
    if (auto found = repository_in(here)) return found;
    if (!upwards) return std::nullopt;
    auto parent = open_folder_at(here->get(), "..");
    struct stat up {};
    if (!parent || ::fstat(parent->get(), &up) != 0) return std::nullopt;
    // The root, or the edge of the file system: git stops there too.
    if (up.st_dev != at.st_dev || up.st_ino == at.st_ino) return std::nullopt;
    here = std::move(parent);
    at = up;
  }
  return std::nullopt;
}

// A new file `name` in the opened (private) folder `dir` holding `bytes`.
Status write_new_file(int dir, const std::string& name, std::string_view bytes) {
  FileDescriptor fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("make {}: {}", name, std::strerror(errno));
  if (const int err = write_all(fd.get(), bytes); err != 0)
    return fail("write {}: {}", name, std::strerror(err));
  if (const int err = fd.close(); err != 0) return fail("write {}: {}", name, std::strerror(err));
  return {};
}

bool plain_word(std::string_view value) {
  return !value.empty() && value.size() <= 32 && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The configuration git reads instead of the repository's, from what `git config -z --get-regexp`
// listed of it ("key\nvalue" entries ended by NUL; the last of a key wins, as in git).
std::string configuration_from(std::string_view listed) {
  std::map<std::string, std::string> kept;
  while (!listed.empty()) {
    const size_t end = listed.find('\0');
    const std::string_view entry = listed.substr(0, end);
    listed.remove_prefix(end == std::string_view::npos ? listed.size() : end + 1);
    const size_t nl = entry.find('\n');
    const std::string_view key = entry.substr(0, nl);
    // A key without a value is a true boolean.
    const std::string_view value =
        nl == std::string_view::npos ? std::string_view("true") : entry.substr(nl + 1);
    if (plain_word(value)) kept[std::string(key)] = std::string(value);
  }
  std::string out = "[core]\n\tbare = false\n";
  const auto hash = kept.find("extensions.objectformat");
  // A repository of another object hash declares it, which needs the format that has extensions.
  out += fmt::format("\trepositoryformatversion = {}\n", hash == kept.end() ? 0 : 1);
  for (const auto& [key, value] : kept) {
    if (key.starts_with("core.") && key != "core.repositoryformatversion") {
      out += fmt::format("\t{} = {}\n", key.substr(5), value);
    }
  }
  if (hash != kept.end()) out += fmt::format("[extensions]\n\tobjectformat = {}\n", hash->second);
  return out;
}

// The private git folder: the configuration, a copy of HEAD, and the rest reached through the
// descriptors the child holds as 3 (the git folder) and 4 (the repository's common folder).
Status make_git_folder(const PrivateFolder& shadow, const Repository& repo,
                       const std::string& configuration) {
  auto head = read_file_at(repo.git_dir->get(), "HEAD");
  if (!head) return fail("HEAD: {}", head.error().error().message());
  if (head->size() > kHeadBytes) return fail("HEAD is no reference");
  const int root = shadow.fd()->get();
  if (::mkdirat(root, "git", 0700) != 0) return fail("make git: {}", std::strerror(errno));
  FileDescriptor git(::openat(root, "git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (git.get() < 0) return fail("open git: {}", std::strerror(errno));
  if (auto written = write_new_file(git.get(), "config", configuration); !written) return written;
  if (auto written = write_new_file(git.get(), "HEAD", *head); !written) return written;
  const std::pair<const char*, const char*> links[] = {
      {"index", "/proc/self/fd/3/index"},     {"objects", "/proc/self/fd/4/objects"},
      {"refs", "/proc/self/fd/4/refs"},       {"packed-refs", "/proc/self/fd/4/packed-refs"},
      {"shallow", "/proc/self/fd/4/shallow"},
  };
  for (const auto& [name, target] : links) {
    if (::symlinkat(target, git.get(), name) != 0) return fail("link {}: {}", name, std::strerror(errno));
  }
  // The repository's ignore list, but none of the rest of its info folder (its attributes file).
  if (::mkdirat(git.get(), "info", 0700) != 0) return fail("make info: {}", std::strerror(errno));
  if (::symlinkat("/proc/self/fd/4/info/exclude", git.get(), "info/exclude") != 0) {
    return fail("link info/exclude: {}", std::strerror(errno));
  }
  return {};
}

// The environment of every git run here: ours scrubbed, no system or user configuration, nothing
// that prompts, fetches a missing object or takes a lock the read does not need.
std::vector<std::string> git_environment() {
  std::vector<std::string> env = scrubbed_environment();
  for (const char* entry : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_ATTR_NOSYSTEM=1",
                            "GIT_TERMINAL_PROMPT=0", "GIT_NO_LAZY_FETCH=1", "GIT_OPTIONAL_LOCKS=0"}) {
    env.emplace_back(entry);
  }
  return env;
}

std::vector<std::string> guarded_arguments(std::vector<std::string> args) {
  // Settings given with -c win over every file git reads. The repository's are not read at all;
  // these hold whatever git's defaults would start.
  std::vector<std::string> out = {"--no-pager",
                                  "-c",
                                  "core.fsmonitor=false",
                                  "-c",
                                  "core.hooksPath=/dev/null",
                                  "-c",
                                  "log.showSignature=false",
                                  "-c",
                                  "protocol.allow=never",
                                  "-c",
                                  "submodule.recurse=false",
                                  "-c",
                                  "diff.ignoreSubmodules=all",
                                  "-c",
                                  "status.submoduleSummary=false"};
  if (args.empty()) return out;
  const std::string command = args.front();
  out.push_back(std::move(args.front()));
  if (command == "status" || command == "diff") out.emplace_back("--ignore-submodules=all");
  if (command == "diff" || command == "log" || command == "show") {
    out.emplace_back("--no-ext-diff");
    out.emplace_back("--no-textconv");
  }
  if (command == "log" || command == "show") out.emplace_back("--no-show-signature");
  out.insert(out.end(), std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
  return out;
}

}  // namespace

boost::asio::awaitable<Result<ProcessResult>> run_repository_git(std::shared_ptr<const FileDescriptor> folder,
                                                                 RepositoryGitCall call) {
  if (!folder) co_return fail("no folder was given");
  std::optional<Repository> repo = find_repository(std::move(folder), call.search_upwards);
  if (!repo) co_return fail("the folder holds no repository");
  auto made = PrivateFolder::make("qv-git-");
  if (!made) co_return fail(std::move(made.error()));
  const PrivateFolder shadow = std::move(*made);

  // The repository's settings, as they are now, read by git from a copy: a configuration changed
  // meanwhile changes nothing, and includes are not followed.
  auto settings = read_file_at(repo->common->get(), "config");
  if (auto written = write_new_file(shadow.fd()->get(), "settings", settings ? *settings : std::string());
      !written) {
    co_return fail(std::move(written.error()));
  }
  ProcessOptions listing;
  listing.program = "git";
  listing.args = {"config", "--file",       (shadow.path() / "settings").string(),
                  "-z",     "--get-regexp", std::string(kCarriedSettings)};
  listing.cwd = shadow.path();
  listing.env = git_environment();
  // No repository around the private folder is looked for.
  listing.env->push_back("GIT_CEILING_DIRECTORIES=" + shadow.path().parent_path().string());
  listing.timeout = kSettingsTimeout;
  auto listed = co_await run_process(std::move(listing));
  if (!listed) co_return fail(std::move(listed.error()));
  // 1: none of the settings is there.
  if (!(listed->success() || (listed->end == ProcessEnd::Exited && listed->exit_code == 1))) {
    co_return fail("the repository's settings cannot be read: {}", trim_ascii(listed->err));
  }
  if (auto ready = make_git_folder(shadow, *repo, configuration_from(listed->out)); !ready) {
    co_return fail(std::move(ready.error()));
  }

  ProcessOptions options;
  options.program = "git";
  options.args = guarded_arguments(std::move(call.args));
  options.cwd_dir = repo->top;
  options.child_fds = {repo->git_dir, repo->common};
  options.env = git_environment();
  options.env->push_back("GIT_DIR=" + (shadow.path() / "git").string());
  options.env->push_back("GIT_WORK_TREE=.");
  options.timeout = call.timeout;
  options.capture_limit = call.capture_limit;
  auto ran = co_await run_process(std::move(options));
  co_return ran;
}

}  // namespace qv::gateway::policy
