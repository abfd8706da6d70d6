/*
 * Builds the gateway's record stores one after another and has each define its tables between a
 * begin_setup and an end_setup on the shared database. Most stores write through a noting wrapper
 * around that database, while the world tables use the bare one. Failures are logged and never
 * stop the sequence, so the caller gets a full set of handles, except for two stores whose handles
 * are emptied when their definitions fail.
 */
#include "gateway/src/startup/store_schemas.hpp"

#include "architect/audit.hpp"
#include "common/logging.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/push_devices.hpp"
#include "gateway/src/identity/workspaces_users.hpp"
#include "gateway/src/runtime/scheduler.hpp"
#include "gateway/src/store/approval_store.hpp"
#include "gateway/src/store/canvas_store.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/store/chat_attachment_store.hpp"
#include "gateway/src/store/chat_transcript_store.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/digest_marks_store.hpp"
#include "gateway/src/store/director_lessons_store.hpp"
#include "gateway/src/store/director_store.hpp"
#include "gateway/src/store/entity_deletion_store.hpp"
#include "gateway/src/store/entity_docs_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/import_commit_store.hpp"
#include "gateway/src/store/mission_metrics_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/noting_database.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/store/verification_store.hpp"
#include "gateway/src/store/webhook_store.hpp"
#include "gateway/src/store/world_table_store.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "gateway/src/world/world_tables.hpp"

namespace qv::gateway {
namespace {

// Awaits one store's definitions; a failure only warns.
template <class Store>
boost::asio::awaitable<bool> define(Store& store, const char* name, const char* consequence) {
  // One logger lookup for each store type, since every instantiation of the template has its own
  // static.
  static const auto log = qv::logger("quorvessan_world::startup");
  // The store is held by reference across this suspension, so callers put it in its handle first,
  // which keeps it alive until the definitions are done.
  auto status = co_await store.init_schema();
  // For a failed feed store the line reads "FeedStore schema init failed; feed persistence
  // disabled error=" and then the message, so the consequence has to be worded to fit after the
  // semicolon.
  if (!status) log->warn("{} schema init failed; {} error={}", name, consequence, status.error().message());
  // Most callers ignore this result and keep the store; the import commits and the webhooks are
  // the ones that act on it.
  co_return status.has_value();
}

}  // namespace

// Both the bare database and its wrapper stay in use here, so `raw` is copied into the wrapper,
// not moved. `hashing` is taken by reference and has to outlive this coroutine as well as the
// account store that hashes on it.
boost::asio::awaitable<StoreHandles> define_store_schemas(std::shared_ptr<memory::Database> raw,
                                                          boost::asio::thread_pool& hashing) {
  static const auto log = qv::logger("quorvessan_world::startup");
  // The stores' changes are noted in the request that made them; the row journal's are its own to
  // answer for (see noting_database.hpp).
  std::shared_ptr<memory::Database> db = std::make_shared<NotingDatabase>(raw);
  // Every store's definitions go into one transaction with one disk flush, instead of a flush per
  // store: most of a cold start would otherwise be spent waiting for the disk.
  if (auto begun = co_await db->begin_setup(); !begun) {
    // Not a reason to stop: the definitions below are still run, at the cost of the shared flush.
    log->warn("store schemas are defined one by one; error={}", begun.error().joined());
  }
  // Handles start out null and are filled in below; a new store needs its field in StoreHandles,
  // its creation and definition here before end_setup, and, if the world's services use it, a line
  // in world_services_from.
  StoreHandles h;
  h.tenants = std::make_shared<identity::TenantStore>(db);
  co_await define(*h.tenants, "TenantStore", "first-signin bootstrap may misbehave");
  // The only store here that also takes the thread pool.
  h.auth = std::make_shared<identity::AuthStore>(db, hashing);
  co_await define(*h.auth, "AuthStore", "authentication may misbehave");
  h.entities = std::make_shared<EntityStore>(db);
  co_await define(*h.entities, "EntityStore", "entity persistence disabled");
  h.missions = std::make_shared<MissionStore>(db);
  co_await define(*h.missions, "MissionStore", "mission persistence disabled");
  h.heartbeats = std::make_shared<DbHeartbeatStore>(db);
  co_await define(*h.heartbeats, "DbHeartbeatStore", "heartbeat persistence disabled");
  h.heartbeat_results = std::make_shared<DbHeartbeatResultsStore>(db);
  co_await define(*h.heartbeat_results, "DbHeartbeatResultsStore", "heartbeat results disabled");
  h.director_lessons = std::make_shared<DirectorLessonsStore>(db);
  co_await define(*h.director_lessons, "DirectorLessonsStore", "director lessons disabled");
  h.audit = std::make_shared<architect::AuditStore>(db);
  co_await define(*h.audit, "AuditStore", "architect audit trail disabled");
  h.feed = std::make_shared<FeedStore>(db);
  co_await define(*h.feed, "FeedStore", "feed persistence disabled");
  h.canvas = std::make_shared<CanvasStore>(db);
  co_await define(*h.canvas, "CanvasStore", "canvas may misbehave");
  h.devices = std::make_shared<identity::DeviceStore>(db);
  co_await define(*h.devices, "DeviceStore", "device registration disabled");
  // These three write to their tables without a schema of their own elsewhere; here the tables
  // must exist before the first write.
  h.tasks = std::make_shared<TaskStore>(db);
  co_await define(*h.tasks, "TaskStore", "task persistence disabled");
  h.snapshots = std::make_shared<ControlSnapshotStore>(db);
  co_await define(*h.snapshots, "ControlSnapshotStore", "snapshot record disabled");
  h.entity_docs = std::make_shared<EntityDocsStore>(db);
  co_await define(*h.entity_docs, "EntityDocsStore", "entity documents disabled");
  h.schedules = std::make_shared<SqlScheduleStore>(db);
  co_await define(*h.schedules, "ScheduleStore", "schedules disabled");
  // Creation, assignment and definition in one expression: the assignment yields the handle
  // itself, so the reference passed on is to the object `h` already owns.
  co_await define(*(h.approvals = std::make_shared<ApprovalStore>(db)), "ApprovalStore",
                  "approval persistence disabled");
  h.verifications = std::make_shared<VerificationStore>(db);
  // The consequence differs from "disabled" above: these records are still held in the world's
  // snapshot when the table is not there.
  co_await define(*h.verifications, "VerificationStore", "verification runs live only in the snapshot");
  h.mission_metrics = std::make_shared<MissionMetricsStore>(db);
  co_await define(*h.mission_metrics, "MissionMetricsStore", "mission metrics live only in the snapshot");
  co_await define(*(h.captures = std::make_shared<CaptureStore>(db)), "CaptureStore",
                  "captures live only in the snapshot");
  co_await define(*(h.chat_attachments = std::make_shared<ChatAttachmentStore>(db)), "ChatAttachmentStore",
                  "chat attachments live only in the snapshot");
  co_await define(*(h.chat_transcripts = std::make_shared<ChatTranscriptStore>(db)), "ChatTranscriptStore",
                  "chat conversations are not kept");
  co_await define(*(h.directors = std::make_shared<DirectorStore>(db)), "DirectorStore",
                  "director persistence disabled");
  // Given `raw` and not `db`, so its writes bypass the noting wrapper. The table names come from
  // world_table_names(), so the set of collections is decided there and not in this function.
  h.world_tables = std::make_shared<WorldTableStore>(raw, world_table_names());
  co_await define(*h.world_tables, "WorldTableStore", "the world's collections live only in memory");
  co_await define(*(h.digest_marks = std::make_shared<DigestMarksStore>(db)), "DigestMarksStore",
                  "digests remembered per run");
  co_await define(*(h.entity_deletions = std::make_shared<EntityDeletionStore>(db)), "EntityDeletionStore",
                  "an entity deletion cut off by a crash is not finished by the next start");
  h.import_commits = std::make_shared<ImportCommitStore>(db);
  // A null handle is how the rest of the gateway learns that this table is not there, so users of
  // the handle must test it. The definition has finished by the time the store is released.
  if (!co_await define(*h.import_commits, "ImportCommitStore", "committed imports remembered per run")) {
    h.import_commits.reset();
  }
  // Secrets of the subscriptions live in the process's credential store, never in the table.
  h.webhooks = std::make_shared<WebhookStore>(db, process_secret_store());
  // The result is kept in a name of its own so that the handle is emptied only after the co_await
  // has completed.
  const bool webhooks_defined = co_await define(*h.webhooks, "WebhookStore", "outbound webhooks disabled");
  // world_services_from copies the handle as it is, so the world's services see null too.
  if (!webhooks_defined) h.webhooks.reset();
  // Has to stay after the last definition: what is defined later would fall outside the shared
  // setup. It is reached whatever the definitions returned, and its own failure is logged while
  // the handles are still returned.
  if (auto ended = co_await db->end_setup(); !ended) {
    log->warn("store schemas were not saved; persistence may misbehave error={}", ended.error().joined());
  }
  co_return h;
}

}  // namespace qv::gateway
