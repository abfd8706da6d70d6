#pragma once
// The durable copy of the world's raw captures: table `raw_captures`, one row per capture holding the
// whole record as a JSON document, with the columns the look-ups need beside it. Every change is
// written through before it is acknowledged, so an answered capture survives a crash.
//
// Each write carries a revision taken while the change was made under the world's lock; a row is
// only ever replaced by a higher revision, so two changes of one capture whose writes cross on the
// way to the database still leave the newer one on disk. The first revision of a row is also its
// position (`seq`): rows read back in the order the captures were made.
//
// The column `external_id` holds the metadata's "externalId" when that is a JSON string; with the
// workspace and the source it is indexed, so finding the capture an outside program filed earlier
// never walks every capture.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_rwlock.hpp"
#include "gateway/src/state/raw_capture.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

class CaptureStore {
 public:
  explicit CaptureStore(std::shared_ptr<Database> db);

  // Creates the table and its indexes when missing.
  boost::asio::awaitable<Status> init_schema();

  // A revision above every one handed out or read back so far (microseconds since the epoch, or one
  // more than the last when the clock has not moved on). Take it while the change is made.
  int64_t next_revision();
  // Makes every later revision higher than `revision` (a row read back at start-up).
  void observe_revision(int64_t revision);

  // Writes the capture's row unless the stored row already has a higher revision.
  // Error: "upsert capture <id>: <database error>".
  boost::asio::awaitable<Status> upsert(const RawCapture& capture, int64_t revision);
  // Every readable row in the order the captures were made: by creation time, and rows of one time
  // in the order they were first written; unreadable rows are skipped with a warning and left in
  // place. Every revision read is observed. Error: "select captures: <database error>".
  boost::asio::awaitable<Result<std::vector<RawCapture>>> list_all();
  // The first capture made in `workspace_id` from `source` whose metadata "externalId" is the string
  // `external_id` (all compared exactly). Error: "find external capture: <database error>".
  boost::asio::awaitable<Result<std::optional<RawCapture>>> find_external(std::string workspace_id,
                                                                          std::string source,
                                                                          std::string external_id);

  // The lock that makes the look-up and the creation of one outside item a single step: every
  // ingestion of the same (workspace, source, external id) holds it exclusively across both.
  AsyncRwLock& external_item_lock(std::string_view workspace_id, std::string_view source,
                                  std::string_view external_id);

 private:
  std::shared_ptr<Database> db_;
  std::atomic<int64_t> last_revision_{0};
  // Striped: items that share a stripe only wait for each other, they never merge.
  std::array<AsyncRwLock, 64> item_locks_;
};

// The metadata's "externalId" when the metadata is an object holding it as a string.
std::optional<std::string> capture_external_id(const RawCapture& capture);

}  // namespace qv::gateway
