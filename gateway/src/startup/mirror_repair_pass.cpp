// The repair's pass over the records made since the mirror's mark (mirror_repair.cpp starts it).

#include <algorithm>
#include <atomic>

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include "common/run_blocking.hpp"
#include "gateway/src/mirror/note_repair.hpp"
#include "gateway/src/startup/mirror_repair.hpp"
#include "gateway/src/startup/startup_log.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/chat_transcript_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// How many records the repair looks at between two syncs of what it wrote.
constexpr size_t kRepairBatch = 512;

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

// A record made since the mark whose note the repair looks for.
struct Pending {
  Timestamp at;  // its creation; the earliest time for one that does not read
  bool task = true;
  size_t index = 0;  // into the task ids or the feed events
};

}  // namespace

asio::awaitable<void> NotesMark::repair(std::shared_ptr<const WorldServices> held) {
  const WorldServices& services = *held;
  const ControlState& world = world_;
  std::function<Result<std::optional<Timestamp>>()> read_mark = [] { return mirror::notes_written_until(); };
  auto mark = co_await run_blocking_or_inline(world.file_pool.load(), std::move(read_mark));
  std::optional<Timestamp> since;
  if (mark) since = *mark;

  const std::vector<Entity> entities = world.entities.copy();
  size_t task_notes = 0;
  size_t feed_notes = 0;
  size_t chat_turns = 0;
  bool left = false;  // records not looked at when a stop ended the repair
  auto report = [&](bool whole) {
    if (task_notes == 0 && feed_notes == 0 && chat_turns == 0 && (whole || !left)) return;
    startup_log()->info(
        "local vault: wrote again what the mirror lacked task_notes={} feed_notes={} chat_turns={}{}",
        task_notes, feed_notes, chat_turns, whole ? "" : " (stopped; the next start goes on)");
  };

  // The conversations first, whole: their turns are not in the order of the other records, so the
  // mark moves only once they are through.
  if (services.chat_transcripts) {
    std::vector<mirror::Transcript> transcripts =
        co_await transcripts_since(*services.chat_transcripts, since, entities);
    const std::atomic<bool>* stop = &stop_;
    std::function<Result<size_t>()> job = [&transcripts, stop]() -> Result<size_t> {
      return mirror::restore_transcripts(transcripts, stop);
    };
    if (auto written = co_await run_blocking_or_inline(world.file_pool.load(), std::move(job)))
      chat_turns = *written;
  }

  // The tasks and feed events made since the mark, oldest first, so that after each batch the mark
  // can say that every note of a record made before the next one is on disk.
  std::vector<std::string> task_ids;
  std::vector<Pending> pending;
  world.tasks.read([&](const std::vector<Task>& tasks) {
    for (const auto& t : tasks) {
      if (!made_since(t.created_at, since)) continue;
      pending.push_back(
          Pending{parse_rfc3339(t.created_at).value_or(Timestamp::min()), true, task_ids.size()});
      task_ids.push_back(t.id);
    }
  });
  std::vector<OperatorFeedEvent> events;
  {
    auto feed = co_await world.operator_feed.read();
    for (const auto& e : *feed) {
      if (!made_since(e.timestamp, since)) continue;
      pending.push_back(Pending{parse_rfc3339(e.timestamp).value_or(Timestamp::min()), false, events.size()});
      events.push_back(e);
    }
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.at < b.at; });

  for (size_t from = 0; from < pending.size() && !stop_; from += kRepairBatch) {
    const size_t to = std::min(pending.size(), from + kRepairBatch);
    std::vector<Task> batch_tasks;
    std::vector<OperatorFeedEvent> batch_events;
    for (size_t i = from; i < to; ++i) {
      if (!pending[i].task) {
        batch_events.push_back(events[pending[i].index]);
        continue;
      }
      // As the task is now; one deleted since is left alone.
      world.tasks.read_at(task_ids[pending[i].index], [&](const std::vector<Task>& tasks, size_t at) {
        if (at != Guarded<std::vector<Task>>::npos) batch_tasks.push_back(tasks[at]);
      });
    }
    const std::atomic<bool>* stop = &stop_;
    std::function<Result<std::pair<size_t, size_t>>()> job = [&,
                                                              stop]() -> Result<std::pair<size_t, size_t>> {
      return std::pair{mirror::restore_task_notes(batch_tasks, entities, stop),
                       mirror::restore_feed_notes(batch_events, entities, stop)};
    };
    auto written = co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
    if (written) {
      task_notes += written->first;
      feed_notes += written->second;
    }
    if (stop_) break;
    // One sync for the batch: every note of a record made before the next one is now on disk.
    if (to < pending.size() && pending[to].at > Timestamp::min()) {
      if (!since || pending[to].at > *since) co_await write_mark(world, pending[to].at);
    }
  }
  if (stop_) {
    left = !pending.empty();
    report(false);
    co_return;
  }
  report(true);
  if (co_await write_mark(world, began_)) repaired_ = true;
}

}  // namespace qv::gateway
