#include "gateway/src/startup/mirror_repair.hpp"

#include <spdlog/logger.h>

#include "common/run_blocking.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/mirror/note_repair.hpp"
#include "gateway/src/startup/startup_log.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/chat_transcript_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kMarkPeriod{30};
// How far behind the present the running mark stays: longer than any note takes after its record.
constexpr std::chrono::seconds kMarkLag{60};

bool made_since(const std::string& stamp, const std::optional<Timestamp>& since) {
  if (!since) return true;
  auto at = parse_rfc3339(stamp);
  return !at || *at >= *since;  // a time that does not read is looked at rather than passed over
}

// The conversations active since the mark, whole, as the mirror writes them.
asio::awaitable<std::vector<mirror::Transcript>> transcripts_since(ChatTranscriptStore& store,
                                                                   const std::optional<Timestamp>& since,
                                                                   const std::vector<Entity>& entities) {
  std::vector<mirror::Transcript> out;
  // Named before the co_await: g++ 12 destroys a temporary of a co_await expression twice.
  std::string from = since ? format_rfc3339_micros_z(*since) : std::string();
  auto active = co_await store.active_since(std::move(from));
  if (!active) {
    startup_log()->warn("local vault: the chat turns the mirror may lack cannot be listed: {}",
                        active.error().joined());
    co_return out;
  }
  for (auto& [owner, summary] : *active) {
    ChatOwner whose = owner;
    std::string id = summary.id;
    auto found = co_await store.find(std::move(whose), std::move(id));
    if (!found || !*found) continue;
    mirror::Transcript t{owner.workspace_id, summary.id, std::nullopt, {}};
    if (summary.entity_id) {
      for (const auto& e : entities) {
        if (e.id == *summary.entity_id) t.entity = e;
      }
    }
    for (auto& turn : (*found)->turns) {
      auto at = parse_rfc3339(turn.at);
      if (!at) continue;
      t.turns.push_back(mirror::TranscriptTurn{std::move(turn.role), std::move(turn.content), *at});
    }
    out.push_back(std::move(t));
  }
  co_return out;
}

asio::awaitable<void> write_mark(const ControlState& world, Timestamp at) {
  std::function<Status()> job = [at] { return mirror::mark_notes_written_until(at); };
  Status marked = co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
  if (!marked) startup_log()->warn("local vault: the mirror's mark could not be kept: {}", marked.error().joined());
}

}  // namespace

asio::awaitable<Timestamp> repair_mirror_notes(const ControlState& world, const WorldServices& services) {
  const Timestamp began = system_clock()->now();
  std::function<Result<std::optional<Timestamp>>()> read_mark = [] { return mirror::notes_written_until(); };
  auto mark = co_await run_blocking_or_inline(world.file_pool.load(), std::move(read_mark));
  std::optional<Timestamp> since;
  if (mark) since = *mark;

  std::vector<Task> tasks = world.tasks.read([&](const std::vector<Task>& all) {
    std::vector<Task> out;
    for (const auto& t : all) {
      if (made_since(t.created_at, since)) out.push_back(t);
    }
    return out;
  });
  const std::vector<Entity> entities = world.entities.copy();
  std::vector<mirror::Transcript> transcripts;
  if (services.chat_transcripts) transcripts = co_await transcripts_since(*services.chat_transcripts, since, entities);

  std::function<Result<std::pair<size_t, size_t>>()> repair = [&]() -> Result<std::pair<size_t, size_t>> {
    return std::pair{mirror::restore_task_notes(tasks, entities), mirror::restore_transcripts(transcripts)};
  };
  auto written = co_await run_blocking_or_inline(world.file_pool.load(), std::move(repair));
  if (written && (written->first > 0 || written->second > 0)) {
    startup_log()->info("local vault: wrote again what the mirror lacked task_notes={} chat_turns={}", written->first,
                        written->second);
  }
  co_await write_mark(world, began);
  co_return began;
}

std::shared_ptr<NotesMark> NotesMark::start(const asio::any_io_executor& executor, const ControlState& world,
                                            Timestamp floor) {
  std::shared_ptr<NotesMark> mark(new NotesMark(world));
  const ControlState* w = &world;
  mark->loop_ = PeriodicLoop::start(executor, kMarkPeriod, MissedTicks::Skip, [w, floor]() -> asio::awaitable<void> {
    const Timestamp behind = system_clock()->now() - kMarkLag;
    co_await write_mark(*w, behind > floor ? behind : floor);
  });
  return mark;
}

asio::awaitable<void> NotesMark::stop() {
  if (loop_) loop_->stop();
  co_await write_mark(world_, system_clock()->now());
}

}  // namespace qv::gateway
