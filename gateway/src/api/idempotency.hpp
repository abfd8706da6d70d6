#pragma once
// Creates honour the `Idempotency-Key` request header: a create sent again with the key of an earlier
// one by the same caller (workspace and principal) within a day answers the first one's answer
// (status and body) and makes nothing. The first answer is kept in the world's table of answers.
// Two sends of one key at once are taken one after the other: the second answers the first's answer.
//
// A key is durable with the record its create made, so that a gateway killed at any moment of a create
// never leaves the record without its key (a retry would make it again) nor the key without its record.
// The answer is queued only once the create has answered, and the record's rows may be committed well
// before that (by the create itself, or by any commit that takes them meanwhile), so the create puts
// the key's row beside its record's as "made, id X" (CreateKeyRow), which the full answer replaces
// once it commits:
//  - a record written by a store of its own (a task, an entity, a mission) writes it in the record's
//    own transaction (`CreateKeyRow::write`);
//  - a record kept in the world's journal (a connection, a connection session, an agent run) queues
//    it with the record's rows, in the same RowJournal::Together (`CreateKeyRow::queue_made`): a
//    commit takes both or neither, and a refusal takes both back.
// A retry that finds only "made, id X" answers the record X as its GET shows it now (200), or 409
// naming X when it is gone. So once "made, id X" is kept, the full answer serves only to replay the
// first answer word for word: a refusal of its own row answers the create as made all the same.
//
// Only a 2xx answer is kept: a refused create made nothing, and may be sent again as it is. The same
// key sent with another request (method, path or body) is refused 422; a key that is not 1 to 255
// visible ASCII characters is refused 400.
//
// The answers are kept a day: rows older than that are deleted in the background (at start, then
// hourly), in short batches found by the index of the table's `seq`, which holds each row's time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/server/http_types.hpp"

namespace qv::memory {
class DbConnection;
}  // namespace qv::memory

namespace qv::gateway {
class ControlState;
class WorldTableStore;
}  // namespace qv::gateway

namespace qv::gateway::api {

// How long a key's first answer is kept and answered.
inline constexpr int64_t kIdempotentKeptSeconds = 24 * 60 * 60;

// What a create with an Idempotency-Key finds before it runs.
struct IdempotentStart {
  // The row's key in the table of answers; empty: the request has no key.
  std::string id;
  // The fingerprint of the request the key came with.
  std::string fingerprint;
  // Answered instead of running the create: the first answer, or the refusal of the key.
  std::optional<Response> answer;
  // The id of the record the first send made, when its answer was not kept (see CreateKeyRow): the
  // record as it is now is answered instead of running the create.
  std::string made;
};

// Reads the request's key and looks it up.
IdempotentStart idempotent_start(const ControlState& world, const Request& req);
// Keeps `answer` as the first answer of the key `start` names (a 2xx answer without a stream only).
void keep_idempotent_answer(ControlState& world, const IdempotentStart& start, const Response& answer);

// The row of a create's key that its record's transaction writes: "made, id X". Made by the create's
// handler from its request; `write` runs inside the transaction of the record's row, and `kept` once
// the create succeeded.
class CreateKeyRow {
 public:
  // The request's key row; none when the request has no valid key (a key refused is answered before
  // the handler runs).
  static std::shared_ptr<CreateKeyRow> of(const Request& req);

  // In the record's transaction, after its row: the key as having made `record_id`.
  Status write(memory::DbConnection& c, const std::string& record_id);
  // Once the create succeeded: the world's answers hold the row as `write` left it (nothing is
  // queued: the row is on disk). Nothing when `write` did not run.
  void kept(ControlState& world) const;

  // For a record kept in the world's journal: sets the key as having made `record_id` in the world's
  // answers, which queues its row. Called inside the RowJournal::Together that queues the record's
  // rows, so the two commit in one transaction or are refused together.
  void queue_made(ControlState& world, const std::string& record_id);

 private:
  // The row's data: the key as having made `record_id` at `at`.
  std::string made_text(const std::string& record_id, int64_t at) const;

  std::string id_;
  std::string fingerprint_;
  std::string written_;  // the row's data as `write` wrote it; empty before
};

// Deletes the kept answers older than a day as of `now_seconds`, from the table and from the world, in
// batches of at most `batch` rows; answers how many rows were deleted.
boost::asio::awaitable<Result<size_t>> prune_idempotent_answers(ControlState& world, WorldTableStore& store,
                                                                int64_t now_seconds, size_t batch = 256);
// `prune_idempotent_answers` at once and then about every hour, for the life of the process.
boost::asio::awaitable<void> idempotent_answers_pruning_loop(std::shared_ptr<ControlState> world,
                                                             std::shared_ptr<WorldTableStore> store);

// For tests of the real binary: when the environment names this variable with a key, the gateway
// kills itself (SIGKILL) right after a create sent with that key has made its record and before its
// answer is kept, which is where a kill -9 lands between the two.
inline constexpr const char* kCutAfterCreateTestVariable = "QUORVESSAN_WORLD_TEST_CUT_AFTER_CREATE";
// Kills the process there when `req`'s key is the one the variable names.
void cut_after_create_if_asked(const Request& req);

}  // namespace qv::gateway::api
