#pragma once
// The in-memory world: every collection the API and the loops work on, each behind its own lock.
//
// Locks: each collection is a Guarded<T> (a short synchronous critical section: copy or change in
// place, never across a co_await), except the operator feed, whose appender keeps its write lock
// across the store write, the mirror note and the signal, and so sits behind a fair asynchronous lock.
// Code that needs two collections at once takes them in declaration order.
//
// The stores the world is written through are not part of it: the operations in world/ take them
// as a WorldServices (world/world_services.hpp).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async_guarded.hpp"
#include "common/async_rwlock.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/config/routing_records.hpp"
#include "gateway/src/state/action_event.hpp"
#include "gateway/src/state/approval.hpp"
#include "gateway/src/state/director.hpp"
#include "gateway/src/state/durable_list.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/entity_connection.hpp"
#include "gateway/src/state/entity_connection_event.hpp"
#include "gateway/src/state/entity_connection_session.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/state/external_agent_run.hpp"
#include "gateway/src/state/mission.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/state/organisation.hpp"
#include "gateway/src/state/pending_changes.hpp"
#include "gateway/src/state/raw_capture.hpp"
#include "gateway/src/state/settings.hpp"
#include "gateway/src/state/task.hpp"
#include "gateway/src/state/uploads.hpp"
#include "gateway/src/state/verification_run.hpp"
#include "tools/claude_permissions.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway::config {
struct HostSettings;
}  // namespace qv::gateway::config

namespace qv::gateway {

// The log of the world's own operations (loading, saving, hydration, seeds, write-through).
const std::shared_ptr<spdlog::logger>& state_log();

// Running external coding-agent sessions by run id, each with the function that asks it to stop.
// Process-local: never saved.
class AgentProcessRegistry {
 public:
  using StopFn = std::function<bool()>;  // false when the session has already ended
  // Registers a session and answers its registration number. A session already registered under
  // the id is asked to stop: one id never has two live sessions.
  uint64_t add(const std::string& run_id, StopFn stop);
  // Removes the entry when it is still the given registration (a later session that took the id
  // over keeps its entry).
  void remove(const std::string& run_id, uint64_t registration);
  // Sends the stop request when the run is registered and still live.
  bool cancel(const std::string& run_id);
  bool is_running(const std::string& run_id) const;

 private:
  struct Entry {
    uint64_t registration = 0;
    StopFn stop;
  };
  Guarded<std::unordered_map<std::string, Entry>> runs_;
  std::atomic<uint64_t> next_registration_{1};
};

// "corrupt-20251216T225208Z": the name part under which an unreadable snapshot (file or record) is
// kept aside instead of being overwritten.
std::string corrupt_copy_label(Timestamp now);

using AgentMessageMap = std::map<std::string, std::vector<AgentMessage>>;
using MetricMap = std::map<std::string, uint64_t>;
using TaskKindOverrideMap = std::map<std::string, config::TaskKindRoutingEntry>;
using ModelTierOverrideMap = std::map<std::string, config::ModelTierRoute>;

// The persisted form of the world (control_state_snapshot.hpp); only saving and loading need it whole.
struct ControlStateSnapshot;

inline constexpr size_t kWorldCollections = 30;

// What a durable copy of the world holds, collection by collection in declaration order: the
// version each collection had when its copy began, and a digest of what was copied (see
// control_state_snapshot.hpp). Equal digests mean equal content; equal versions mean nothing was
// written to the collection since.
struct WorldPrint {
  std::array<unsigned long long, kWorldCollections> versions{};
  std::array<uint64_t, kWorldCollections> digests{};
  bool operator==(const WorldPrint&) const = default;
};

// Calls `visit(record)` for each record of `rows` in order, holding the list's lock only while one
// record is copied out (`visit` runs with no lock held), so a writer of the list never waits for more
// than one record's copy. Answers false when the list was reshaped before the cursor meanwhile (the
// record copied last is no longer where it was): the visits made then do not form one list, and the
// caller starts again or reads the list whole. Records are told apart by their `id`.
template <class R, class Visit>
bool visit_rows(const Guarded<std::vector<R>>& rows, Visit&& visit);
template <class R, class Visit>
bool visit_rows(const DurableList<R>& rows, Visit&& visit);

namespace detail {
template <class R, class L, class Visit>
bool visit_list_rows(const L& rows, Visit&& visit) {
  enum Step { kMore, kDone, kTorn };
  size_t next = 0;
  R record{};  // assigned anew for each record, so its buffers are reused
  std::string last_id;
  while (true) {
    const Step step = rows.read([&](const std::vector<R>& list) {
      if (next > 0 && (next > list.size() || list[next - 1].id != last_id)) return kTorn;
      if (next == list.size()) return kDone;
      record = list[next++];
      return kMore;
    });
    if (step == kDone) return true;
    if (step == kTorn) return false;
    last_id = record.id;
    visit(std::as_const(record));
  }
}
}  // namespace detail

template <class R, class Visit>
bool visit_rows(const Guarded<std::vector<R>>& rows, Visit&& visit) {
  return detail::visit_list_rows<R>(rows, std::forward<Visit>(visit));
}
template <class R, class Visit>
bool visit_rows(const DurableList<R>& rows, Visit&& visit) {
  return detail::visit_list_rows<R>(rows, std::forward<Visit>(visit));
}

class ControlState {
 public:
  // A fresh world: three departments, one provider named `provider` and one default model
  // `default_model` linked to it, mode "balance", everything else empty.
  static std::shared_ptr<ControlState> fresh(const std::string& provider, const std::string& base_url,
                                             const std::string& default_model);
  // A world holding the snapshot's collections.
  static std::shared_ptr<ControlState> from_snapshot(ControlStateSnapshot snapshot);

  // Out of line: building or destroying thirty collections of records is a lot of code, compiled
  // once here rather than in every file that makes a world.
  ControlState();
  ~ControlState();
  ControlState(const ControlState&) = delete;
  ControlState& operator=(const ControlState&) = delete;

  // Where the changes of the collections kept in tables of their own (the DurableList and
  // DurableMap members) queue until they are committed; declared first, so it outlives them.
  mutable RowJournal journal;

  // ---- the thirty collections, in declaration order ----
  Guarded<std::vector<Department>> departments;
  Guarded<std::vector<Task>> tasks;
  Guarded<std::vector<Entity>> entities;
  Guarded<std::vector<Mission>> missions;
  DurableList<LlmProvider> llm_providers{journal, "world_llm_providers"};
  DurableList<LlmModel> llm_models{journal, "world_llm_models"};
  Guarded<std::string> llm_mode;
  Guarded<std::string> current_model_display;
  Guarded<CloudConfig> cloud_config;
  Guarded<std::vector<StorageBackend>> storage_backends;
  Guarded<std::vector<StorageItem>> storage_items;
  DurableList<OrchestrationRule> orchestration_rules{journal, "world_orchestration_rules"};
  DurableMap<std::vector<AgentMessage>> agent_messages{journal, "world_agent_messages"};
  DurableList<AgentGroup> agent_groups{journal, "world_agent_groups"};
  DurableList<Agent> agents{journal, "world_agents"};
  DurableList<DirectorState> director_states{journal, "world_director_states"};
  Guarded<std::vector<ActionEvent>> action_events;
  AsyncGuarded<std::vector<OperatorFeedEvent>> operator_feed;
  DurableMap<uint64_t> mission_metrics{journal, "world_mission_metrics"};
  DurableMap<config::TaskKindRoutingEntry> routing_task_kind_overrides{journal, "world_routing_task_kinds"};
  DurableMap<config::ModelTierRoute> routing_model_tier_overrides{journal, "world_routing_model_tiers"};
  DurableList<EntityConnection> entity_connections{journal, "world_entity_connections"};
  DurableList<EntityConnectionSession> entity_connection_sessions{journal,
                                                                  "world_entity_connection_sessions"};
  DurableList<EntityConnectionEvent> entity_connection_events{journal, "world_entity_connection_events"};
  Guarded<std::vector<ApprovalRequest>> approvals;
  DurableList<UploadedEntityFile> entity_files{journal, "world_entity_files"};
  Guarded<std::vector<ChatAttachment>> chat_attachments;
  Guarded<std::vector<RawCapture>> raw_captures;
  DurableList<ExternalAgentRun> external_agent_runs{journal, "world_external_agent_runs"};
  // The first answer of each create sent with an Idempotency-Key, by caller and key, as JSON text
  // (gateway/src/api/idempotency.hpp). Kept in the tables only, beside the records those creates made.
  DurableMap<std::string> idempotent_answers{journal, "world_idempotent_answers"};
  Guarded<std::vector<VerificationRun>> verifications;

  // The collections kept row by row, in declaration order (see durable_list.hpp).
  std::vector<DurableCollection*> durable_collections();

  // ---- process-local, never saved ----
  AgentProcessRegistry agent_processes;
  // The changes of tasks, entities and missions whose rows have not answered yet: other readers are
  // shown those records as committed (pending_changes.hpp).
  PendingChanges<Task> pending_tasks;
  PendingChanges<Entity> pending_entities;
  PendingChanges<Mission> pending_missions;
  // Set once start-up has made the missions table hold every mission: the snapshot then leaves the
  // missions to it (its `missions` is []), as it leaves the tasks to theirs.
  std::atomic<bool> missions_in_table{false};
  // Which workspace each entity belongs to, for the feed's trim (see EntityWorkspaceIndex).
  mutable EntityWorkspaceIndex entity_workspace_index;
  // From the configuration, set once before any coding-agent session starts: how unattended
  // `claude` sessions get their permissions when this process runs as root.
  tools::coding_agent::ClaudeRootPermissions claude_root_permissions;
  // From the configuration, set once before any coding-agent session starts: the host rule a
  // session's folder is judged by again as it starts (none: worlds built by hand, judged nowhere).
  std::shared_ptr<const config::HostSettings> host_rule;

  // A consistent deep copy of the thirty collections: every read lock is held until the copy is
  // complete. Never fails.
  boost::asio::awaitable<ControlStateSnapshot> snapshot() const;

  // The pool where the world's file work (saving, mirror notes) runs, set once by whoever made the
  // world for the process. A world without one (as tests build them) does that work on the calling
  // thread.
  std::atomic<boost::asio::thread_pool*> file_pool{nullptr};

  // Writes the snapshot's pretty form to `path` ("~/" expanded) atomically: a temporary file beside
  // it, flushed and synced, mode 0600, renamed over the old file, the folder synced. One save at a
  // time per world (under `save_lock`).
  boost::asio::awaitable<Status> save_to_path(std::string path) const;

  // The lock that keeps saves of the world's durable copies one at a time: a save holds it
  // exclusively from its first look at the world to its last write.
  AsyncRwLock& save_lock() const { return *save_lock_; }

  // Digests of collections (see control_state_snapshot.hpp) as someone computed them, by the
  // version the collection had: versions are never shared, so a digest found under the version a
  // collection still has is its digest now. A few of the latest are kept.
  std::optional<uint64_t> known_digest(unsigned long long version) const;
  void remember_digest(unsigned long long version, uint64_t digest) const;

  // A file the world was saved to: its print, and the size and modification time it was left with,
  // by which a file changed or removed behind the process's back is told apart.
  struct SavedFile {
    WorldPrint print;
    uintmax_t size = 0;
    std::chrono::system_clock::time_point modified_at{};
  };
  // What this process last saved at the expanded `path` (nothing: not known). Only a save changes it.
  std::optional<SavedFile> saved_file(const std::string& path) const;
  void remember_saved_file(const std::string& path, std::optional<SavedFile> saved) const;

  // The world saved at `path`, read on `pool` and keeping `pool` for its file work; nothing when no
  // file is there. A file that cannot be read as a snapshot is moved aside as "<path>.corrupt-<UTC
  // time>" and reported as an error.
  static boost::asio::awaitable<Result<std::optional<std::shared_ptr<ControlState>>>> load_from_path(
      std::string path, boost::asio::thread_pool& pool);

 private:
  mutable std::shared_ptr<AsyncRwLock> save_lock_ = std::make_shared<AsyncRwLock>();
  mutable Guarded<std::map<std::string, SavedFile>> saved_files_;
  struct KnownDigests {
    std::array<std::pair<unsigned long long, uint64_t>, 32> entries{};
    size_t next = 0;
  };
  mutable Guarded<KnownDigests> known_digests_;
};

}  // namespace qv::gateway
