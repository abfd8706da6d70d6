#pragma once
// The record stores of the gateway, created once at start-up over the shared database, each having
// defined its tables. A store whose definitions failed stays in service (its feature may misbehave);
// the failure is one warning.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "memory/database.hpp"

namespace qv::architect {
class AuditStore;
}  // namespace qv::architect

namespace qv::gateway {

namespace identity {
class TenantStore;
class AuthStore;
class DeviceStore;
}  // namespace identity

class EntityStore;
class MissionStore;
class ApprovalStore;
class DbHeartbeatStore;
class DbHeartbeatResultsStore;
class DirectorLessonsStore;
class FeedStore;
class SqlScheduleStore;
class CanvasStore;
class TaskStore;
class ControlSnapshotStore;
class EntityDocsStore;
class VerificationStore;
class MissionMetricsStore;
class CaptureStore;
class ChatAttachmentStore;
class ChatTranscriptStore;
class DirectorStore;
class DigestMarksStore;
class EntityDeletionStore;
class ImportCommitStore;
class WebhookStore;
class WorldTableStore;

struct StoreHandles {
  std::shared_ptr<identity::TenantStore> tenants;
  std::shared_ptr<identity::AuthStore> auth;
  std::shared_ptr<EntityStore> entities;
  std::shared_ptr<MissionStore> missions;
  std::shared_ptr<DbHeartbeatStore> heartbeats;
  std::shared_ptr<DbHeartbeatResultsStore> heartbeat_results;
  std::shared_ptr<DirectorLessonsStore> director_lessons;
  std::shared_ptr<architect::AuditStore> audit;
  std::shared_ptr<FeedStore> feed;
  std::shared_ptr<CanvasStore> canvas;
  std::shared_ptr<identity::DeviceStore> devices;
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<ControlSnapshotStore> snapshots;
  std::shared_ptr<EntityDocsStore> entity_docs;
  std::shared_ptr<ApprovalStore> approvals;
  std::shared_ptr<SqlScheduleStore> schedules;
  std::shared_ptr<VerificationStore> verifications;
  std::shared_ptr<MissionMetricsStore> mission_metrics;
  std::shared_ptr<CaptureStore> captures;
  std::shared_ptr<ChatAttachmentStore> chat_attachments;
  std::shared_ptr<ChatTranscriptStore> chat_transcripts;
  std::shared_ptr<DirectorStore> directors;
  std::shared_ptr<DigestMarksStore> digest_marks;
  std::shared_ptr<EntityDeletionStore> entity_deletions;
  // Empty when its table could not be defined: committed import jobs are then known only while kept.
  std::shared_ptr<ImportCommitStore> import_commits;
  // The tables of the world's collections kept row by row.
  std::shared_ptr<WorldTableStore> world_tables;
  // Empty when its table could not be defined: outbound webhooks are off for the run.
  std::shared_ptr<WebhookStore> webhooks;
};

// Creates every store over `db` and awaits each one's schema definition, all in one setup transaction of
// the database, in a fixed order (tenants,
// accounts, entities, missions, heartbeats, heartbeat results, director lessons, audit trail, feed, canvas,
// devices, then the task, snapshot and entity-document tables, schedules, approvals). The account store
// hashes on `hashing`. Never fails: a failed definition is logged as "<Store> schema init failed;
// <consequence>" and the next store goes on.
boost::asio::awaitable<StoreHandles> define_store_schemas(std::shared_ptr<memory::Database> db,
                                                          boost::asio::thread_pool& hashing);

}  // namespace qv::gateway
