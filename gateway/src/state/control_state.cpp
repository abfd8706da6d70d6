/*
 * Keeps the registry of running agent sessions, copies the whole world under its locks, and writes
 * that world to a snapshot file or reads it back. A save goes one at a time: folder first, then a
 * copy of the feed, then text and file on the pool. A load inspects and parses the file on the
 * pool, moves an unreadable one aside, and builds a world only from a snapshot that parsed.
 * Digests and saved-file records are small caches behind their own locks, changed through const
 * methods because saving is const.
 */
#include "gateway/src/state/control_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/world_text.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The number tells two sessions under one id apart. If the first add for a run answers 1 and a
// second answers 2, the first session is asked to stop, and its late remove with 1 finds 2 and
// leaves the entry alone.
uint64_t AgentProcessRegistry::add(const std::string& run_id, StopFn stop) {
  const uint64_t registration = next_registration_.fetch_add(1);
  StopFn replaced = runs_.write([&](auto& runs) {
    Entry& entry = runs[run_id];
    StopFn previous = std::move(entry.stop);
    entry = Entry{registration, std::move(stop)};
    return previous;
  });
  // Called after the lock is released, so a stop function that is slow or comes back to the
  // registry does not block on it.
  if (replaced) replaced();
  return registration;
}

void AgentProcessRegistry::remove(const std::string& run_id, uint64_t registration) {
  runs_.write([&](auto& runs) {
    auto it = runs.find(run_id);
    if (it != runs.end() && it->second.registration == registration) runs.erase(it);
  });
}

// Copies the stop function under the read lock and calls it outside. The entry stays until remove,
// so is_running can still answer true after a successful cancel; an unknown run answers false.
bool AgentProcessRegistry::cancel(const std::string& run_id) {
  StopFn stop = runs_.read([&](const auto& runs) -> StopFn {
    auto it = runs.find(run_id);
    return it == runs.end() ? StopFn{} : it->second.stop;
  });
  return stop ? stop() : false;
}

bool AgentProcessRegistry::is_running(const std::string& run_id) const {
  return runs_.read([&](const auto& runs) { return runs.count(run_id) > 0; });
}

// Formats in UTC with whole seconds, so two calls within one second give the same label;
// move_aside adds a number for that case.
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

// ---- snapshot ----

asio::awaitable<ControlStateSnapshot> ControlState::snapshot() const {
  // The feed's lock is the only one that may be held across a suspension (its appender keeps it
  // over store and file work), so it is taken first, with nothing else held. The synchronous locks
  // are then taken in declaration order and released without any suspension in between, which
  // keeps a writer of one collection from waiting on the whole save.
  auto feed = co_await operator_feed.read();
  ControlStateSnapshot s;
  {
    // Every hold is taken before the first copy below, so all collections show the same moment and
    // records that refer to each other across collections agree.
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

    // The idempotent answers are neither held nor copied: they live in their own table only and
    // have no place in the snapshot.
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
  // The feed was copied through this lock above, so it can be let go only now, after the
  // synchronous holds.
  feed.unlock();
  co_return s;
}

// ---- files ----

namespace {

Error errno_error(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// A bare file name has an empty parent, meaning the current folder, and there is nothing to make.
Status ensure_parent_folder(const std::string& target) {
  const fs::path parent = fs::path(target).parent_path();
  if (parent.empty()) return {};
  // Synced into its parent as it is made: the snapshot written into it must outlive a power cut.
  if (auto made = make_folders(parent, 0700); !made) return fail(made.error().error());
  return {};
}

// Moves a snapshot file that did not read to "<path>.corrupt-<UTC time>" (a number appended when
// that name is taken), so no later save replaces what it held. The new name, or the failure.
Result<std::string> move_aside(const std::string& target) {
  const std::string base = target + "." + corrupt_copy_label(std::chrono::system_clock::now());
  // The first try is the plain name, then "-2", "-3" and so on up to "-999"; after that the move
  // fails and the file stays where it was.
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link also counts as a taken name.
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    // A hard link never replaces an existing name, unlike rename; then the old name goes.
    if (::link(target.c_str(), aside.c_str()) == 0) {
      // If this removal fails, the content is reachable under both names, yet the caller gets the
      // error.
      if (::unlink(target.c_str()) != 0) return tl::unexpected(errno_error("remove", target, errno));
      return aside;
    }
    // Another file took the name between the check and the link, so the next number is tried.
    if (errno == EEXIST) continue;
    // Folders and file systems without hard links: a plain rename onto the free name.
    if (::rename(target.c_str(), aside.c_str()) == 0) return aside;
    return tl::unexpected(errno_error("move aside", target, errno));
  }
  return fail("move aside {}: no free name", target);
}

// The snapshot is an error, an empty optional when no file exists, or the parsed world. At most
// one of the other two is set, and only beside an error.
struct LoadOutcome {
  Result<std::optional<ControlStateSnapshot>> snapshot;
  std::optional<std::string> moved_to;
  std::optional<std::string> move_error;
};

LoadOutcome load_snapshot_file(const std::string& target) {
  LoadOutcome out{std::optional<ControlStateSnapshot>{}, {}, {}};
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (ec || !fs::exists(st)) {
    // A missing file, or a path whose parent is not a folder, is a normal first start and not an
    // error.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    // The path could not even be inspected, for instance for lack of permission, so nothing is
    // moved.
    out.snapshot = fail("inspect {}: {}", target, ec.message());
    return out;
  }
  // A folder at the path starts out as a failure and takes the same move-aside route as a file
  // that cannot be read or parsed.
  Result<ControlStateSnapshot> parsed = fail("read {}: is a folder", target);
  if (!fs::is_directory(st)) {
    auto bytes = read_file(target);
    parsed = bytes ? snapshot_from_json(*bytes) : tl::unexpected(bytes.error().error());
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

// The coroutine and its pool job both use this world, so the caller must keep it alive until the
// save completes.
asio::awaitable<Status> ControlState::save_to_path(std::string path) const {
  // Declared before the guard, this copy of the pointer is destroyed after it, so the lock
  // outlives its own release.
  const std::shared_ptr<AsyncRwLock> save_lock = save_lock_;
  auto one_at_a_time = co_await save_lock->write();
  const std::string target = config::expand_tilde(path);
  asio::thread_pool* const pool = file_pool.load();
  // Named before the co_await: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto make_folder = [target]() -> Status { return ensure_parent_folder(target); };
  Status folder = co_await run_blocking_or_inline(pool, std::move(make_folder));
  // Nothing has been written yet, so the record of the last save at this path is left as it was.
  if (!folder) co_return folder;
  // Whatever the file held before, this save makes it something no print describes.
  remember_saved_file(target, std::nullopt);
  // The feed sits behind an asynchronous lock that needs a co_await, so it is copied here and
  // carried into the synchronous job below.
  FeedCopy feed = co_await copy_feed(*this);
  // Reading and writing a large world is slow enough to keep off the coroutine threads as well.
  auto write = [this, target, feed = std::move(feed)]() -> Status {
    WorldText text = world_text(*this, feed, true, false);
    auto written = write_file_atomic(target, text.pretty, AtomicWriteOptions{.modified_at = text.began});
    if (!written) return tl::unexpected(written.error().error());
    return {};
  };
  co_return co_await run_blocking_or_inline(pool, std::move(write));
}

std::optional<uint64_t> ControlState::known_digest(unsigned long long version) const {
  return known_digests_.read([&](const KnownDigests& known) -> std::optional<uint64_t> {
    for (const auto& [at, digest] : known.entries) {
      // Unused slots hold version 0, so that version is never answered; otherwise an empty slot
      // would pass for a known digest of 0.
      if (at == version && version != 0) return digest;
    }
    return std::nullopt;
  });
}

void ControlState::remember_digest(unsigned long long version, uint64_t digest) const {
  known_digests_.write([&](KnownDigests& known) {
    known.entries[known.next] = {version, digest};
    // The array is a ring of 32: after slot 31 comes (31 + 1) % 32 = 0, so the 33rd digest
    // replaces the oldest.
    known.next = (known.next + 1) % known.entries.size();
  });
}

// The key is compared as given, so callers pass the path with "~/" already expanded, as
// save_to_path does.
std::optional<ControlState::SavedFile> ControlState::saved_file(const std::string& path) const {
  return saved_files_.read([&](const auto& files) -> std::optional<SavedFile> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  });
}

void ControlState::remember_saved_file(const std::string& path, std::optional<SavedFile> saved) const {
  saved_files_.write([&](auto& files) {
    if (saved) {
      files[path] = std::move(*saved);
    } else {
      // An empty value means the file's content is no longer known, and saved_file then answers
      // nothing.
      files.erase(path);
    }
  });
}

asio::awaitable<Result<std::optional<std::shared_ptr<ControlState>>>> ControlState::load_from_path(
    std::string path, asio::thread_pool& pool) {
  using Out = std::optional<std::shared_ptr<ControlState>>;
  const std::string target = config::expand_tilde(path);
  auto load = [target]() -> Result<LoadOutcome> { return load_snapshot_file(target); };
  auto loaded = co_await run_blocking(pool, std::move(load));
  // load_snapshot_file reports its own failures inside the outcome, so an error here comes from
  // running the job itself.
  if (!loaded) co_return tl::unexpected(std::move(loaded.error()));
  LoadOutcome& outcome = *loaded;
  if (outcome.moved_to) {
    // Reading the error is valid because moved_to is set only when the snapshot failed; it must
    // happen before the error is moved out below.
    state_log()->error("control state: unreadable snapshot file moved aside path={} moved_to={} error={}",
                       target, *outcome.moved_to, outcome.snapshot.error().message());
  } else if (outcome.move_error) {
    state_log()->error("control state: unreadable snapshot file could not be moved aside path={} error={}",
                       target, *outcome.move_error);
  }
  if (!outcome.snapshot) co_return tl::unexpected(std::move(outcome.snapshot.error()));
  // Success without a world tells the caller that no file was there, as distinct from one that
  // failed to load.
  if (!*outcome.snapshot) co_return Out{};
  auto world = from_snapshot(std::move(**outcome.snapshot));
  // Only the address is kept, so the pool must outlive the file work of this world.
  world->file_pool = &pool;
  co_return Out(std::move(world));
}

const std::shared_ptr<spdlog::logger>& state_log() {
  // Created on the first call, and C++ makes that initialization happen once even when threads
  // race for it.
  static const auto log = qv::logger("quorvessan_world::state");
  return log;
}

}  // namespace qv::gateway
