#include "gateway/src/identity/push_devices.hpp"

#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "memory/database.hpp"

namespace qv::gateway::identity::detail {

// The stored content: a device without its id. Read straight from the stored text, so a repeated
// key is caught and a stored `id` member is skipped in favour of the record key.
struct DeviceBody {
  std::string workspace_id;
  std::string platform;
  std::string install_id;
  std::optional<std::string> label;
  std::optional<std::string> push_token;
  bool enabled = true;
  std::optional<std::string> last_seen_feed_event_id;
  std::string created_at;
  std::string last_seen_at;
};

}  // namespace qv::gateway::identity::detail

template <>
struct qv::json::RecordFields<qv::gateway::identity::detail::DeviceBody> {
  using T = qv::gateway::identity::detail::DeviceBody;
  static constexpr std::string_view name = "DeviceUpsertBody";
  static constexpr auto fields = std::make_tuple(
      required("workspaceId", &T::workspace_id), required("platform", &T::platform),
      required("installId", &T::install_id), optional("label", &T::label), optional("pushToken", &T::push_token),
      defaulted("enabled", &T::enabled), optional("lastSeenFeedEventId", &T::last_seen_feed_event_id),
      required("createdAt", &T::created_at), required("lastSeenAt", &T::last_seen_at));
};

namespace qv::gateway::identity {
namespace {

namespace asio = boost::asio;
using memory::DbParams;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = logger("quorvessan_world::device_store");
  return l;
}

// Readable devices of (id, data) rows; the rest dropped with a warning.
Result<std::vector<Device>> rows_to_devices(const memory::DbRows& found, std::string_view take_error) {
  std::vector<Device> out;
  for (const auto& r : found) {
    const std::string* id = r.text(0);
    if (!id) return fail("{}: a row has no id", take_error);
    auto device = row_to_device(*id, r.text(1) ? *r.text(1) : std::string("{}"));
    if (!device) {
      log()->warn("DeviceStore: dropping malformed row device_id={} error={}", *id, device.error().joined());
      continue;
    }
    out.push_back(std::move(*device));
  }
  return out;
}

}  // namespace

Json device_to_upsert_body(const Device& d) {
  detail::DeviceBody body{d.workspace_id, d.platform,  d.install_id,   d.label,       d.push_token,
                          d.enabled,      d.last_seen_feed_event_id, d.created_at, d.last_seen_at};
  return json::to_json_value(body);
}

Result<Device> row_to_device(const std::string& record_id, const std::string& content) {
  std::string id(memory::record_id_key(record_id));
  auto body = json::from_json<detail::DeviceBody>(content);
  if (!body) return fail("device {}: {}", id, body.error().joined());
  auto& b = *body;
  return Device{id,     b.workspace_id, b.platform,    b.install_id,   b.label,
                b.push_token, b.enabled, b.last_seen_feed_event_id, b.created_at, b.last_seen_at};
}

DeviceStore::DeviceStore(std::shared_ptr<memory::Database> db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

asio::awaitable<Status> DeviceStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, workspace_id TEXT, install_id TEXT, enabled INTEGER, "
      "data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS devices_workspace_idx ON devices (workspace_id)",
      "CREATE INDEX IF NOT EXISTS devices_install_idx ON devices (workspace_id, install_id)"};
  co_return co_await memory::define_schema(*db_, "device_store", 1, std::move(statements), "DeviceStore");
}

asio::awaitable<Result<std::optional<Device>>> DeviceStore::get(std::string id) {
  DbParams params{id};
  auto found = co_await db_->query("SELECT id, data FROM devices WHERE id = $1", std::move(params));
  if (!found) co_return fail("select device {}: {}", id, found.error().joined());
  if (found->empty()) co_return std::optional<Device>();
  auto device = row_to_device(id, found->front().text(1) ? *found->front().text(1) : std::string("{}"));
  if (!device) {
    log()->warn("DeviceStore: dropping malformed row device_id={} error={}", id, device.error().joined());
    co_return std::optional<Device>();
  }
  co_return std::optional<Device>(std::move(*device));
}

asio::awaitable<Status> DeviceStore::upsert(Device device) {
  std::string body = device_to_upsert_body(device).dump(-1, ' ', false, Json::error_handler_t::replace);
  DbParams params{device.id, device.workspace_id, device.install_id, static_cast<int64_t>(device.enabled ? 1 : 0),
                  std::move(body)};
  auto written = co_await db_->execute(
      "INSERT INTO devices (id, workspace_id, install_id, enabled, data) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, install_id = excluded.install_id, "
      "enabled = excluded.enabled, data = excluded.data",
      std::move(params));
  if (!written) co_return fail("upsert device {}: {}", device.id, written.error().joined());
  co_return Status{};
}

asio::awaitable<Status> DeviceStore::remove(std::string id) {
  DbParams params{id};
  auto deleted = co_await db_->execute("DELETE FROM devices WHERE id = $1", std::move(params));
  if (!deleted) co_return fail("delete device {}: {}", id, deleted.error().joined());
  co_return Status{};
}

asio::awaitable<Result<std::vector<Device>>> DeviceStore::list_by_workspace(std::string workspace_id) {
  DbParams params{std::move(workspace_id)};
  auto found = co_await db_->query("SELECT id, data FROM devices WHERE workspace_id = $1", std::move(params));
  if (!found) co_return fail("query devices by workspace: {}", found.error().joined());
  co_return rows_to_devices(*found, "take devices");
}

asio::awaitable<Result<std::optional<Device>>> DeviceStore::find_by_install(std::string workspace_id,
                                                                           std::string install_id) {
  DbParams params{std::move(workspace_id), std::move(install_id)};
  auto found = co_await db_->query("SELECT id, data FROM devices WHERE workspace_id = $1 AND install_id = $2 LIMIT 1",
                                   std::move(params));
  if (!found) co_return fail("query device by install: {}", found.error().joined());
  auto devices = rows_to_devices(*found, "take device by install");
  if (!devices) co_return fail(std::move(devices.error()));
  if (devices->empty()) co_return std::optional<Device>();
  co_return std::optional<Device>(std::move(devices->front()));
}

asio::awaitable<Result<std::vector<Device>>> DeviceStore::list_pushable(std::string workspace_id) {
  auto all = co_await list_by_workspace(std::move(workspace_id));
  if (!all) co_return fail(std::move(all.error()));
  std::vector<Device> out;
  for (auto& d : *all) {
    if (d.enabled && d.push_token) out.push_back(std::move(d));
  }
  co_return out;
}

asio::awaitable<Status> DeviceStore::set_cursor(std::string id, std::string feed_event_id) {
  auto found = co_await get(std::move(id));
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return Status{};
  Device d = std::move(**found);
  d.last_seen_feed_event_id = std::move(feed_event_id);
  d.last_seen_at = now_rfc3339(*clock_);
  co_return co_await upsert(std::move(d));
}

asio::awaitable<Status> DeviceStore::disable_token(std::string id) {
  auto found = co_await get(std::move(id));
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return Status{};
  Device d = std::move(**found);
  d.push_token.reset();
  d.enabled = false;
  co_return co_await upsert(std::move(d));
}

}  // namespace qv::gateway::identity

template <>
struct qv::json::RecordFields<qv::gateway::identity::Device> {
  using T = qv::gateway::identity::Device;
  static constexpr std::string_view name = "Device";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspace_id), required("platform", &T::platform),
      required("installId", &T::install_id), optional("label", &T::label), optional("pushToken", &T::push_token),
      defaulted("enabled", &T::enabled), optional("lastSeenFeedEventId", &T::last_seen_feed_event_id),
      required("createdAt", &T::created_at), required("lastSeenAt", &T::last_seen_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::Device)
