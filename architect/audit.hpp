#pragma once
// The architect's audit trail: one row per step of an architect pass in table `audit_trail`, and the
// newest rows back for the recent-audit listing. Rows are never changed; the oldest are pruned once
// the table holds more than its retention bound.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "memory/database.hpp"

namespace qv::architect {

// One step of one architect pass.
struct AuditEvent {
  std::string turn_id;  // the chat session's id for a chat turn
  std::string trigger;  // what started the pass, e.g. "chat"
  std::optional<std::string> workspace_id;
  std::optional<std::string> entity_id;
  std::string step;         // "inspect", "forward", "director", "generate" or "verify"
  std::string status;       // "ok" or "unimplemented"
  Json payload;             // an object: the inspection snapshot for "inspect", else empty
  std::string occurred_at;  // RFC 3339 UTC; text order is time order

  bool operator==(const AuditEvent&) const = default;
};

// Where architect passes record their steps.
class AuditWriter {
 public:
  virtual ~AuditWriter();
  // Stores the event as a new row, also when an equal one exists. Never fails: a failure is logged
  // ("audit append failed" with the turn and step) and the event is lost. A store with a retention
  // bound drops its oldest rows beyond it in the same write.
  virtual boost::asio::awaitable<void> append(AuditEvent event) = 0;
  // At most `limit` stored events, latest `occurred_at` first, of every workspace.
  // Errors: "recent audit query: …" (the query failed), "take audit rows: …" (a row is unreadable;
  // one bad row fails the whole listing).
  virtual boost::asio::awaitable<Result<std::vector<AuditEvent>>> recent(uint64_t limit) = 0;
};

// How many rows the trail keeps: every chat turn with the architect on adds five, and nothing else
// removes them, so without a bound the table (whose inspection rows carry whole snapshots) grows
// for as long as the gateway runs. 10,000 rows are the last 2,000 passes.
inline constexpr uint64_t kAuditRetentionRows = 10'000;

// The audit trail over the shared database, shared by the gateway state and the architect.
class AuditStore final : public AuditWriter {
 public:
  // Keeps the `max_rows` (at least 1) latest rows by `occurred_at`; rows sharing the oldest kept
  // timestamp are all kept.
  explicit AuditStore(std::shared_ptr<memory::Database> db, uint64_t max_rows = kAuditRetentionRows);

  // Creates the table and its indexes, then prunes what a larger bound left; a refused statement is
  // only a warning. Fails only when the database cannot be reached.
  boost::asio::awaitable<Status> init_schema();

  boost::asio::awaitable<void> append(AuditEvent event) override;
  boost::asio::awaitable<Result<std::vector<AuditEvent>>> recent(uint64_t limit) override;
  // `recent` limited to the events whose workspace is `workspace_id` byte for byte (events without a
  // workspace never match), still up to `limit` of them. Same errors.
  boost::asio::awaitable<Result<std::vector<AuditEvent>>> recent_for_workspace(std::string workspace_id,
                                                                               uint64_t limit);

 private:
  std::shared_ptr<memory::Database> db_;
  uint64_t max_rows_;
};

}  // namespace qv::architect

QV_JSON_CODEC(qv::architect::AuditEvent);
