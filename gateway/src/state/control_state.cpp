#include "gateway/src/state/control_state.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void AgentProcessRegistry::add(const std::string& run_id, StopFn stop) {
  runs_.write([&](auto& runs) { runs[run_id] = std::move(stop); });
}

void AgentProcessRegistry::remove(const std::string& run_id) {
  runs_.write([&](auto& runs) { runs.erase(run_id); });
}

bool AgentProcessRegistry::cancel(const std::string& run_id) {
  StopFn stop = runs_.read([&](const auto& runs) -> StopFn {
    auto it = runs.find(run_id);
    return it == runs.end() ? StopFn{} : it->second;
  });
  return stop ? stop() : false;
}

bool AgentProcessRegistry::is_running(const std::string& run_id) const {
  return runs_.read([&](const auto& runs) { return runs.count(run_id) > 0; });
}

namespace {

// File work of the world (saving, loading, moving a bad file aside) runs here, never on the
// coroutine threads. Two threads: a save and a start-up load never wait for each other's disk.
asio::thread_pool& file_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// ---- lower-casing ----

// Decodes one UTF-8 sequence at `i`; 0 bytes consumed when the bytes there are not valid UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// glibc's built-in C.UTF-8 locale carries the Unicode simple case mappings of every script.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased(char32_t cp) {
  const locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  const auto w = static_cast<wint_t>(cp);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// The common case-ignorable characters: word-internal punctuation and combining marks.
bool is_case_ignorable(char32_t cp) {
  return cp == '\'' || cp == '.' || cp == ':' || cp == '^' || cp == '`' || cp == 0xAD || cp == 0xB7 ||
         cp == 0x2019 || (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x483 && cp <= 0x489) ||
         (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::vector<char32_t> cps;
  std::vector<size_t> starts;  // byte offset of each code point; invalid bytes are kept as they are
  std::vector<size_t> lens;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      cps.push_back(0xFFFFFFFF);
      len = 1;
    } else {
      cps.push_back(cp);
    }
    starts.push_back(i);
    lens.push_back(len);
    i += len;
  }
  // Final sigma: a capital sigma after a cased letter and not before one ends a word.
  const auto cased_before = [&](size_t k) {
    while (k > 0) {
      const char32_t c = cps[--k];
      if (c != 0xFFFFFFFF && is_case_ignorable(c)) continue;
      return c != 0xFFFFFFFF && is_cased(c);
    }
    return false;
  };
  const auto cased_after = [&](size_t k) {
    while (++k < cps.size()) {
      const char32_t c = cps[k];
      if (c != 0xFFFFFFFF && is_case_ignorable(c)) continue;
      return c != 0xFFFFFFFF && is_cased(c);
    }
    return false;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < cps.size(); ++k) {
    const char32_t cp = cps[k];
    if (cp == 0xFFFFFFFF) {
      out.append(text.substr(starts[k], lens[k]));
    } else if (cp == 0x130) {  // capital I with dot above keeps its dot as a combining mark
      out.push_back('i');
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {
      append_utf8(out, cased_before(k) && !cased_after(k) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

std::string corrupt_copy_label(Timestamp now) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string("corrupt-") + buf;
}

// ---- construction ----

std::shared_ptr<ControlState> ControlState::fresh(const std::string& provider, const std::string& base_url,
                                                  const std::string& default_model) {
  const std::string provider_id = new_uuid();
  const std::string model_id = new_uuid();
  auto w = std::make_shared<ControlState>();
  w->departments.write([](auto& v) {
    v = {Department{.id = "1",
                    .name = "Strategy",
                    .icon = "\U0001F4CA",
                    .agents = 0,
                    .files = 0,
                    .status = "idle",
                    .color = "#8b5cf6"},
         Department{.id = "2",
                    .name = "Engineering",
                    .icon = "\u2699\uFE0F",
                    .agents = 0,
                    .files = 0,
                    .status = "idle",
                    .color = "#06b6d4"},
         Department{.id = "3",
                    .name = "IP & Legal",
                    .icon = "\U0001F4DC",
                    .agents = 0,
                    .files = 0,
                    .status = "idle",
                    .color = "#22c55e"}};
  });
  w->llm_providers.write([&](auto& v) {
    v = {LlmProvider{.id = provider_id,
                     .name = provider,
                     .provider_type = unicode_lower(provider),
                     .base_url = base_url,
                     .api_key_env = std::nullopt}};
  });
  w->llm_models.write([&](auto& v) {
    v = {LlmModel{.id = model_id, .provider_id = provider_id, .name = default_model, .is_default = true}};
  });
  w->llm_mode.write([](auto& v) { v = "balance"; });
  w->current_model_display.write([&](auto& v) { v = default_model; });
  return w;
}

std::shared_ptr<ControlState> ControlState::from_snapshot(ControlStateSnapshot s) {
  auto w = std::make_shared<ControlState>();
  const auto put = [](auto& member, auto& value) { member.write([&](auto& v) { v = std::move(value); }); };
  put(w->departments, s.departments);
  put(w->tasks, s.tasks);
  put(w->entities, s.entities);
  put(w->missions, s.missions);
  put(w->llm_providers, s.llm_providers);
  put(w->llm_models, s.llm_models);
  put(w->llm_mode, s.llm_mode);
  put(w->current_model_display, s.current_model_display);
  put(w->cloud_config, s.cloud_config);
  put(w->storage_backends, s.storage_backends);
  put(w->storage_items, s.storage_items);
  put(w->orchestration_rules, s.orchestration_rules);
  put(w->agent_messages, s.agent_messages);
  put(w->agent_groups, s.agent_groups);
  put(w->agents, s.agents);
  put(w->director_states, s.director_states);
  put(w->action_events, s.action_events);
  // Nothing else can reach a world under construction.
  w->operator_feed.unlocked() = std::move(s.operator_feed);
  put(w->mission_metrics, s.mission_metrics);
  put(w->routing_task_kind_overrides, s.routing_task_kind_overrides);
  put(w->routing_model_tier_overrides, s.routing_model_tier_overrides);
  put(w->entity_connections, s.entity_connections);
  put(w->entity_connection_sessions, s.entity_connection_sessions);
  put(w->entity_connection_events, s.entity_connection_events);
  put(w->approvals, s.approvals);
  put(w->entity_files, s.entity_files);
  put(w->chat_attachments, s.chat_attachments);
  put(w->raw_captures, s.raw_captures);
  put(w->external_agent_runs, s.external_agent_runs);
  put(w->verifications, s.verifications);
  return w;
}

// ---- snapshot ----

asio::awaitable<ControlStateSnapshot> ControlState::snapshot() const {
  // The feed's lock is the only one that may be held across a suspension (its appender keeps it
  // over store and file work), so it is taken first, with nothing else held. The synchronous locks
  // are then taken in declaration order and released without any suspension in between, which
  // keeps a writer of one collection from waiting on the whole save.
  auto feed = co_await operator_feed.read();
  ControlStateSnapshot s;
  {
    auto departments_h = departments.hold_read();
    auto tasks_h = tasks.hold_read();
    auto entities_h = entities.hold_read();
    auto missions_h = missions.hold_read();
    auto llm_providers_h = llm_providers.hold_read();
    auto llm_models_h = llm_models.hold_read();
    auto llm_mode_h = llm_mode.hold_read();
    auto current_model_display_h = current_model_display.hold_read();
    auto cloud_config_h = cloud_config.hold_read();
    auto storage_backends_h = storage_backends.hold_read();
    auto storage_items_h = storage_items.hold_read();
    auto orchestration_rules_h = orchestration_rules.hold_read();
    auto agent_messages_h = agent_messages.hold_read();
    auto agent_groups_h = agent_groups.hold_read();
    auto agents_h = agents.hold_read();
    auto director_states_h = director_states.hold_read();
    auto action_events_h = action_events.hold_read();
    auto mission_metrics_h = mission_metrics.hold_read();
    auto routing_task_kind_overrides_h = routing_task_kind_overrides.hold_read();
    auto routing_model_tier_overrides_h = routing_model_tier_overrides.hold_read();
    auto entity_connections_h = entity_connections.hold_read();
    auto entity_connection_sessions_h = entity_connection_sessions.hold_read();
    auto entity_connection_events_h = entity_connection_events.hold_read();
    auto approvals_h = approvals.hold_read();
    auto entity_files_h = entity_files.hold_read();
    auto chat_attachments_h = chat_attachments.hold_read();
    auto raw_captures_h = raw_captures.hold_read();
    auto external_agent_runs_h = external_agent_runs.hold_read();
    auto verifications_h = verifications.hold_read();

    s.departments = *departments_h;
    s.tasks = *tasks_h;
    s.entities = *entities_h;
    s.missions = *missions_h;
    s.llm_providers = *llm_providers_h;
    s.llm_models = *llm_models_h;
    s.llm_mode = *llm_mode_h;
    s.current_model_display = *current_model_display_h;
    s.cloud_config = *cloud_config_h;
    s.storage_backends = *storage_backends_h;
    s.storage_items = *storage_items_h;
    s.orchestration_rules = *orchestration_rules_h;
    s.agent_messages = *agent_messages_h;
    s.agent_groups = *agent_groups_h;
    s.agents = *agents_h;
    s.director_states = *director_states_h;
    s.action_events = *action_events_h;
    s.operator_feed = *feed;
    s.mission_metrics = *mission_metrics_h;
    s.routing_task_kind_overrides = *routing_task_kind_overrides_h;
    s.routing_model_tier_overrides = *routing_model_tier_overrides_h;
    s.entity_connections = *entity_connections_h;
    s.entity_connection_sessions = *entity_connection_sessions_h;
    s.entity_connection_events = *entity_connection_events_h;
    s.approvals = *approvals_h;
    s.entity_files = *entity_files_h;
    s.chat_attachments = *chat_attachments_h;
    s.raw_captures = *raw_captures_h;
    s.external_agent_runs = *external_agent_runs_h;
    s.verifications = *verifications_h;
  }  // the synchronous holds are released here, in reverse order
  feed.unlock();
  co_return s;
}

// ---- files ----

namespace {

Error errno_error(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

Status ensure_parent_folder(const std::string& target) {
  const fs::path parent = fs::path(target).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("create folder {}: {}", parent.string(), ec.message());
  return {};
}

Status write_all(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_error("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Temporary file beside the target (so the rename stays on one file system), synced, then renamed
// over it and the folder synced: a crash leaves either the old document or the new one, whole.
Status write_atomically(const std::string& target, std::string_view bytes) {
  const fs::path path(target);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string temp = (folder / ("." + path.filename().string() + "." + new_uuid() + ".tmp")).string();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(errno_error("create", temp, errno));
  Status st = write_all(fd, bytes, temp);
  // The mode is set explicitly: the umask may not strip the group and other bits the way we need.
  if (st && ::fchmod(fd, 0600) != 0) st = tl::unexpected(errno_error("set mode of", temp, errno));
  if (st && ::fsync(fd) != 0) st = tl::unexpected(errno_error("sync", temp, errno));
  if (::close(fd) != 0 && st) st = tl::unexpected(errno_error("close", temp, errno));
  if (st && ::rename(temp.c_str(), target.c_str()) != 0)
    st = tl::unexpected(errno_error("rename onto", target, errno));
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return tl::unexpected(errno_error("open folder", folder.string(), errno));
  // Some file systems cannot sync a folder (EINVAL); the rename is then as durable as they allow.
  const bool synced = ::fsync(dir) == 0 || errno == EINVAL;
  const int sync_err = errno;
  ::close(dir);
  if (!synced) return tl::unexpected(errno_error("sync folder", folder.string(), sync_err));
  return {};
}

// Moves a snapshot file that did not read to "<path>.corrupt-<UTC time>" (a number appended when
// that name is taken), so no later save replaces what it held. The new name, or the failure.
Result<std::string> move_aside(const std::string& target) {
  const std::string base = target + "." + corrupt_copy_label(std::chrono::system_clock::now());
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    // A hard link never replaces an existing name, unlike rename; then the old name goes.
    if (::link(target.c_str(), aside.c_str()) == 0) {
      if (::unlink(target.c_str()) != 0) return tl::unexpected(errno_error("remove", target, errno));
      return aside;
    }
    if (errno == EEXIST) continue;
    // Folders and file systems without hard links: a plain rename onto the free name.
    if (::rename(target.c_str(), aside.c_str()) == 0) return aside;
    return tl::unexpected(errno_error("move aside", target, errno));
  }
  return fail("move aside {}: no free name", target);
}

struct LoadOutcome {
  Result<std::optional<ControlStateSnapshot>> snapshot;
  std::optional<std::string> moved_to;
  std::optional<std::string> move_error;
};

Result<std::string> read_whole_file(const std::string& target) {
  std::ifstream in(target, std::ios::binary);
  if (!in) return tl::unexpected(errno_error("open", target, errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(errno_error("read", target, errno));
  return bytes;
}

LoadOutcome load_snapshot_file(const std::string& target) {
  LoadOutcome out{std::optional<ControlStateSnapshot>{}, {}, {}};
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (ec || !fs::exists(st)) {
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    out.snapshot = fail("inspect {}: {}", target, ec.message());
    return out;
  }
  Result<ControlStateSnapshot> parsed = fail("read {}: is a folder", target);
  if (!fs::is_directory(st)) {
    auto bytes = read_whole_file(target);
    parsed = bytes ? snapshot_from_json(*bytes) : tl::unexpected(std::move(bytes.error()));
  }
  if (parsed) {
    out.snapshot = std::optional<ControlStateSnapshot>(std::move(*parsed));
    return out;
  }
  out.snapshot = tl::unexpected(std::move(parsed.error()));
  auto moved = move_aside(target);
  if (moved) {
    out.moved_to = std::move(*moved);
  } else {
    out.move_error = moved.error().message();
  }
  return out;
}

}  // namespace

asio::awaitable<Status> ControlState::save_to_path(std::string path) const {
  const std::shared_ptr<AsyncRwLock> save_lock = save_lock_;
  auto one_at_a_time = co_await save_lock->write();
  const std::string target = config::expand_tilde(path);
  // Named before the co_await: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto make_folder = [target] { return ensure_parent_folder(target); };
  auto folder = co_await run_blocking<Status>(file_pool(), std::move(make_folder));
  if (!folder) co_return folder;
  ControlStateSnapshot copy = co_await snapshot();
  // Serialising a large world is slow enough to keep off the coroutine threads as well.
  auto write = [target, copy = std::move(copy)] {
    return write_atomically(target, snapshot_to_json(copy, true));
  };
  co_return co_await run_blocking<Status>(file_pool(), std::move(write));
}

asio::awaitable<Result<std::optional<std::shared_ptr<ControlState>>>> ControlState::load_from_path(
    std::string path) {
  using Out = std::optional<std::shared_ptr<ControlState>>;
  const std::string target = config::expand_tilde(path);
  auto load = [target] { return load_snapshot_file(target); };
  LoadOutcome outcome = co_await run_blocking<LoadOutcome>(file_pool(), std::move(load));
  if (outcome.moved_to) {
    state_log()->error("control state: unreadable snapshot file moved aside path={} moved_to={} error={}",
                       target, *outcome.moved_to, outcome.snapshot.error().message());
  } else if (outcome.move_error) {
    state_log()->error("control state: unreadable snapshot file could not be moved aside path={} error={}",
                       target, *outcome.move_error);
  }
  if (!outcome.snapshot) co_return tl::unexpected(std::move(outcome.snapshot.error()));
  if (!*outcome.snapshot) co_return Out{};
  co_return Out(from_snapshot(std::move(**outcome.snapshot)));
}

const std::shared_ptr<spdlog::logger>& state_log() {
  static const auto log = qv::logger("quorvessan_world::state");
  return log;
}

}  // namespace qv::gateway
