#include "gateway/src/world/mirror_ledger.hpp"

#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/thread_pool.hpp>

#include "common/digest.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

template <class T>
uint64_t json_digest(const T& value) {
  return digest_text(json::to_json(value));
}

const std::shared_ptr<spdlog::logger>& vault_log() {
  static const auto log = qv::logger("quorvessan_world::local_vault");
  return log;
}

const Entity* find_entity(const std::vector<Entity>& entities, const std::string& id) {
  for (const auto& e : entities) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

size_t MirrorLedger::mirror_now(const ControlState& world, const std::atomic<bool>* abandon) {
  std::lock_guard one_at_a_time(mutex_);
  const unsigned long long captures_version = world.raw_captures.version();
  const unsigned long long runs_version = world.external_agent_runs.version();
  const unsigned long long entities_version = world.entities.version();
  if (captures_version == captures_version_ && runs_version == runs_version_ &&
      entities_version == entities_version_) {
    return 0;
  }
  // The entities are few; what matters of one to a note is all of it.
  const std::vector<Entity> entities = world.entities.copy();
  std::unordered_map<std::string, uint64_t> entity_digests;
  for (const auto& e : entities) entity_digests.emplace(e.id, json_digest(e));
  const auto made_from = [&](uint64_t record, const std::string* entity_id) {
    uint64_t d = record;
    if (entity_id) {
      auto it = entity_digests.find(*entity_id);
      d = digest_combine(d, it == entity_digests.end() ? 0 : it->second);
    }
    return d;
  };

  struct Due {
    uint64_t key;
    uint64_t digest;
  };
  std::vector<std::pair<RawCapture, Due>> captures;
  const auto look_at = [&](const RawCapture& c) {
    const uint64_t key = digest_text("capture:" + c.id);
    const uint64_t digest = made_from(json_digest(c), c.entity_id ? &*c.entity_id : nullptr);
    auto it = written_.find(key);
    if (it == written_.end() || it->second != digest) captures.push_back({c, {key, digest}});
  };
  // After a pass that left every note as its capture and entity were, with the entities as they
  // were then, only the captures the list's noted writes changed or added since can be due: those
  // alone are looked at. Anything else (a write that did not say what it did, a note that could
  // not be written) is a look at every capture.
  bool captures_whole = false;
  bool followed = false;
  if (captures_version_ != 0 && entities_version == entities_version_ && !note_failed_) {
    followed = world.raw_captures.read_journaled(
        [&](const std::vector<RawCapture>& list, unsigned long long, const ListJournal& journal) {
          const std::optional<ListChanges> changes = journal.since(captures_version_, list.size());
          if (!changes) return false;
          for (size_t at : changes->changed) look_at(list[at]);
          for (size_t at = changes->appended_from; at < list.size(); ++at) look_at(list[at]);
          return true;
        });
    captures_whole = followed;
  }
  if (!followed) {
    captures.clear();
    captures_whole = visit_rows(world.raw_captures, look_at);
  }
  bool failed = false;
  std::vector<std::pair<ExternalAgentRun, Due>> runs;
  const bool runs_whole = visit_rows(world.external_agent_runs, [&](const ExternalAgentRun& r) {
    const uint64_t key = digest_text("run:" + r.id);
    const uint64_t digest = made_from(json_digest(r), &r.entityId);
    auto it = written_.find(key);
    if (it == written_.end() || it->second != digest) runs.push_back({r, {key, digest}});
  });

  // A note that could not be written is tried again by the next pass.
  size_t notes = 0;
  mirror::NotePass pass;
  const auto abandoned = [abandon] { return abandon && abandon->load(); };
  for (const auto& [capture, due] : captures) {
    if (abandoned()) return notes;
    const Entity* entity = capture.entity_id ? find_entity(entities, *capture.entity_id) : nullptr;
    if (auto r = mirror::mirror_raw_capture_inner(capture, entity, *system_clock(), &pass); !r) {
      vault_log()->warn("local vault: failed to mirror raw capture capture_id={} error={}", capture.id,
                        r.error().message());
      note_failed_ = failed = true;
      continue;
    }
    written_[due.key] = due.digest;
    ++notes;
  }
  for (const auto& [run, due] : runs) {
    if (abandoned()) return notes;
    const Entity* entity = find_entity(entities, run.entityId);
    if (!entity) continue;
    if (auto r =
            mirror::mirror_external_agent_run_inner(mirror::run_note(run, *entity), *system_clock(), &pass);
        !r) {
      vault_log()->warn("local vault: failed to mirror external agent run error={}", r.error().message());
      continue;
    }
    written_[due.key] = due.digest;
    ++notes;
  }
  // A look that a reshaping of its list cut short is made again by the next pass.
  if (captures_whole && runs_whole) {
    note_failed_ = failed;
    captures_version_ = captures_version;
    runs_version_ = runs_version;
    entities_version_ = entities_version;
  }
  return notes;
}

asio::awaitable<size_t> MirrorLedger::mirror_changed(const ControlState& world,
                                                     const std::atomic<bool>* abandon) {
  std::function<Result<size_t>()> job = [this, &world, abandon]() -> Result<size_t> {
    return mirror_now(world, abandon);
  };
  Result<size_t> notes = co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
  co_return notes ? *notes : 0;
}

}  // namespace qv::gateway
