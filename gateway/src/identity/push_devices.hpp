#pragma once
// Devices of the mobile companion app that receive push notifications (`devices`), one record per
// device: the device's JSON without its id, keyed by the id. Not the login devices of the account
// store. Every call goes to the database except `list_json`, whose answers are kept between changes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace qv::memory {
class Database;
}  // namespace qv::memory

namespace qv::gateway::identity {

struct Device {
  std::string id;
  std::string workspace_id;
  std::string platform;
  std::string install_id;
  std::optional<std::string> label;
  std::optional<std::string> push_token;
  bool enabled = true;
  std::optional<std::string> last_seen_feed_event_id;
  std::string created_at;
  std::string last_seen_at;
  bool operator==(const Device&) const = default;
};

// One registration of an app install: what the app sends, normalised by the caller.
struct DeviceRegistration {
  std::string workspace_id;
  std::string install_id;
  std::string platform;
  std::optional<std::string> label;       // none: an existing label is kept
  std::optional<std::string> push_token;  // none: the device has no token afterwards
};

class DeviceStore {
 public:
  explicit DeviceStore(std::shared_ptr<memory::Database> db, std::shared_ptr<Clock> clock = system_clock());
  ~DeviceStore();
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Defines `devices` with `devices_workspace_idx` and the unique `devices_install_key` on
  // (workspace_id, install_id). A table from before that key had rows of one install more than
  // once: those are merged first (the row seen last survives, with the earliest `createdAt`), and the
  // old plain index is dropped. Safe to run again after an interruption at any point.
  boost::asio::awaitable<Status> init_schema();

  // Registers an install in one step, so concurrent registrations of one install make one row: an
  // unknown (workspace, install) pair gets a new device ("dev_" + UUID, created now); a known one
  // keeps its id, `createdAt` and push cursor. Either way the platform and push token are set, the
  // label only when one is given, the device is enabled and `lastSeenAt` is now. A stored row that
  // does not read is replaced by a new device under the same id. Error: "register device: …".
  boost::asio::awaitable<Result<Device>> register_install(DeviceRegistration registration);

  // None when missing or unreadable (the latter with a warning). Error: "select device <id>: …".
  boost::asio::awaitable<Result<std::optional<Device>>> get(std::string id);
  // Creates the record or replaces its whole content. Error: "upsert device <id>: …".
  boost::asio::awaitable<Status> upsert(Device device);
  // A missing record is no error. Error: "delete device <id>: …".
  boost::asio::awaitable<Status> remove(std::string id);
  // Readable devices of the workspace in the database's order; unreadable rows are dropped with the
  // warning "DeviceStore: dropping malformed row". Errors: "query devices by workspace: …",
  // "take devices: …".
  boost::asio::awaitable<Result<std::vector<Device>>> list_by_workspace(std::string workspace_id);
  // The devices of `list_by_workspace` as the compact JSON array `json::to_json` makes of them. The
  // text is kept per workspace and given up by every change made through this store, so a call that
  // starts after a change was answered sees that change. The store must be its table's only writer:
  // a row changed behind its back shows only after the store's next change. Same errors as
  // `list_by_workspace`.
  boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> list_json(std::string workspace_id);
  // Errors: "query device by install: …", "take device by install: …".
  boost::asio::awaitable<Result<std::optional<Device>>> find_by_install(std::string workspace_id,
                                                                        std::string install_id);
  // Enabled devices with a push token (an empty one counts).
  boost::asio::awaitable<Result<std::vector<Device>>> list_pushable(std::string workspace_id);
  // Moves the device's push cursor and `lastSeenAt`; nothing for a missing device.
  boost::asio::awaitable<Status> set_cursor(std::string id, std::string feed_event_id);
  // Clears the push token and disables the device; nothing for a missing device.
  boost::asio::awaitable<Status> disable_token(std::string id);

 private:
  struct KeptLists;
  class ChangeScope;

  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<KeptLists> lists_;
};

// The stored content of a device: its JSON without `id`.
Json device_to_upsert_body(const Device& device);
// The device of a stored record: `id` from the record key (replacing any stored one), the rest from
// the content. Error: "device <id>: <reason>".
Result<Device> row_to_device(const std::string& record_id, const std::string& content);

}  // namespace qv::gateway::identity

QV_JSON_CODEC(qv::gateway::identity::Device);
