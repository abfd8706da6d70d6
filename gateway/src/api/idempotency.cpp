#include "gateway/src/api/idempotency.hpp"

#include <chrono>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

constexpr int64_t kKeptSeconds = 24 * 60 * 60;
constexpr size_t kLongestKey = 255;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(system_clock()->now().time_since_epoch()).count();
}

bool visible_ascii(std::string_view key) {
  for (char c : key) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

IdempotentStart idempotent_start(const ControlState& world, const Request& req) {
  IdempotentStart start;
  if (!req.headers.contains("Idempotency-Key")) return start;
  std::string_view key = req.headers.get("Idempotency-Key");
  // The header's value may be a structured-field string: "abc".
  if (key.size() >= 2 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
  if (key.empty() || key.size() > kLongestKey || !visible_ascii(key)) {
    start.answer = error_response(400, "Idempotency-Key must be 1 to 255 visible ASCII characters");
    return start;
  }
  std::string caller;
  if (req.workspace)
    caller = req.workspace->workspace_id + '\x1f' + req.workspace->actor;
  else if (req.auth)
    caller = req.auth->workspace_id + '\x1f' + req.auth->principal;
  // The row's key digests the caller and the key: neither is kept as it was sent.
  start.id = sha256_hex(caller + '\x1f' + std::string(key));
  start.fingerprint = sha256_hex(req.method + '\x1f' + req.path + '\x1f' + req.query + '\x1f' + req.body);
  auto kept = world.idempotent_answers.read([&](const auto& answers) -> std::optional<std::string> {
    auto it = answers.find(start.id);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  });
  if (!kept) return start;
  const Json first = Json::parse(*kept, nullptr, false);
  if (!first.is_object() || now_seconds() - first.value("at", int64_t{0}) > kKeptSeconds) return start;
  if (first.value("request", std::string()) != start.fingerprint) {
    start.answer =
        error_response(422, "This Idempotency-Key was sent before with another request: use a new key");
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
  Json kept = Json::object();
  kept["at"] = now_seconds();
  kept["request"] = start.fingerprint;
  kept["status"] = answer.status;
  kept["type"] = answer.content_type;
  kept["body"] = answer.body;
  std::string text = kept.dump(-1, ' ', false, Json::error_handler_t::replace);
  world.idempotent_answers.write(
      [&](MapEditor<std::string>& answers) { answers.set(start.id, std::move(text)); });
}

}  // namespace qv::gateway::api
