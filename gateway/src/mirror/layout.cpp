#include "gateway/src/mirror/layout.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common/logging.hpp"

namespace qv::gateway::mirror {
namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  // A failed probe counts as missing, so the read-me is written; so does an empty one, which is what
  // a cut leaves of a file written just before it.
  return !ec && size > 0;
}

struct AreaText {
  std::string_view area, title, description, policy;
};

constexpr AreaText kAreas[] = {
    {"raw", "Raw Capture", "Untrusted captured material, uploads, transcripts, imports, and possible junk.",
     "Do not inject by default. Classify first."},
    {"working", "Working Memory", "Temporary plans, drafts, command output, and execution scratch space.",
     "Use only for the active operation or when explicitly referenced."},
    {"canonical", "Canonical Truth",
     "Durable facts and references the AI may treat as trusted context after promotion.",
     "Eligible for prompt injection through controlled entity docs or mission notes."},
    {"narrative", "Narrative", "Story-so-far summaries, strategic continuity, and current direction.",
     "Inject compact summaries, not every underlying raw event."},
    {"rules", "Rules", "Standing instructions, constraints, preferences, and operating principles.",
     "High priority context when scoped to the active workspace/entity/director."},
    {"lessons", "Lessons", "Reusable corrections and learned behavior from previous runs.",
     "Recall selectively by director, entity, mission, or task type."},
    {"skills", "Skills", "Repeatable procedures that agents and directors can reuse.",
     "Load only the relevant skill for the current operation."},
    {"audit", "Audit", "Evidence of actions, approvals, model choices, tool calls, and verification.",
     "Use for review and accountability, not as creative context by default."},
};
constexpr AreaText kOtherArea = {"", "Knowledge Area", "Quorvessan knowledge pipeline area.",
                                 "Use according to the local promotion policy."};

}  // namespace

const std::vector<std::string>& named_dirs() {
  static const std::vector<std::string> v = {"actions", "missions", "recurring", "outputs", "runs"};
  return v;
}

const std::vector<std::string>& knowledge_areas() {
  static const std::vector<std::string> v = {"raw",   "working", "canonical", "narrative",
                                             "rules", "lessons", "skills",    "audit"};
  return v;
}

Status ensure_named_dirs(const fs::path& base, const std::vector<std::string>& names) {
  std::vector<fs::path> dirs;
  dirs.reserve(names.size());
  for (const auto& name : names) dirs.push_back(base / name);
  return make_dirs(dirs);
}

Status ensure_knowledge_layout(const fs::path& base, const std::vector<std::string>& areas,
                               const Clock& clock) {
  if (auto s = ensure_named_dirs(base, areas); !s) return s;
  for (const auto& area : areas) {
    fs::path dir = base / area;
    fs::path readme = dir / "README.md";
    if (present(readme)) continue;
    if (auto s = write_file(readme, knowledge_dir_readme(area, clock)); !s) return s;
  }
  return {};
}

namespace {

constexpr std::array<const char*, 4> kRootDirs = {"chats", "entities", "consolidations", "environments"};
constexpr std::array<const char*, 3> kInboxDirs = {"notes", "tasks", "reminders"};

Status lay_out(const fs::path& root, std::string_view workspace_id, const Clock& clock) {
  // Every folder in one step: each parent synced once.
  std::vector<fs::path> dirs;
  for (const char* sub : kRootDirs) dirs.push_back(root / sub);
  for (const char* sub : kInboxDirs) dirs.push_back(root / "inbox" / sub);
  for (const auto& name : named_dirs()) dirs.push_back(root / name);
  for (const auto& area : knowledge_areas()) dirs.push_back(root / area);
  if (auto s = make_dirs(dirs); !s) return s;
  if (auto s = ensure_knowledge_layout(root, knowledge_areas(), clock); !s) return s;
  fs::path readme = root / "README.md";
  if (present(readme)) return {};
  return write_file(readme, workspace_readme_markdown(workspace_id, clock));
}

// The layout is laid out before every note, and a workspace writing one note per event would look at
// its thirty paths each time. Instead each workspace folder whose layout was found complete is
// watched (inotify): the workspace folder, its inbox and its knowledge areas, for anything of the
// layout removed or moved away; and the folder's path must still name the folder watched (a parent
// moved or removed). While nothing of that happened the layout is known complete: one read of the
// watch and one look at the folder. Without inotify every call lays the layout out as before.
class LayoutWatch {
 public:
  static LayoutWatch& instance() {
    static LayoutWatch* watch = new LayoutWatch();  // never destroyed: notes are written until exit
    return *watch;
  }

  Status ensure(const fs::path& root, std::string_view workspace_id, const Clock& clock) {
    if (fd_ < 0) return lay_out(root, workspace_id, clock);
    const std::string key = root.string();
    std::optional<Root> seen;
    {
      // Notes are written from several threads at once: the lock covers only the watch's read and
      // the table, the look at the folder comes after it.
      std::lock_guard lock(mutex_);
      drain();
      if (auto known = roots_.find(key); known != roots_.end()) seen = known->second;
    }
    if (seen && seen->complete && same_folder(root, *seen)) return {};
    if (seen && seen->unwatchable) return lay_out(root, workspace_id, clock);
    std::lock_guard lock(mutex_);
    // Watched first, then looked at: what goes missing after the watch is reported, what was missing
    // before it is made by the look. A folder of the layout that was missing cannot be watched until
    // it is made, so the look is taken again once it is.
    for (int attempt = 0;; ++attempt) {
      Root found;
      const Watched watched = watch(root, found);
      if (auto s = lay_out(root, workspace_id, clock); !s) return s;
      if (watched == Watched::All) {
        found.complete = true;
        roots_[key] = found;
        return {};
      }
      if (watched == Watched::Unwatchable) roots_[key].unwatchable = true;  // a file system without watches
      if (watched == Watched::Unwatchable || attempt == 2) return {};
    }
  }

 private:
  enum class Kind : uint8_t { Root, Inbox, Area };
  enum class Watched : uint8_t { All, SomeMissing, Unwatchable };
  struct Root {
    dev_t dev = 0;
    ino_t ino = 0;
    bool complete = false;
    bool unwatchable = false;
  };
  struct Wd {
    std::string root;
    Kind kind;
  };

  LayoutWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  static bool same_folder(const fs::path& root, const Root& r) {
    struct stat st {};
    return ::stat(root.c_str(), &st) == 0 && st.st_dev == r.dev && st.st_ino == r.ino;
  }

  // Watches the layout's folders of `root`, and names in `watched` the folder the root's watch is
  // on: the one its path must still name later. Taken now, not after the layout is made, since a
  // parent moved away meanwhile would leave the watch on the old folder and the path on a new one.
  Watched watch(const fs::path& root, Root& watched) {
    constexpr uint32_t kMask = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    Watched out = Watched::All;
    auto add = [&](const fs::path& dir, Kind kind) {
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
      if (wd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
          out = Watched::Unwatchable;
        } else if (out == Watched::All) {
          out = Watched::SomeMissing;
        }
        return;
      }
      wds_[wd] = Wd{root.string(), kind};
    };
    add(root, Kind::Root);
    struct stat st {};
    if (out == Watched::All) {
      if (::stat(root.c_str(), &st) != 0) return Watched::SomeMissing;
      watched.dev = st.st_dev;
      watched.ino = st.st_ino;
    }
    add(root / "inbox", Kind::Inbox);
    for (const auto& area : knowledge_areas()) add(root / area, Kind::Area);
    return out;
  }

  static bool of_layout(Kind kind, std::string_view name) {
    switch (kind) {
      case Kind::Area:
        return name == "README.md";
      case Kind::Inbox:
        for (const char* d : kInboxDirs) {
          if (name == d) return true;
        }
        return false;
      case Kind::Root:
        if (name == "README.md" || name == "inbox") return true;
        for (const char* d : kRootDirs) {
          if (name == d) return true;
        }
        for (const auto& d : named_dirs()) {
          if (name == d) return true;
        }
        for (const auto& d : knowledge_areas()) {
          if (name == d) return true;
        }
        return false;
    }
    return true;
  }

  // Reads every event waiting, forgetting the completeness of each workspace one of them touched.
  void drain() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: nothing more; anything else is taken as nothing to read
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          for (auto& [key, r] : roots_) r.complete = false;
          continue;
        }
        auto found = wds_.find(e->wd);
        if (found == wds_.end()) continue;
        const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        const bool self = (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
        if (self || of_layout(found->second.kind, name)) {
          if (auto r = roots_.find(found->second.root); r != roots_.end()) r->second.complete = false;
        }
        if (e->mask & IN_IGNORED) {
          // The folder is gone, and its watch with it; a workspace folder gone is forgotten.
          if (found->second.kind == Kind::Root) roots_.erase(found->second.root);
          wds_.erase(found);
        }
      }
    }
  }

  std::mutex mutex_;
  int fd_;
  std::unordered_map<std::string, Root> roots_;
  std::unordered_map<int, Wd> wds_;
};

}  // namespace

Status ensure_workspace_layout_inner(std::string_view workspace_id, const Clock& clock) {
  return LayoutWatch::instance().ensure(workspace_root(workspace_id), workspace_id, clock);
}

void ensure_workspace_layout(std::string_view workspace_id, const Clock& clock) {
  if (auto s = ensure_workspace_layout_inner(workspace_id, clock); !s) {
    static const auto log = qv::logger("quorvessan_world::local_vault");
    log->warn("local vault: failed to create workspace layout workspace_id={} error={}", workspace_id,
              s.error().message());
  }
}

std::string knowledge_dir_readme(std::string_view area, const Clock& clock) {
  const AreaText* t = &kOtherArea;
  for (const auto& a : kAreas) {
    if (a.area == area) t = &a;
  }
  return fmt::format(
      "---\n"
      "type: knowledge-area\n"
      "area: {}\n"
      "created_at: {}\n"
      "---\n"
      "\n"
      "# {}\n"
      "\n"
      "{}\n"
      "\n"
      "## Prompt Policy\n"
      "\n"
      "{}\n",
      yaml_escape(area), now_rfc3339(clock), t->title, t->description, t->policy);
}

std::string workspace_readme_markdown(std::string_view workspace_id, const Clock& clock) {
  return fmt::format(
      "---\n"
      "type: workspace\n"
      "workspace: {}\n"
      "created_at: {}\n"
      "---\n"
      "\n"
      "# Quorvessan Workspace\n"
      "\n"
      "This folder is the local Markdown mirror for workspace `{}`.\n"
      "\n"
      "The embedded database remains the canonical database. These files exist so you can inspect chats, "
      "notes, tasks, reminders, heartbeat consolidations, local runtime settings, and the knowledge "
      "promotion pipeline directly on disk.\n"
      "\n"
      "## Folders\n"
      "\n"
      "- `chats/` general chat transcripts\n"
      "- `entities/` entity/project folders with notes, tasks, entity-scoped chats, actions, and "
      "consolidations\n"
      "- `actions/` workspace-level action records\n"
      "- `missions/` workspace-level mission task records\n"
      "- `recurring/` recurring job notes and generated task traces\n"
      "- `outputs/` generated deliverables that do not belong in source projects\n"
      "- `consolidations/` workspace-level heartbeat consolidation summaries\n"
      "- `inbox/notes/` saved notes without an entity\n"
      "- `inbox/tasks/` saved tasks without an entity\n"
      "- `inbox/reminders/` saved reminders without an entity\n"
      "- `environments/` local runtime env files without secrets\n"
      "\n"
      "## Knowledge Pipeline\n"
      "\n"
      "- `raw/` captured material before trust decisions\n"
      "- `working/` temporary plans, drafts, command output, and scratch context\n"
      "- `canonical/` durable workspace truths that can be promoted into model context\n"
      "- `narrative/` story-so-far summaries and strategic continuity\n"
      "- `rules/` standing instructions, constraints, and operating principles\n"
      "- `lessons/` reusable corrections and behavior learned from previous work\n"
      "- `skills/` repeatable procedures agents/directors can reuse\n"
      "- `audit/` evidence of actions, model choices, approvals, and verification\n"
      "\n"
      "Promotion should be deliberate: raw material can become a note, narrative update, rule, lesson, "
      "skill, or canonical reference only after classification or user/director approval.\n",
      yaml_escape(workspace_id), now_rfc3339(clock), workspace_id);
}

}  // namespace qv::gateway::mirror
