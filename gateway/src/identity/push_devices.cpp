#include "gateway/src/identity/push_devices.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/json/written_form.hpp"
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
  static constexpr auto fields =
      std::make_tuple(required("workspaceId", &T::workspace_id), required("platform", &T::platform),
                      required("installId", &T::install_id), optional("label", &T::label),
                      optional("pushToken", &T::push_token), defaulted("enabled", &T::enabled),
                      optional("lastSeenFeedEventId", &T::last_seen_feed_event_id),
                      required("createdAt", &T::created_at), required("lastSeenAt", &T::last_seen_at));
};

namespace qv::gateway::identity {
namespace {

namespace asio = boost::asio;
using memory::DbParams;

const std::shared_ptr<spdlog::logger>& push_log() {
  static const auto l = logger("quorvessan_world::device_store");
  return l;
}

// Readable devices of (id, data) rows; the rest dropped with a warning.
Result<std::vector<Device>> rows_to_devices(const memory::DbRows& found, std::string_view take_error) {
  std::vector<Device> out;
  out.reserve(found.size());
  for (const auto& r : found) {
    const std::string* id = r.text(0);
    if (!id) return fail("{}: a row has no id", take_error);
    auto device = row_to_device(*id, memory::content_text(r, 1));
    if (!device) {
      push_log()->warn("DeviceStore: dropping malformed row device_id={} error={}", *id,
                       device.error().joined());
      continue;
    }
    out.push_back(std::move(*device));
  }
  return out;
}

// The JSON array of `rows_to_devices`, built from the rows without a device in between: stored
// content that is the written form of a device body is the device's own JSON less its leading id,
// so it is copied behind the id as it stands; any other content is read and written again.
Result<std::string> devices_json(const memory::DbRows& found) {
  std::string out;
  size_t size = 2;
  for (const auto& r : found) size += memory::content_text(r, 1).size() + 64;
  out.reserve(size);
  out += '[';
  bool first = true;
  for (const auto& r : found) {
    const std::string* id = r.text(0);
    if (!id) return fail("take devices: a row has no id");
    const std::string& content = memory::content_text(r, 1);
    if (json::is_written_form<detail::DeviceBody>(content)) {
      if (!first) out += ',';
      // `Device` declares `id` first and then the body's fields, keys and presence alike.
      out += "{\"id\":\"";
      json::append_escaped(out, memory::record_id_key(*id));
      out += "\",";
      out.append(content, 1);
    } else {
      auto device = row_to_device(*id, content);
      if (!device) {
        push_log()->warn("DeviceStore: dropping malformed row device_id={} error={}", *id,
                         device.error().joined());
        continue;
      }
      if (!first) out += ',';
      json::JsonWriter w(out);
      json::write(w, *device);
    }
    first = false;
  }
  out += ']';
  return out;
}

std::string device_body_text(const Device& d) {
  return device_to_upsert_body(d).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A time that does not read sorts before every time that does.
std::optional<Timestamp> time_of(const std::string& text) {
  return parse_rfc3339(text);
}

// One install's rows, kept more than once by tables from before the unique key, become one: the
// readable row seen last survives (by `lastSeenAt`, then by id so that a rerun picks the same row),
// carrying the earliest `createdAt` of the readable rows; the others are deleted.
Status merge_install_rows(memory::DbConnection& c, const std::string& workspace_id,
                          const std::string& install_id) {
  auto found = c.query("SELECT id, data FROM devices WHERE workspace_id = $1 AND install_id = $2",
                       DbParams{workspace_id, install_id});
  if (!found) return fail(std::move(found.error()));
  std::vector<std::string> ids;
  std::optional<Device> kept;
  std::optional<std::string> earliest_created;
  for (const auto& r : *found) {
    if (!r.text(0)) continue;
    ids.push_back(*r.text(0));
    auto device = row_to_device(*r.text(0), memory::content_text(r, 1));
    if (!device) continue;
    if (!earliest_created || time_of(device->created_at) < time_of(*earliest_created)) {
      earliest_created = device->created_at;
    }
    const auto seen = time_of(device->last_seen_at);
    if (!kept || seen > time_of(kept->last_seen_at) ||
        (seen == time_of(kept->last_seen_at) && device->id > kept->id)) {
      kept = std::move(*device);
    }
  }
  if (ids.size() < 2) return {};
  // With no readable row there is nothing to prefer; the greatest id stays, as a rerun would choose.
  const std::string keep_id = kept ? kept->id : *std::max_element(ids.begin(), ids.end());
  for (const auto& id : ids) {
    if (id == keep_id) continue;
    auto s = c.execute("DELETE FROM devices WHERE id = $1", DbParams{id});
    if (!s) return fail(std::move(s.error()));
  }
  if (kept && earliest_created && kept->created_at != *earliest_created) {
    kept->created_at = *earliest_created;
    auto s =
        c.execute("UPDATE devices SET data = $2 WHERE id = $1", DbParams{kept->id, device_body_text(*kept)});
    if (!s) return fail(std::move(s.error()));
  }
  push_log()->info(
      "DeviceStore: merged repeated rows of one install workspace_id={} install_id={} kept={} "
      "removed={}",
      workspace_id, install_id, keep_id, ids.size() - 1);
  return {};
}

Status merge_repeated_installs(memory::DbConnection& c) {
  auto groups = c.query(
      "SELECT workspace_id, install_id FROM devices "
      "WHERE workspace_id IS NOT NULL AND install_id IS NOT NULL "
      "GROUP BY workspace_id, install_id HAVING COUNT(*) > 1");
  if (!groups) return fail(std::move(groups.error()));
  for (const auto& g : *groups) {
    if (!g.text(0) || !g.text(1)) continue;
    if (auto s = merge_install_rows(c, *g.text(0), *g.text(1)); !s) return s;
  }
  return {};
}

}  // namespace

Json device_to_upsert_body(const Device& d) {
  detail::DeviceBody body{d.workspace_id,
                          d.platform,
                          d.install_id,
                          d.label,
                          d.push_token,
                          d.enabled,
                          d.last_seen_feed_event_id,
                          d.created_at,
                          d.last_seen_at};
  return json::to_json_value(body);
}

Result<Device> row_to_device(const std::string& record_id, const std::string& content) {
  std::string id(memory::record_id_key(record_id));
  auto body = json::from_json<detail::DeviceBody>(content);
  if (!body) return fail("device {}: {}", id, body.error().joined());
  auto& b = *body;
  return Device{std::move(id),
                std::move(b.workspace_id),
                std::move(b.platform),
                std::move(b.install_id),
                std::move(b.label),
                std::move(b.push_token),
                b.enabled,
                std::move(b.last_seen_feed_event_id),
                std::move(b.created_at),
                std::move(b.last_seen_at)};
}

// The list answers kept per workspace, each marked with the count of finished changes it was read
// under. A change is counted once it is over (answered or failed: a failed one may still have
// reached the table), so an answer read under the count a caller now sees was read from the table
// after every change answered so far.
struct DeviceStore::KeptLists {
  struct Kept {
    uint64_t changes = 0;
    std::shared_ptr<const std::string> text;
  };
  // Workspaces are few; past this many the kept answers are simply dropped and read again.
  static constexpr size_t kMaxWorkspaces = 1024;

  std::atomic<uint64_t> changes{0};
  std::shared_mutex mutex;
  std::unordered_map<std::string, Kept> by_workspace;
};

// Counts a change once the write it covers is over, whatever became of it.
class DeviceStore::ChangeScope {
 public:
  explicit ChangeScope(KeptLists& lists) : lists_(lists) {}
  ~ChangeScope() { lists_.changes.fetch_add(1); }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

 private:
  KeptLists& lists_;
};

DeviceStore::DeviceStore(std::shared_ptr<memory::Database> db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)), lists_(std::make_unique<KeptLists>()) {}

DeviceStore::~DeviceStore() = default;

asio::awaitable<Status> DeviceStore::init_schema() {
  ChangeScope change(*lists_);
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, workspace_id TEXT, install_id TEXT, enabled "
      "INTEGER, "
      "data TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS devices_workspace_idx ON devices (workspace_id)"};
  auto defined =
      co_await memory::define_schema(*db_, "device_store", 2, std::move(statements), "DeviceStore");
  if (!defined) co_return defined;
  // Each step commits on its own and every one is safe to repeat, so an interrupted upgrade simply
  // finishes at the next start.
  std::function<Status(memory::DbConnection&)> upgrade = [](memory::DbConnection& c) -> Status {
    if (auto s = merge_repeated_installs(c); !s) {
      return fail(std::move(s.error()).context("merge repeated device installs"));
    }
    auto keyed = c.execute(
        "CREATE UNIQUE INDEX IF NOT EXISTS devices_install_key ON devices (workspace_id, install_id)");
    if (!keyed) return fail(std::move(keyed.error()).context("create devices_install_key"));
    auto dropped = c.execute("DROP INDEX IF EXISTS devices_install_idx");
    if (!dropped) return fail(std::move(dropped.error()).context("drop devices_install_idx"));
    return {};
  };
  co_return co_await db_->with_connection(std::move(upgrade));
}

asio::awaitable<Result<std::optional<Device>>> DeviceStore::get(std::string id) {
  DbParams params{id};
  auto found = co_await db_->query("SELECT id, data FROM devices WHERE id = $1", std::move(params));
  if (!found) co_return fail("select device {}: {}", id, found.error().joined());
  if (found->empty()) co_return std::optional<Device>();
  auto device = row_to_device(id, memory::content_text(found->front(), 1));
  if (!device) {
    push_log()->warn("DeviceStore: dropping malformed row device_id={} error={}", id,
                     device.error().joined());
    co_return std::optional<Device>();
  }
  co_return std::optional<Device>(std::move(*device));
}

asio::awaitable<Status> DeviceStore::upsert(Device device) {
  ChangeScope change(*lists_);
  std::string body = device_to_upsert_body(device).dump(-1, ' ', false, Json::error_handler_t::replace);
  DbParams params{device.id, device.workspace_id, device.install_id,
                  static_cast<int64_t>(device.enabled ? 1 : 0), std::move(body)};
  auto written = co_await db_->execute(
      "INSERT INTO devices (id, workspace_id, install_id, enabled, data) VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, install_id = "
      "excluded.install_id, "
      "enabled = excluded.enabled, data = excluded.data",
      std::move(params));
  if (!written) co_return fail("upsert device {}: {}", device.id, written.error().joined());
  co_return Status{};
}

asio::awaitable<Result<Device>> DeviceStore::register_install(DeviceRegistration r) {
  ChangeScope change(*lists_);
  const std::string now = now_rfc3339(*clock_);
  Device device;
  // The look-up and the write share one transaction, and the write is keyed on the install, so a
  // registration racing this one either sees this row or lands on it.
  std::function<Status(memory::DbConnection&)> work = [&](memory::DbConnection& c) -> Status {
    auto found = c.query("SELECT id, data FROM devices WHERE workspace_id = $1 AND install_id = $2",
                         DbParams{r.workspace_id, r.install_id});
    if (!found) return fail(std::move(found.error()));
    std::optional<Device> existing;
    std::optional<std::string> existing_id;
    if (!found->empty() && found->front().text(0)) {
      existing_id = *found->front().text(0);
      auto read = row_to_device(*existing_id, memory::content_text(found->front(), 1));
      if (read) {
        existing = std::move(*read);
      } else {
        push_log()->warn("DeviceStore: replacing malformed row device_id={} error={}", *existing_id,
                         read.error().joined());
      }
    }
    if (existing) {
      device = std::move(*existing);
    } else {
      device = Device{};
      device.id = existing_id ? std::string(memory::record_id_key(*existing_id)) : "dev_" + new_uuid();
      device.workspace_id = r.workspace_id;
      device.install_id = r.install_id;
      device.created_at = now;
    }
    device.platform = r.platform;
    if (r.label) device.label = r.label;
    device.push_token = r.push_token;
    device.enabled = true;
    device.last_seen_at = now;
    auto written = c.execute(
        "INSERT INTO devices (id, workspace_id, install_id, enabled, data) VALUES ($1, $2, $3, $4, $5) "
        "ON CONFLICT (workspace_id, install_id) "
        "DO UPDATE SET enabled = excluded.enabled, data = excluded.data",
        DbParams{device.id, device.workspace_id, device.install_id, static_cast<int64_t>(1),
                 device_body_text(device)});
    if (!written) return fail(std::move(written.error()));
    return {};
  };
  auto done = co_await db_->transaction(std::move(work));
  if (!done) co_return fail("register device: {}", done.error().joined());
  co_return device;
}

asio::awaitable<Status> DeviceStore::remove(std::string id) {
  ChangeScope change(*lists_);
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

asio::awaitable<Result<std::shared_ptr<const std::string>>> DeviceStore::list_json(std::string workspace_id) {
  // Read before the table is: an answer read under this count holds every change answered before it.
  const uint64_t changes = lists_->changes.load();
  {
    std::shared_lock lock(lists_->mutex);
    auto kept = lists_->by_workspace.find(workspace_id);
    if (kept != lists_->by_workspace.end() && kept->second.changes == changes) co_return kept->second.text;
  }
  DbParams params{workspace_id};
  auto found = co_await db_->query("SELECT id, data FROM devices WHERE workspace_id = $1", std::move(params));
  if (!found) co_return fail("query devices by workspace: {}", found.error().joined());
  auto listed = devices_json(*found);
  if (!listed) co_return fail(std::move(listed.error()));
  auto text = std::make_shared<const std::string>(std::move(*listed));
  {
    std::unique_lock lock(lists_->mutex);
    auto& by_workspace = lists_->by_workspace;
    if (by_workspace.size() >= KeptLists::kMaxWorkspaces && !by_workspace.contains(workspace_id)) {
      by_workspace.clear();
    }
    auto& kept = by_workspace[workspace_id];
    // A slower reader that began before a newer one must not put back the older answer.
    if (!kept.text || kept.changes <= changes) kept = {changes, text};
  }
  co_return text;
}

asio::awaitable<Result<std::optional<Device>>> DeviceStore::find_by_install(std::string workspace_id,
                                                                            std::string install_id) {
  DbParams params{std::move(workspace_id), std::move(install_id)};
  auto found = co_await db_->query(
      "SELECT id, data FROM devices WHERE workspace_id = $1 AND install_id = $2 LIMIT 1", std::move(params));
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
      required("installId", &T::install_id), optional("label", &T::label),
      optional("pushToken", &T::push_token), defaulted("enabled", &T::enabled),
      optional("lastSeenFeedEventId", &T::last_seen_feed_event_id), required("createdAt", &T::created_at),
      required("lastSeenAt", &T::last_seen_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::Device)
