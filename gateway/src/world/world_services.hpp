#pragma once
// The stores and the notification channel the world's operations write through. Start-up builds one
// and hands it to every operation that needs it; the world itself holds only its collections.
// An empty member is no error: the operation that needs it leaves that step out, so a test builds
// only the members it exercises.

#include <memory>
#include <string>

#include "gateway/src/state/operator_feed.hpp"

namespace qv::gateway::identity {
class DeviceStore;
}  // namespace qv::gateway::identity

namespace qv::gateway {

class EntityStore;
class FeedStore;
class TaskStore;
class MissionStore;
class ApprovalStore;
class HeartbeatStore;
class DirectorStore;
class ControlSnapshotStore;
class VerificationStore;
class MissionMetricsStore;
class CaptureStore;
class ChatAttachmentStore;
class ChatTranscriptStore;
class WebhookStore;
class WorldTableStore;
class ImportCommitStore;
class EntityDeletionStore;
class ChangeHub;

// One notifiable feed event and the workspace it belongs to.
struct NotificationSignal {
  OperatorFeedEvent event;
  std::string workspace_id;
};

// The sending end of the notification channel. Sending never waits.
class NotificationSender {
 public:
  virtual ~NotificationSender() = default;
  // False when the receiving side has stopped; the signal is then dropped.
  virtual bool send(NotificationSignal signal) = 0;
};

struct WorldServices {
  std::shared_ptr<EntityStore> entities;
  std::shared_ptr<FeedStore> feed;
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<MissionStore> missions;
  std::shared_ptr<ApprovalStore> approvals;
  std::shared_ptr<HeartbeatStore> heartbeats;
  std::shared_ptr<identity::DeviceStore> devices;
  std::shared_ptr<DirectorStore> directors;
  std::shared_ptr<NotificationSender> notifications;
  // What tells the signed-in tabs that their workspace changed (gateway/src/world/change_hub.hpp).
  std::shared_ptr<ChangeHub> changes;
  std::shared_ptr<VerificationStore> verifications;
  std::shared_ptr<MissionMetricsStore> mission_metrics;
  std::shared_ptr<CaptureStore> captures;
  std::shared_ptr<ChatAttachmentStore> chat_attachments;
  // The accounts' chat conversations, turn by turn.
  std::shared_ptr<ChatTranscriptStore> chat_transcripts;
  // The workspaces' outgoing webhook subscriptions; empty for the whole run when its table could
  // not be defined (the webhook routes then answer 503 and nothing is posted).
  std::shared_ptr<WebhookStore> webhooks;
  // The tables of the world's collections kept row by row; the world's journal commits to them.
  std::shared_ptr<WorldTableStore> world_tables;
  // The import jobs each workspace committed, so that none is committed twice, across restarts too.
  std::shared_ptr<ImportCommitStore> import_commits;
  // The entity deletions begun and not finished, finished by the next start.
  std::shared_ptr<EntityDeletionStore> entity_deletions;
  // The world's two durable copies, for the changes that are written through before they are
  // acknowledged (write_world_through): the snapshot record, and the snapshot file ("~/" expanded;
  // empty: no file).
  std::shared_ptr<ControlSnapshotStore> snapshots;
  std::string snapshot_path;
};

// `*services`, or services with every member empty when there are none. The result outlives any
// caller, so it may be handed to a coroutine without a named copy.
const WorldServices& services_or_none(const std::shared_ptr<const WorldServices>& services);

}  // namespace qv::gateway
