/*
 * Builds the bwrap command line that runs a program in a sandbox, and says why when no sandbox can
 * be made. One trial start of bwrap settles that for the life of the process; the command line and
 * the reason both draw on its result, unless a pretended reason stands in for the latter. Mounts
 * are given in order, and a later one covers an earlier one at the same place: the root, temporary
 * folders, empty folders over what is hidden, writable paths, the working folder.
 */
#include "common/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/process.hpp"
#include "common/text.hpp"

namespace qv::sandbox {
namespace {

namespace fs = std::filesystem;

// The list is shared by the whole process and is read or replaced only with the mutex held.
struct Hidden {
  std::mutex mutex;
  std::vector<fs::path> folders;
};

Hidden& hidden() {
  static Hidden h;
  return h;
}

bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool anything_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// `p` with its links resolved as far as it exists; itself when nothing can be read.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Whether `inner` is `outer` or lies beneath it (both resolved).
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Compares whole components, not text: /home/ann/x is within /home/ann, but /home/annex is not,
  // since "annex" differs from "ann".
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // Only an unset PATH gets the default; one set to nothing finds nothing.
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + std::string(name);
      struct stat st {};
      // access alone would let a folder through, as X_OK on a folder means that it can be
      // searched.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // Must come before the step below: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// look() fills exactly one of the two.
struct Found {
  std::optional<std::string> bwrap;   // its path, when a sandbox can be made
  std::optional<std::string> reason;  // why not
};

// bwrap started once with what every sandbox needs: a system that refuses user namespaces, or a
// container without the rights to make them, is told apart from one where it all works.
Found look() {
  auto bwrap = find_on_path("bwrap");
  if (!bwrap) return {std::nullopt, "bubblewrap (the bwrap program) is not installed"};
  ProcessOptions probe;
  probe.program = *bwrap;
  probe.args = {"--die-with-parent",
                "--unshare-pid",
                "--ro-bind",
                "/",
                "/",
                "--dev",
                "/dev",
                "--proc",
                "/proc",
                "--",
                "/bin/sh",
                "-c",
                ":"};
  probe.env = std::vector<std::string>{};
  probe.contained = false;
  probe.timeout = std::chrono::seconds(10);
  probe.kill_grace = std::chrono::milliseconds(200);
  auto ran = run_process_blocking(std::move(probe));
  if (!ran) return {std::nullopt, "bubblewrap could not be started: " + ran.error().joined()};
  if (!ran->success()) {
    const std::string said(trim_ascii(ran->err));
    return {std::nullopt, "bubblewrap cannot make a sandbox on this machine (" +
                              (said.empty() ? ran->status_text() : said) +
                              "): user namespaces may be refused to this user"};
  }
  return {*bwrap, std::nullopt};
}

std::mutex& pretended_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& pretended() {
  static std::optional<std::string> reason;
  return reason;
}

// The trial runs on the first call, which may block for as long as the probe does; callers on
// other threads wait for it. A failure is kept too, so bwrap installed later is noticed only by a
// new process.
const Found& found() {
  static const Found f = look();
  return f;
}

void add(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

// The HOME the program will see comes first, then our own; empty when neither is set.
std::string home_of(const std::vector<std::string>& env) {
  if (auto h = env_value(env, "HOME"); h && !h->empty()) return *h;
  const char* own = std::getenv("HOME");
  return own ? own : "";
}

}  // namespace

void hide_folders(std::vector<fs::path> folders) {
  auto& h = hidden();
  std::lock_guard lock(h.mutex);
  h.folders = std::move(folders);
}

std::optional<std::string> missing() {
  {
    // The lock ends with this block, so it is not held while the trial runs.
    std::lock_guard lock(pretended_mutex());
    if (pretended()) return pretended();
  }
  return found().reason;
}

void pretend_missing(std::optional<std::string> reason) {
  std::lock_guard lock(pretended_mutex());
  pretended() = std::move(reason);
}

Invocation invocation(const std::optional<Writable>& sealed, const std::optional<Workdir>& workdir,
                      const std::string& argv0, const std::vector<std::string>& env) {
  Invocation out;
  // With no usable bwrap the bare name stands in, so the arguments can still be built; missing()
  // is what tells a caller.
  out.bwrap = found().bwrap.value_or("bwrap");
  auto& args = out.args;
  add(args, {"--die-with-parent", "--unshare-pid"});
  if (!sealed) {
    // Unsealed, the program keeps the real file system and devices, writable as its user may;
    // /proc is mounted anew to match its own process namespace.
    add(args, {"--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc"});
  } else {
    add(args, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
    // The programs need somewhere to put their temporary files.
    std::vector<fs::path> temporary{"/tmp", "/var/tmp"};
    if (auto t = env_value(env, "TMPDIR"); t && !t->empty()) temporary.emplace_back(*t);
    for (const auto& t : temporary) {
      if (folder_exists(t)) add(args, {"--bind", t.string(), t.string()});
    }
    // Every other account's home is out of sight; the own one stays readable, less what is hidden.
    const std::string home_text = home_of(env);
    const fs::path home = home_text.empty() ? fs::path() : resolved(home_text);
    std::vector<fs::path> homes{"/root"};
    std::error_code ec;
    // A /home that is missing or unreadable ends the loop without throwing.
    for (fs::directory_iterator it("/home", ec), end; !ec && it != end; it.increment(ec))
      homes.push_back(it->path());
    for (const auto& other : homes) {
      const fs::path r = resolved(other);
      // A folder that holds the own home is kept too: with HOME=/home/ann/work, /home/ann stays
      // and /home/bob is covered. Covering "/" would empty the whole sandbox.
      if (!folder_exists(r) || r == "/" || (!home.empty() && within(home, r))) continue;
      add(args, {"--tmpfs", r.string()});
    }
    std::vector<fs::path> hide;
    {
      // Copied under the lock, so that the file system is looked at without holding it.
      auto& h = hidden();
      std::lock_guard lock(h.mutex);
      hide = h.folders;
    }
    // The user's runtime folder holds the sockets of its session (the keyring's among them).
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) hide.emplace_back(runtime);
    // Often the same folder as the one above, but this one is covered even when the variable is
    // unset or points elsewhere.
    hide.emplace_back("/run/user/" + std::to_string(::getuid()));
    for (const auto& f : hide) {
      const fs::path r = resolved(f);
      if (folder_exists(r) && r != "/") add(args, {"--tmpfs", r.string()});
    }
    // After the empty folders, so that a writable path inside a hidden folder shows through again.
    // Files count as well as folders; a path that does not exist is left out, since bwrap fails on
    // a missing source.
    for (const auto& w : sealed->paths) {
      if (anything_at(w)) add(args, {"--bind", w.string(), w.string()});
    }
  }
  if (!workdir) {
    add(args, {"--argv0", argv0, "--"});
    return out;
  }
  const std::string path = workdir->path.string();
  // Binds the folder already open at the descriptor, so a rename of the path cannot swap it. The
  // shell then compares the device and inode of "." with the identity, such as 2049:131, and exits
  // with 126 if they differ. The identity is passed as $0, which leaves "$@" to hold just the
  // program and its arguments.
  add(args, {"--bind-fd", std::to_string(workdir->fd), path, "--chdir", path, "--", "/bin/sh", "-c",
             "[ \"$(stat -c %d:%i .)\" = \"$0\" ] || { echo '" + std::string(kRefusalPrefix) +
                 "the folder changed while the sandbox was made' >&2; exit 126; }; exec \"$@\"",
             workdir->identity});
  return out;
}

std::vector<fs::path> program_configuration(std::string_view program, const std::vector<std::string>& env) {
  // Only the last component counts, so a full path and a bare name give the same answer; an
  // unknown name gives an empty list.
  const std::string name = fs::path(std::string(program)).filename().string();
  const std::string home_text = home_of(env);
  if (home_text.empty()) return {};
  const fs::path home(home_text);
  // Looks only in the environment given, not in our own; a variable set to nothing counts as
  // unset.
  auto named = [&env](std::string_view variable, const fs::path& otherwise) {
    auto v = env_value(env, variable);
    return v && !v->empty() ? fs::path(*v) : otherwise;
  };
  if (name == "claude") {
    return {named("CLAUDE_CONFIG_DIR", home / ".claude"), home / ".claude.json",
            home / ".claude.json.backup"};
  }
  if (name == "codex") return {named("CODEX_HOME", home / ".codex")};
  if (name == "opencode") {
    return {home / ".config" / "opencode", home / ".local" / "share" / "opencode",
            home / ".local" / "state" / "opencode"};
  }
  if (name == "cursor-agent") return {home / ".cursor", home / ".config" / "cursor"};
  return {};
}

}  // namespace qv::sandbox
