#include "gateway/src/api/idempotency.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/world_table_store.hpp"
#include "memory/database.hpp"

namespace qv::gateway::api {
namespace {

namespace asio = boost::asio;

constexpr size_t kLongestKey = 255;
constexpr const char* kAnswersTable = "world_idempotent_answers";
constexpr std::chrono::hours kPrunePeriod{1};

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(system_clock()->now().time_since_epoch()).count();
}

bool visible_ascii(std::string_view key) {
  for (char c : key) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// The key as sent: a structured-field string ("abc") counts as its contents.
std::string_view sent_key(const Request& req) {
  std::string_view key = req.headers.get("Idempotency-Key");
  if (key.size() >= 2 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
  return key;
}

bool valid_key(std::string_view key) {
  return !key.empty() && key.size() <= kLongestKey && visible_ascii(key);
}

// The row's key of the request's key: the caller and the key digested, neither kept as it was sent.
std::string row_id(const Request& req, std::string_view key) {
  std::string caller;
  if (req.workspace)
    caller = req.workspace->workspace_id + '\x1f' + req.workspace->actor;
  else if (req.auth)
    caller = req.auth->workspace_id + '\x1f' + req.auth->principal;
  return sha256_hex(caller + '\x1f' + std::string(key));
}

// Keyed by the key as sent, which is kept nowhere: a body may carry a secret (a connection's
// `secretValue`), and a bare digest of it in the table could be tested against guesses.
std::string fingerprint_of(const Request& req, std::string_view key) {
  return hmac_sha256_hex(std::string(key),
                         req.method + '\x1f' + req.path + '\x1f' + req.query + '\x1f' + req.body);
}

std::string compact(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::shared_ptr<spdlog::logger>& idempotency_log() {
  static const auto log = qv::logger("quorvessan_world::control_api");
  return log;
}

}  // namespace

IdempotentStart idempotent_start(const ControlState& world, const Request& req) {
  IdempotentStart start;
  if (!req.headers.contains("Idempotency-Key")) return start;
  const std::string_view key = sent_key(req);
  if (!valid_key(key)) {
    start.answer = error_response(400, "Idempotency-Key must be 1 to 255 visible ASCII characters");
    return start;
  }
  start.id = row_id(req, key);
  start.fingerprint = fingerprint_of(req, key);
  auto kept = world.idempotent_answers.read([&](const auto& answers) -> std::optional<std::string> {
    auto it = answers.find(start.id);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  });
  if (!kept) return start;
  const Json first = Json::parse(*kept, nullptr, false);
  if (!first.is_object() || now_seconds() - first.value("at", int64_t{0}) > kIdempotentKeptSeconds)
    return start;
  if (first.value("request", std::string()) != start.fingerprint) {
    start.answer =
        error_response(422, "This Idempotency-Key was sent before with another request: use a new key");
    return start;
  }
  if (!first.contains("status")) {
    // Only the record is known: its answer was not kept before the gateway stopped.
    start.made = first.value("made", std::string());
    if (start.made.empty())
      start.answer =
          error_response(503, "The first send of this Idempotency-Key cannot be read back: try again");
    return start;
  }
  Response replay;
  replay.status = first.value("status", 200);
  replay.content_type = first.value("type", std::string());
  replay.body = first.value("body", std::string());
  start.answer = std::move(replay);
  return start;
}

void keep_idempotent_answer(ControlState& world, const IdempotentStart& start, const Response& answer) {
  if (start.id.empty() || answer.status < 200 || answer.status >= 300 || answer.stream) return;
  const int64_t at = now_seconds();
  Json kept = Json::object();
  kept["at"] = at;
  kept["request"] = start.fingerprint;
  kept["status"] = answer.status;
  kept["type"] = answer.content_type;
  kept["body"] = answer.body;
  std::string text = compact(kept);
  // Whether the key is kept as having made its record ("made, id X", written with the record).
  const bool made = world.idempotent_answers.read([&](const auto& answers) {
    auto it = answers.find(start.id);
    if (it == answers.end()) return false;
    const Json row = Json::parse(it->second, nullptr, false);
    return row.is_object() && !row.contains("status") && row.contains("made") &&
           row.value("request", std::string()) == start.fingerprint;
  });
  WorkScope* scope = current_work_scope();
  const size_t noted = scope ? scope->tickets.size() : 0;
  world.idempotent_answers.write(
      [&](MapEditor<std::string>& answers) { answers.set(start.id, std::move(text), at); });
  // Then this answer is kept only to be replayed word for word: refused, it takes nothing of the
  // create back (a retry answers the record as it is now), so it is not one of the request's own
  // changes, whose refusal would answer the create as not made.
  if (made && scope && !scope->overflowed && scope->tickets.size() == noted + 1) scope->tickets.pop_back();
}

std::shared_ptr<CreateKeyRow> CreateKeyRow::of(const Request& req) {
  if (!req.headers.contains("Idempotency-Key")) return nullptr;
  const std::string_view key = sent_key(req);
  if (!valid_key(key)) return nullptr;
  auto row = std::make_shared<CreateKeyRow>();
  row->id_ = row_id(req, key);
  row->fingerprint_ = fingerprint_of(req, key);
  return row;
}

std::string CreateKeyRow::made_text(const std::string& record_id, int64_t at) const {
  Json made = Json::object();
  made["at"] = at;
  made["request"] = fingerprint_;
  made["made"] = record_id;
  return compact(made);
}

Status CreateKeyRow::write(memory::DbConnection& c, const std::string& record_id) {
  const int64_t at = now_seconds();
  std::string text = made_text(record_id, at);
  // The row as the world's table of answers holds its values (see durable_list.hpp).
  auto r = c.execute(
      "INSERT INTO world_idempotent_answers (id, seq, data) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE "
      "SET "
      "seq = excluded.seq, data = excluded.data",
      memory::DbParams{id_, at, world_row_json<std::string>(text)});
  if (!r) return fail("keep the Idempotency-Key of {}: {}", record_id, r.error().joined());
  // A transaction run again (the database was busy) writes it again: the last one is the row.
  written_ = std::move(text);
  return Status{};
}

void CreateKeyRow::kept(ControlState& world) const {
  if (written_.empty()) return;
  world.idempotent_answers.keep_stored(id_, written_);
}

void CreateKeyRow::queue_made(ControlState& world, const std::string& record_id) {
  const int64_t at = now_seconds();
  std::string text = made_text(record_id, at);
  world.idempotent_answers.write(
      [&](MapEditor<std::string>& answers) { answers.set(id_, std::move(text), at); });
}

asio::awaitable<Result<size_t>> prune_idempotent_answers(ControlState& world, WorldTableStore& store,
                                                         int64_t now, size_t batch) {
  const int64_t before = now - kIdempotentKeptSeconds;
  size_t deleted = 0;
  while (true) {
    auto gone = co_await store.delete_before(kAnswersTable, before, batch);
    if (!gone) co_return fail(std::move(gone.error()));
    deleted += gone->size();
    // The world forgets them too, unless a key was sent again since and its new answer waits for
    // its commit (that row is written anew).
    world.idempotent_answers.write([&](MapEditor<std::string>& answers) {
      for (const std::string& id : *gone) {
        auto it = answers.rows().find(id);
        if (it == answers.rows().end()) continue;
        const Json kept = Json::parse(it->second, nullptr, false);
        if (kept.is_object() && kept.value("at", int64_t{0}) >= before) continue;
        answers.erase(id);
      }
    });
    if (gone->size() < batch) co_return deleted;
  }
}

asio::awaitable<void> idempotent_answers_pruning_loop(std::shared_ptr<ControlState> world,
                                                      std::shared_ptr<WorldTableStore> store) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto pruned = co_await prune_idempotent_answers(*world, *store, now_seconds());
    if (!pruned) {
      idempotency_log()->warn(
          "answers of old Idempotency-Keys could not be deleted; next try in an hour error={}",
          pruned.error().joined());
    } else if (*pruned > 0) {
      idempotency_log()->info("deleted the answers of Idempotency-Keys older than a day count={}", *pruned);
    }
    timer.expires_after(kPrunePeriod);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void cut_after_create_if_asked(const Request& req) {
  static const char* const asked = std::getenv(kCutAfterCreateTestVariable);
  if (asked == nullptr || *asked == '\0' || !req.headers.contains("Idempotency-Key")) return;
  if (sent_key(req) != asked) return;
  idempotency_log()->warn("{} names this create's key: the gateway kills itself now",
                          kCutAfterCreateTestVariable);
  std::raise(SIGKILL);
}

}  // namespace qv::gateway::api
