#include "gateway/src/api/preconditions.hpp"

#include <optional>
#include <utility>

#include "common/crypto.hpp"
#include "common/ids.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/record_locks.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// A key of this process for the tags of records that hold secrets.
const std::string& process_key() {
  static const std::string key = random_hex(32);
  return key;
}

// The request a reader is run with: the change's caller, path and captured values, as a GET.
Request read_request(const Request& change, std::vector<std::pair<std::string, std::string>> params) {
  Request probe;
  probe.method = "GET";
  probe.path = change.path;
  probe.headers = change.headers;
  probe.peer_address = change.peer_address;
  probe.auth = change.auth;
  probe.workspace = change.workspace;
  probe.path_params = std::move(params);
  return probe;
}

bool succeeded(const Response& r) {
  return r.status >= 200 && r.status < 300;
}

// The key of the record a request addresses: its pattern and every captured value.
std::string record_key(std::string_view pattern, const Request& req) {
  std::string key(pattern);
  for (const auto& [name, value] : req.path_params) {
    key += '\x1f';
    key += value;
  }
  return key;
}

}  // namespace

std::string record_etag(std::string_view json, EtagKind kind) {
  const std::string digest =
      kind == EtagKind::Plain ? sha256_hex(json) : hex_lower(hmac_sha256(process_key(), json));
  return "\"" + digest.substr(0, 32) + "\"";
}

bool if_match_matches(std::string_view field, std::string_view etag) {
  size_t start = 0;
  while (start <= field.size()) {
    size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    const std::string_view tag = trim_ascii(field.substr(start, end - start));
    if (tag == "*" || tag == etag) return true;
    start = end + 1;
  }
  return false;
}

void RecordReaders::add(std::string pattern, Handler reader, EtagKind kind) {
  readers_.insert_or_assign(std::move(pattern), Reader{std::move(reader), kind});
}

const RecordReaders::Reader* RecordReaders::find(std::string_view pattern) const {
  auto it = readers_.find(pattern);
  return it == readers_.end() ? nullptr : &it->second;
}

const RecordReaders::Reader* RecordReaders::find_child(std::string_view pattern, std::string& param) const {
  const std::string prefix = std::string(pattern) + "/{";
  for (auto it = readers_.lower_bound(prefix); it != readers_.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (rest.size() < 2 || rest.back() != '}' || rest.find('/') != std::string_view::npos) continue;
    param = std::string(rest.substr(0, rest.size() - 1));
    return &it->second;
  }
  return nullptr;
}

Handler with_read_etag(Handler get, EtagKind kind) {
  return [get = std::move(get), kind](Request& req) -> awaitable<Response> {
    Response answer = co_await get(req);
    if (answer.status == 200 && !answer.stream) answer.headers.set("ETag", record_etag(answer.body, kind));
    co_return answer;
  };
}

Handler with_change_preconditions(std::shared_ptr<const RecordReaders> readers, std::string pattern,
                                  std::shared_ptr<RecordLocks> locks, Handler change,
                                  std::shared_ptr<ControlState> world) {
  return [readers = std::move(readers), pattern = std::move(pattern), locks = std::move(locks),
          change = std::move(change), world = std::move(world)](Request& req) -> awaitable<Response> {
    const RecordReaders::Reader* reader = readers->find(pattern);
    if (!reader) co_return co_await change(req);
    std::optional<RecordLocks::RecordHold> held;
    if (locks) held.emplace(co_await locks->hold_record(record_key(pattern, req)));
    if (req.headers.contains("If-Match")) {
      Request probe = read_request(req, req.path_params);
      Response current = co_await reader->read(probe);
      // A record that is gone is the change's to answer (404); one that cannot be read now, the
      // reader's answer: the change is not made on a guess.
      if (current.status != 404) {
        if (current.status != 200) co_return current;
        const std::string etag = record_etag(current.body, reader->kind);
        if (!if_match_matches(req.headers.get("If-Match"), etag)) {
          current.status = 412;
          current.headers.set("ETag", etag);
          co_return current;
        }
      }
    }
    Response answer = co_await change(req);
    if (succeeded(answer) && !answer.body.empty() && !answer.stream && req.method != "DELETE") {
      // The reader shows the record as committed; the answer follows the commit anyway (a refusal
      // is the durable layer's to answer, which finds it decided).
      if (world) co_await world->journal.commit_all();
      Request probe = read_request(req, req.path_params);
      Response now = co_await reader->read(probe);
      if (now.status == 200) answer.headers.set("ETag", record_etag(now.body, reader->kind));
    }
    co_return answer;
  };
}

Handler with_create_preconditions(std::shared_ptr<const RecordReaders> readers, std::string pattern,
                                  std::shared_ptr<RecordLocks> locks, std::shared_ptr<ControlState> world,
                                  Handler create) {
  return [readers = std::move(readers), pattern = std::move(pattern), locks = std::move(locks),
          world = std::move(world), create = std::move(create)](Request& req) -> awaitable<Response> {
    std::string param;
    const RecordReaders::Reader* reader = readers->find_child(pattern, param);
    if (!reader) co_return co_await create(req);
    IdempotentStart start;
    std::optional<RecordLocks::RecordHold> held;
    if (world) {
      start = idempotent_start(*world, req);
      if (!start.id.empty() && locks) {
        // A second send of the key waits for the first, then finds its answer.
        held.emplace(co_await locks->hold_record("idempotency\x1f" + start.id));
        start = idempotent_start(*world, req);
      }
      if (start.answer) co_return std::move(*start.answer);
      if (!start.made.empty()) {
        // The first send made its record, and the gateway stopped before its answer was kept: the
        // record as it is now answers for it.
        auto params = req.path_params;
        params.emplace_back(param, start.made);
        Request probe = read_request(req, std::move(params));
        Response now = co_await reader->read(probe);
        if (now.status == 404) {
          co_return error_response(409,
                                   "The first send of this Idempotency-Key made the record " + start.made +
                                       ", which is gone now: send the create with a new key to make another");
        }
        if (now.status == 200 && !now.stream) now.headers.set("ETag", record_etag(now.body, reader->kind));
        co_return now;
      }
    }
    Response answer = co_await create(req);
    if (!succeeded(answer) || answer.body.empty() || answer.stream) co_return answer;
    cut_after_create_if_asked(req);
    if (world) keep_idempotent_answer(*world, start, answer);
    const Json made = Json::parse(answer.body, nullptr, false);
    if (!made.is_object() || !made.contains("id") || !made["id"].is_string()) co_return answer;
    auto params = req.path_params;
    params.emplace_back(param, made["id"].get<std::string>());
    // As for a change: the record and its kept answer are committed before it is read for its ETag.
    if (world) co_await world->journal.commit_all();
    Request probe = read_request(req, std::move(params));
    Response now = co_await reader->read(probe);
    if (now.status == 200) answer.headers.set("ETag", record_etag(now.body, reader->kind));
    co_return answer;
  };
}

}  // namespace qv::gateway::api
